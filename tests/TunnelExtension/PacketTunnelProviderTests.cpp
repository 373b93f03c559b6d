#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

#include "Platform/Tunnel/FakeTunnelHost.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelClient.h"
#include "TunnelExtension/HostDisplayName.h"
#include "TunnelExtension/PacketTunnelProvider.h"
#include "tests/TunnelClient/ClientFixture.h"
#include "tests/TunnelClient/FakeSessions.h"
#include "tests/Support/Wait.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json configuration(std::string internalIP = "10.8.0.5") {
  return json{{"serverIP", "127.0.0.1"}, {"serverPort", 4433},     {"identity", "token-secret"},
              {"uniqId", "lease-1"},     {"clusterID", 7},         {"gw", "10.8.0.1"},
              {"internalIP", internalIP}, {"internalMask", 16},    {"routes", "[]"},
              {"cipher", "relay-key"},   {"did", "device-1"},
              {"direct", R"({"10.2.0.0/16":{"id":1,"created_at":0,"updated_at":0,"protocol":"tcp","ip":"192.168.60.1","port":9001,"cipher":"k","edge_id":0,"name":"site"}})"}};
}

// Collects start answers; counts them so that a second call shows.
struct StartResults {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<ProviderError>> results;

  std::function<void(std::optional<ProviderError>)> completion() {
    return [this](std::optional<ProviderError> error) {
      std::lock_guard lock(mutex);
      results.push_back(std::move(error));
      changed.notify_all();
    };
  }
  std::vector<std::optional<ProviderError>> waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, veltrune::testing::mustHappenWithin(), [&] { return results.size() >= count; });
    return results;
  }
};

class ProviderFixture : public ::testing::Test {
 protected:
  ProviderOptions options() {
    ProviderOptions o;
    o.sessionFactory = factory;
    o.renewLoops = [this](std::weak_ptr<TunnelClient>) {
      auto counts = std::make_shared<testing::RenewCounts>();
      renewals.push_back(counts);
      return std::make_unique<testing::FakeRenewLoop>(counts);
    };
    return o;
  }

  TrafficCounter counter;
  RateLimiter limiter;
  platform::FakeTunnelHost host;
  asio::io_context io;
  std::shared_ptr<testing::FakeSessionFactory> factory = std::make_shared<testing::FakeSessionFactory>();
  std::vector<std::shared_ptr<testing::RenewCounts>> renewals;  // one per client, in start order
};

TEST_F(ProviderFixture, StartWithoutConfigurationFailsAndMakesNoClient) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  for (const auto& bad : {std::optional<json>{}, std::optional<json>{json::array()}}) {
    StartResults start;
    provider.startTunnel(bad, start.completion());
    auto results = start.waitFor(1);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->domain, "PacketTunnelProvider");
    EXPECT_EQ(results[0]->code, -1);
    EXPECT_EQ(results[0]->localizedDescription, "Invalid protocol configuration");
  }
  EXPECT_FALSE(provider.tunnelClient());
}

TEST_F(ProviderFixture, StartCompletesOnceAtReadinessAndABadStartLeavesTheTunnelRunning) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  StartResults first;
  provider.startTunnel(configuration(), first.completion());
  auto sessions = factory->waitForRunning(2);
  ASSERT_EQ(sessions.size(), 2u);
  sessions[0]->ready();
  sessions[0]->ready();
  EXPECT_EQ(first.waitFor(1), std::vector<std::optional<ProviderError>>{std::nullopt});
  auto client = provider.tunnelClient();

  auto bad = configuration();
  bad["internalMask"] = "16";
  StartResults second;
  provider.startTunnel(bad, second.completion());
  auto results = second.waitFor(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->localizedDescription, "Invalid internalMask type");
  EXPECT_EQ(provider.tunnelClient(), client);
  EXPECT_TRUE(sessions[0]->running());
  EXPECT_EQ(first.waitFor(1).size(), 1u);
}

TEST_F(ProviderFixture, ANewStartStopsTheOldClientAndRestartsTheCounters) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  StartResults first;
  provider.startTunnel(configuration(), first.completion());
  auto oldSessions = factory->waitForRunning(2);
  ASSERT_EQ(oldSessions.size(), 2u);
  oldSessions[0]->ready();
  auto oldClient = provider.tunnelClient();
  counter.addUpload(100);

  StartResults second;
  provider.startTunnel(configuration("10.8.0.6"), second.completion());
  EXPECT_TRUE(oldClient->isStopped());
  for (const auto& session : oldSessions) EXPECT_TRUE(session->stopped());
  ASSERT_EQ(renewals.size(), 2u);
  EXPECT_EQ(renewals[0]->stops, 1);
  EXPECT_EQ(renewals[1]->starts, 1);
  EXPECT_EQ(renewals[1]->stops, 0);
  EXPECT_EQ(counter.snapshot().upload, 0u);

  auto sessions = factory->waitForRunning(4);
  ASSERT_EQ(sessions.size(), 4u);
  sessions[2]->ready();
  EXPECT_EQ(second.waitFor(1).size(), 1u);
  EXPECT_NE(provider.tunnelClient(), oldClient);

  // Only the new client reads the interface: a packet reaches the new relay alone.
  platform::Packet packet(20, 0);
  packet[0] = 0x45;
  packet[16] = 192, packet[17] = 168, packet[18] = 1, packet[19] = 1;
  ASSERT_TRUE(host.fakeFlow().readArmed());
  host.fakeFlow().inject({packet});
  EXPECT_EQ(sessions[2]->written().size(), 1u);
  EXPECT_TRUE(oldSessions[0]->written().empty());
  EXPECT_TRUE(host.fakeFlow().readArmed());
}

