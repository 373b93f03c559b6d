#pragma once
// Sessions that connect nowhere: they record what the client asks of them, and the test says
// when they become ready and whether writes succeed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Shared/TunnelLog.h"
#include "TunnelCore/PeerSession.h"
#include "tests/Support/Wait.h"

namespace veltrune::testing {

class FakeSession final : public PeerSession {
 public:
  explicit FakeSession(SessionParameters parameters) : parameters(std::move(parameters)) {}

  void run(ReadyHandler onReady) override {
    std::lock_guard lock(mutex_);
    onReady_ = std::move(onReady);
    ++runs_;
  }
  void setOnRefused(std::function<void()> onRefused) override {
    std::lock_guard lock(mutex_);
    onRefused_ = std::move(onRefused);
  }
  int writePacket(const platform::Packet& packet) override {
    std::lock_guard lock(mutex_);
    written_.push_back(packet);
    return writeResult_;
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    flushes_.push_back(written_.size());
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Resumes at once, as a session without a queue may, unless holdResumes(true): then the call
  // waits for resumeWritable().
  void whenWritable(std::chrono::nanoseconds delay, std::function<void()> resume) override {
    {
      std::lock_guard lock(mutex_);
      writableDelays_.push_back(delay);
      if (holdResumes_) {
        heldResumes_.push_back(std::move(resume));
        return;
      }
    }
    resume();
  }

  // Reports readiness (or the port error) as the real session would, on the caller's thread.
  void ready(std::optional<std::string> error = std::nullopt) {
    ReadyHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = onReady_;
    }
    if (handler) handler(std::move(error));
  }
  // Reports that the peer refused the handshake, as the real session would.
  void refused() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      handler = onRefused_;
    }
    if (handler) handler();
  }
  void setWriteResult(int result) {
    std::lock_guard lock(mutex_);
    writeResult_ = result;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return runs_ > 0 && !stopped_;
  }
  bool hasRun() const {
    std::lock_guard lock(mutex_);
    return runs_ > 0;
  }
  bool stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  void holdResumes(bool hold) {
    std::lock_guard lock(mutex_);
    holdResumes_ = hold;
  }
  // Runs the held resumes on the caller's thread, as the session's thread would; how many ran.
  std::size_t resumeWritable() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(heldResumes_);
    }
    for (auto& resume : held) resume();
    return held.size();
  }
  std::vector<std::chrono::nanoseconds> writableDelays() const {
    std::lock_guard lock(mutex_);
    return writableDelays_;
  }
  std::vector<platform::Packet> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // For each flush() so far, how many packets had been offered by then.
  std::vector<std::size_t> flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

  const SessionParameters parameters;

 private:
  mutable std::mutex mutex_;
  ReadyHandler onReady_;
  std::function<void()> onRefused_;
  int runs_ = 0;
  bool stopped_ = false;
  int writeResult_ = 0;
  std::vector<platform::Packet> written_;
  std::vector<std::size_t> flushes_;
  bool holdResumes_ = false;
  std::vector<std::function<void()>> heldResumes_;
  std::vector<std::chrono::nanoseconds> writableDelays_;
};

class FakeSessionFactory final : public SessionFactory {
 public:
  std::shared_ptr<PeerSession> makeSession(const SessionParameters& parameters, platform::PacketFlow&) override {
    auto session = std::make_shared<FakeSession>(parameters);
    {
      std::lock_guard lock(mutex_);
      sessions_.push_back(session);
    }
    changed_.notify_all();
    return session;
  }
  std::vector<std::shared_ptr<FakeSession>> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  // The sessions once at least `count` were made; empty on timeout.
  std::vector<std::shared_ptr<FakeSession>> waitForSessions(std::size_t count) const {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, veltrune::testing::mustHappenWithin(), [&] { return sessions_.size() >= count; })) return {};
    return sessions_;
  }
  // The sessions once at least `count` were made and the client ran them all; empty on timeout.
  // The client runs sessions just after making them, on the host's thread: poll, bounded.
  std::vector<std::shared_ptr<FakeSession>> waitForRunning(std::size_t count) const {
    auto sessions = waitForSessions(count);
    const bool ran = !sessions.empty() && veltrune::testing::waitUntil([&] {
      for (const auto& session : sessions) {
        if (!session->hasRun()) return false;
      }
      return true;
    });
    return ran ? sessions : std::vector<std::shared_ptr<FakeSession>>{};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
};

// Messages of the log records written after construction.
class LogWatch {
 public:
  LogWatch() {
    auto all = TunnelLog::records(0, TunnelLog::kRingCapacity);
    mark_ = all.empty() ? 0 : all.back().s;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& record : TunnelLog::records(mark_, TunnelLog::kRingCapacity)) result.push_back(record.m);
    return result;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m == message;
    return n;
  }

 private:
  std::uint64_t mark_ = 0;
};

}  // namespace veltrune::testing
