#pragma once
// The host as the provider's clients see it. A packet flow allows one outstanding read, and a
// client stopped by a later start may still have one: here the newest reader always wins, and a
// replaced reader is released without ever being called. Each run (one client) sees the shared
// host through a RunHost, which tags the client's cancels with its run, so a late cancel of an
// earlier run cannot take a newer one down.

#include <cstdint>
#include <functional>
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
  void recyclePackets(std::vector<platform::Packet> packets, std::vector<int> protocols) override {
    inner_.recyclePackets(std::move(packets), std::move(protocols));
  }
  // Drops the parked reader (and what it holds: a stopped client, its token and key text). The
  // inner read stays armed; the next reader takes it over. Any thread.
  void releaseReader();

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
  void releaseReader() { flow_->releaseReader(); }

 private:
  platform::TunnelHost& host_;
  std::shared_ptr<LatestReaderFlow> flow_;
};

// One run's view of the provider's host: everything goes to the shared host, except cancels and
// reassertions, which go to `cancel` and `reassert` with the run they belong to (or to the shared
// host when there is no handler).
class RunHost final : public platform::TunnelHost {
 public:
  using Cancel = std::function<void(std::uint64_t run, std::optional<platform::TunnelCancelError> error)>;
  using Reassert = std::function<void(std::uint64_t run, bool reasserting)>;
  RunHost(ProviderHost& shared, std::uint64_t run, Cancel cancel, Reassert reassert = {})
      : shared_(shared), run_(run), cancel_(std::move(cancel)), reassert_(std::move(reassert)) {}
  void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings> settings, Completion completion) override {
    shared_.setTunnelNetworkSettings(std::move(settings), std::move(completion));
  }
  void revertDNSSettings(Completion completion) override { shared_.revertDNSSettings(std::move(completion)); }
  platform::PacketFlow& packetFlow() override { return shared_.packetFlow(); }
  void cancelTunnelWithError(std::optional<platform::TunnelCancelError> error) override {
    if (cancel_) return cancel_(run_, std::move(error));
    shared_.cancelTunnelWithError(std::move(error));
  }
  void setReasserting(bool reasserting) override {
    if (reassert_) return reassert_(run_, reasserting);
    shared_.setReasserting(reasserting);
  }

 private:
  ProviderHost& shared_;
  const std::uint64_t run_;
  const Cancel cancel_;
  const Reassert reassert_;
};

}  // namespace veltrune
