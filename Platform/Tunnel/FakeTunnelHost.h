#pragma once
// A TunnelHost for tests: records every settings call and cancellation, and offers a packet flow
// whose reads are fed by inject() and whose writes are captured. No device, no root.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Tunnel/SerialWorker.h"
#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::platform {

class FakePacketFlow : public PacketFlow {
 public:
  // The handler runs on the thread that makes the packets available: inject()'s caller, or
  // readPackets()'s caller when a batch was already waiting.
  void readPackets(ReadHandler handler) override;
  // Records the packets; false (and nothing recorded) once setClosed(true).
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;

  // Offers one batch for reading (protocol 2 for each packet). Any thread.
  void inject(std::vector<Packet> packets);
  // Whether a read is armed right now.
  bool readArmed() const;
  // Packets written so far, in order.
  std::vector<Packet> written() const;
  // Waits until at least `count` packets were written; false on timeout.
  bool waitForWritten(std::size_t count, std::chrono::milliseconds timeout) const;
  // Simulates the interface going away.
  void setClosed(bool closed);

 private:
  mutable std::mutex mutex_;  // guards every field below
  mutable std::condition_variable written_cv_;
  std::optional<ReadHandler> handler_;
  std::deque<std::vector<Packet>> pending_;
  std::vector<Packet> written_;
  bool closed_ = false;
};

class FakeTunnelHost : public TunnelHost {
 public:
  enum class CompletionMode {
    automatic,  // each settings call completes soon, on the fake's own thread
    manual      // completions wait for completePendingSettings()
  };

  FakeTunnelHost() = default;
  ~FakeTunnelHost() override = default;

  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings, Completion completion) override;
  // Recorded apart from the settings calls; drops the DNS of the current settings, in call order.
  void revertDNSSettings(Completion completion) override;
  PacketFlow& packetFlow() override { return flow_; }
  void cancelTunnelWithError(std::optional<TunnelCancelError> error) override;
  void setReasserting(bool reasserting) override;

  FakePacketFlow& fakeFlow() { return flow_; }

  // Test controls; any thread.
  void setCompletionMode(CompletionMode mode);
  // The next settings call fails with `error` (once).
  void failNextSettings(std::string error);
  // Completes every held settings call (manual mode) on the fake's thread; returns how many.
  std::size_t completePendingSettings();
  // Waits until `count` settings calls have been made; false on timeout.
  bool waitForSettingsCalls(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the provider cancelled the tunnel; false on timeout.
  bool waitForCancel(std::chrono::milliseconds timeout) const;

  // What the provider did, in call order.
  std::vector<std::optional<TunnelNetworkSettings>> settingsCalls() const;
  std::size_t dnsReverts() const;
  std::optional<TunnelNetworkSettings> currentSettings() const;  // last successfully applied
  std::vector<std::optional<TunnelCancelError>> cancellations() const;
  std::vector<bool> reassertions() const;  // each setReasserting() in order

 private:
  struct Held {
    std::optional<TunnelNetworkSettings> settings;
    Completion completion;
    std::optional<std::string> error;
    bool dnsOnly = false;  // a revertDNSSettings call
  };
  void finish(Held held);

  FakePacketFlow flow_;
  mutable std::mutex mutex_;  // guards the fields below
  mutable std::condition_variable changed_;
  CompletionMode mode_ = CompletionMode::automatic;
  std::optional<std::string> failNext_;
  std::vector<Held> held_;
  std::vector<std::optional<TunnelNetworkSettings>> calls_;
  std::optional<TunnelNetworkSettings> current_;
  std::vector<std::optional<TunnelCancelError>> cancellations_;
  std::vector<bool> reassertions_;
  std::size_t dnsReverts_ = 0;
  SerialWorker worker_;  // last: joined first, while the fields above still exist
};

}  // namespace veltrune::platform