TEST_F(ProviderFixture, RefusedSettingsFailTheStartAndLeaveNothingRunning) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  host.failNextSettings("device busy");
  StartResults start;
  provider.startTunnel(configuration(), start.completion());
  auto results = start.waitFor(1);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0]->localizedDescription, "Failed to apply tunnel network settings: device busy");
  EXPECT_TRUE(provider.tunnelClient()->isStopped());
  EXPECT_TRUE(factory->sessions().empty());
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]->stops, 1);
}

TEST_F(ProviderFixture, StopBeforeTheSettingsApplyLeavesNoSession) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  host.setCompletionMode(platform::FakeTunnelHost::CompletionMode::manual);
  StartResults start;
  provider.startTunnel(configuration(), start.completion());
  ASSERT_TRUE(host.waitForSettingsCalls(1, veltrune::testing::mustHappenWithin()));
  bool stopped = false;
  provider.stopTunnel(1, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  host.completePendingSettings();
  host.setCompletionMode(platform::FakeTunnelHost::CompletionMode::automatic);
  std::promise<void> drained;
  host.setTunnelNetworkSettings(std::nullopt, [&](auto) { drained.set_value(); });
  drained.get_future().wait();
  EXPECT_TRUE(factory->sessions().empty());
}

TEST_F(ProviderFixture, StopReleasesTheClientAndStopBeforeAnyStartOnlyLogs) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  testing::LogWatch log;
  int calls = 0;
  provider.stopTunnel(3, [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.count("stopTunnel reason=3"), 1u);

  StartResults start;
  provider.startTunnel(configuration(), start.completion());
  auto sessions = factory->waitForRunning(2);
  ASSERT_EQ(sessions.size(), 2u);
  std::weak_ptr<TunnelClient> client = provider.tunnelClient();
  ASSERT_FALSE(client.expired());
  EXPECT_TRUE(host.fakeFlow().readArmed());  // the client's read is parked, holding the client
  provider.stopTunnel(1, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(sessions[0]->stopped());
  EXPECT_TRUE(sessions[1]->stopped());
  // The stopped client is let go at once, with its token and key text: nothing waits for the
  // next packet or the next start to release it.
  EXPECT_FALSE(provider.tunnelClient());
  EXPECT_TRUE(client.expired());
}

TEST_F(ProviderFixture, CancelsCarryTheRunOfTheirStart) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  std::vector<std::pair<std::uint64_t, std::optional<platform::TunnelCancelError>>> cancels;
  provider.setCancelHandler([&](std::uint64_t run, std::optional<platform::TunnelCancelError> error) {
    cancels.emplace_back(run, std::move(error));
  });
  StartResults first, second;
  provider.startTunnel(configuration(), first.completion(), 41);
  auto earlier = provider.tunnelClient();
  ASSERT_EQ(factory->waitForRunning(2).size(), 2u);
  provider.startTunnel(configuration("10.8.0.6"), second.completion(), 42);
  ASSERT_EQ(factory->waitForRunning(4).size(), 4u);
  provider.tunnelClient()->loginExpired();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].first, 42u);
  ASSERT_TRUE(cancels[0].second);
  EXPECT_EQ(cancels[0].second->code, 401);
  EXPECT_TRUE(host.cancellations().empty());  // the run-less host path is not taken
  EXPECT_TRUE(earlier->isStopped());
}

TEST_F(ProviderFixture, MessagesSleepAndWake) {
  PacketTunnelProvider provider(host, io, counter, limiter, options());
  std::optional<std::vector<std::uint8_t>> reply;
  int calls = 0;
  provider.handleAppMessage({0xFF, 0x00}, [&](auto bytes) {
    reply = std::move(bytes);
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reply, (std::vector<std::uint8_t>{0xFF, 0x00}));

  auto level = TunnelLog::minimumLevel();
  TunnelLog::setMinimumLevel(LogLevel::info);
  provider.handleAppMessage({'l', 'e', 'v', 'e', 'l', ':', 'd', 'e', 'b', 'u', 'g'}, nullptr);
  EXPECT_EQ(TunnelLog::minimumLevel(), LogLevel::info);
  TunnelLog::setMinimumLevel(level);

  bool slept = false;
  provider.sleep([&] { slept = true; });
  EXPECT_TRUE(slept);
  provider.wake();
}

TEST(HostDisplayName, PrettyNameThenHostNameThenLinux) {
  auto directory = std::filesystem::temp_directory_path() / ("hostname-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  struct Case {
    const char* name;
    std::optional<std::string> machineInfo;
    std::optional<std::string> hostName;
    std::string expected;
  };
  const Case cases[] = {
      {"pretty name quoted", "ICON_NAME=computer\nPRETTY_HOSTNAME=\"Ada's \\\"Laptop\\\"\"\n", "ada-host",
       "Ada's \"Laptop\""},
      {"pretty name single-quoted", "PRETTY_HOSTNAME='工作站 1'\n", "ada-host", "工作站 1"},
      {"pretty name bare", "PRETTY_HOSTNAME=Desk\n", "ada-host", "Desk"},
      {"empty pretty name", "PRETTY_HOSTNAME=\"\"\n", "ada-host", "ada-host"},
      {"no file", std::nullopt, "ada-host", "ada-host"},
      {"nothing", std::nullopt, "", "Linux"},
      {"no host name at all", "CHASSIS=laptop\n", std::nullopt, "Linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = directory / "machine-info";
    std::filesystem::remove(path);
    if (c.machineInfo) std::ofstream(path) << *c.machineInfo;
    EXPECT_EQ(hostDisplayName(path, [&] { return c.hostName; }), c.expected);
  }
  std::filesystem::remove_all(directory);
  EXPECT_FALSE(hostDisplayName().empty());
}

}  // namespace
}  // namespace veltrune
