#pragma once
// The host as the provider's clients see it. A packet flow allows one outstanding read, and a
// client stopped by a later start may still have one: here the newest reader always wins, and a
// replaced reader is released without ever being called.

#include <memory>
#include <mutex>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune {

class LatestReaderFlow final : public platform::PacketFlow,
                               public std::enable_shared_from_this<LatestReaderFlow> {
 public:
  explicit LatestReaderFlow(platform::PacketFlow& inner) : inner_(inner) {}
  void readPackets(ReadHandler handler) override;
  bool writePackets(const std::vector<platform::Packet>& packets, const std::vector<int>& protocols) override {
    return inner_.writePackets(packets, protocols);
  }

 private:
  platform::PacketFlow& inner_;
  std::mutex mutex_;        // guards pending_, armed_; never held while calling out
  ReadHandler pending_;     // the newest reader, waiting for the next batch
  bool armed_ = false;      // a read is outstanding on inner_
};

class ProviderHost final : public platform::TunnelHost {
 public:
  explicit ProviderHost(platform::TunnelHost& host)
      : host_(host), flow_(std::make_shared<LatestReaderFlow>(host.packetFlow())) {}
  void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings> settings, Completion completion) override {
    host_.setTunnelNetworkSettings(std::move(settings), std::move(completion));
  }
  void revertDNSSettings(Completion completion) override { host_.revertDNSSettings(std::move(completion)); }
  platform::PacketFlow& packetFlow() override { return *flow_; }
  void cancelTunnelWithError(std::optional<platform::TunnelCancelError> error) override { host_.cancelTunnelWithError(std::move(error)); }
  void setReasserting(bool reasserting) override { host_.setReasserting(reasserting); }

 private:
  platform::TunnelHost& host_;
  std::shared_ptr<LatestReaderFlow> flow_;
};

}  // namespace veltrune
