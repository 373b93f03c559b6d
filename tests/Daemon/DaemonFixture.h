#pragma once
// A control server, tunnel controller and profile store wired as packetmoor wires them, with a
// scripted provider and device in place of PacketTunnelProvider and the TUN host. The socket and
// state directory live in a fresh temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Tunnel/ControlClient.h"
#include "Platform/Tunnel/ControlServer.h"
#include "TunnelExtension/Daemon/ControlHandlers.h"
#include "TunnelExtension/Daemon/ProfileStore.h"
#include "TunnelExtension/Daemon/TunnelController.h"
#include "tests/Support/Wait.h"

namespace veltrune::daemon::testing {

using namespace std::chrono_literals;
namespace control = platform::control;
using veltrune::testing::mustHappenWithin;
using veltrune::testing::waitUntil;

// Records the provider's runs; a start completes only when the test says so (or at once when
// autoComplete is set). Two runs at once would be a fault: `overlaps` counts them.
class ScriptedProvider : public TunnelProviderPort {
 public:
  void startTunnel(std::uint64_t run, const nlohmann::json& configuration,
                   std::function<void(std::optional<ProviderFailure>)> completion) override {
    std::function<void(std::optional<ProviderFailure>)> now;
    {
      std::lock_guard lock(mutex);
      if (active) ++overlaps;
      active = true;
      calls.push_back("start");
      runs.push_back(run);
      configurations.push_back(configuration);
      if (autoComplete) now = completion;
      else pending.push_back(std::move(completion));
    }
    if (now) {
      std::lock_guard lock(mutex);
      completers.emplace_back([now] { now(std::nullopt); });
    }
  }
  // Waits for the completions still on their way.
  void drain() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      threads.swap(completers);
    }
    for (auto& thread : threads) thread.join();
  }
  void stopTunnel(int reason, std::function<void()> completion) override {
    {
      std::lock_guard lock(mutex);
      active = false;
      calls.push_back("stop " + std::to_string(reason));
    }
    completion();
  }
  // Completes the oldest pending start.
  void complete(std::optional<ProviderFailure> failure = std::nullopt) {
    std::function<void(std::optional<ProviderFailure>)> completion;
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(pending.empty());
      completion = std::move(pending.front());
      pending.pop_front();
    }
    completion(std::move(failure));
  }
  std::uint64_t run(std::size_t index) {
    std::lock_guard lock(mutex);
    return runs.at(index);
  }
  std::vector<std::string> callLog() {
    std::lock_guard lock(mutex);
    return calls;
  }

  std::mutex mutex;
  bool autoComplete = false;
  bool active = false;
  int overlaps = 0;
  std::vector<std::string> calls;
  std::vector<std::uint64_t> runs;  // the run of each start, in order
  std::vector<nlohmann::json> configurations;
  std::deque<std::function<void(std::optional<ProviderFailure>)>> pending;
  std::vector<std::thread> completers;
};

class ScriptedDevice : public TunnelDevicePort {
 public:
  std::optional<std::string> open() override {
    std::lock_guard lock(mutex);
    if (isOpen) ++doubleOpens;
    if (failOpen) return "no TUN here";
    isOpen = true;
    ++opens;
    return std::nullopt;
  }
  void close() override {
    std::unique_lock lock(mutex);
    closing = true;
    changed.notify_all();
    changed.wait(lock, [&] { return !holdClose; });
    closing = false;
    isOpen = false;
  }
  void releaseClose() {
    std::lock_guard lock(mutex);
    holdClose = false;
    changed.notify_all();
  }
  bool waitClosing() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, mustHappenWithin(), [&] { return closing; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool isOpen = false;
  bool failOpen = false;
  bool holdClose = false;
  bool closing = false;
  int opens = 0;
  int doubleOpens = 0;
};

inline control::TunnelProfile sampleProfile() {
  control::TunnelProfile profile;
  profile.localizedDescription = "Quorlane";
  profile.serverAddress = "10.20.0.1";
  profile.username = "username";
  profile.enabled = true;
  profile.providerConfiguration = {{"serverIP", "10.20.0.1"}, {"serverPort", 7443}, {"identity", "secret-token-123"},
                                   {"cipher", "key-material-456"}, {"internalIP", "10.66.0.7"}, {"internalMask", 16}};
  return profile;
}

// Collects status events from a client's reading thread.
class EventLog {
 public:
  void add(const control::StatusEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::function<void(const control::StatusEvent&)> handler() {
    return [this](const control::StatusEvent& event) { add(event); };
  }
  // Waits until the last event has `status`.
  bool waitFor(control::TunnelStatus status, std::chrono::milliseconds timeout = mustHappenWithin()) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !events_.empty() && events_.back().status == status; });
  }
  std::vector<control::StatusEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> statuses() {
    std::vector<int> out;
    for (const auto& event : events()) out.push_back(static_cast<int>(event.status));
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<control::StatusEvent> events_;
};

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/packetmoor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    socketPath = (dir / "control.sock").string();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // Starts serving; options adjust the server before it listens. The test's own peers may take
  // their time between connecting and sending on a loaded machine: a test about the deadline for
  // a whole request sets a short one itself.
  void serve(std::function<void(control::ControlServerOptions&)> adjust = {}) {
    control::ControlServerOptions options;
    options.socketPath = socketPath;
    options.allowedGroup = allowedGroup;
    options.messageTimeout = mustHappenWithin();
    if (adjust) adjust(options);
    server = std::make_unique<control::ControlServer>(io, options);
    store = std::make_unique<ProfileStore>(dir / "state");
    controller = std::make_unique<TunnelController>(provider, device, [this] { return store->load(); });
    installControlHandlers(*server, *controller, *store, messages, facts);
    ASSERT_EQ(server->start(), std::nullopt);
  }

  // The same, with the socket open to anyone, so that only the daemon's own rules stand in the way
  // of the other users' processes.
  void serveToAnyone(std::function<void(control::ControlServerOptions&)> adjust = {}) {
    ::chmod(dir.c_str(), 0755);
    serve([&](control::ControlServerOptions& options) {
      options.socketMode = 0666;
      if (adjust) adjust(options);
    });
  }

  // Returns once the controller's worker has done everything asked of it before (it takes one
  // thing at a time, in order). Changes nothing once a profile was saved.
  ::testing::AssertionResult controllerSettled() {
    auto done = std::make_shared<std::promise<void>>();
    auto settled = done->get_future();
    controller->profileSaved([done] { done->set_value(); });
    if (settled.wait_for(mustHappenWithin()) == std::future_status::ready) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the controller's worker did not come round";
  }

  std::unique_ptr<control::ControlClient> client(EventLog* events = nullptr) {
    auto c = std::make_unique<control::ControlClient>(socketPath, mustHappenWithin());
    if (events) c->setEventHandler(events->handler());
    EXPECT_EQ(c->connect(), std::nullopt);
    return c;
  }

  void TearDown() override {
    provider.drain();
    if (server) server->stop();
    if (controller) controller->shutdown();
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    controller.reset();
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  std::string socketPath;
  std::optional<gid_t> allowedGroup = 4242;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  ScriptedProvider provider;
  ScriptedDevice device;
  AppMessageHandler messages = [](std::vector<std::uint8_t> message, auto completion) {
    completion(std::optional<std::vector<std::uint8_t>>(std::move(message)));
  };
  DaemonFacts facts;
  std::unique_ptr<ProfileStore> store;
  std::unique_ptr<TunnelController> controller;
  std::unique_ptr<control::ControlServer> server;
};

}  // namespace veltrune::daemon::testing
