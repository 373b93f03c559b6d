// The uplink: packets read from the interface go to the first direct site whose network holds
// their destination, else to the relay.
#include "TunnelCore/PacketRouting.h"

#include <fmt/format.h>

#include "Shared/TunnelLog.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelClient.h"

namespace veltrune {

std::uint32_t destinationIPValue(const platform::Packet& packet) {
  if (packet.size() < 20) return 0;
  return std::uint32_t{packet[16]} << 24 | std::uint32_t{packet[17]} << 16 | std::uint32_t{packet[18]} << 8 |
         std::uint32_t{packet[19]};
}

std::string destinationIP(const platform::Packet& packet) {
  if (packet.size() < 20) return "Invalid IP";
  return fmt::format("{}.{}.{}.{}", packet[16], packet[17], packet[18], packet[19]);
}

bool isIPv4Packet(const platform::Packet& packet) { return packet.size() >= 20 && (packet[0] >> 4) == 4; }

std::pair<std::shared_ptr<ClientSession>, std::shared_ptr<ClientSession>> TunnelClient::directSession(
    std::uint32_t destination) const {
  std::vector<DirectRoute> routes;
  std::shared_ptr<ClientSession> relay;
  {
    std::lock_guard lock(routeLock_);
    routes = directRoutes_;
    relay = relaySession_;
  }
  for (const auto& route : routes) {
    if ((destination & route.mask) == route.network) return {route.session, relay};
  }
  return {nullptr, relay};
}

void TunnelClient::readTunnel(platform::PacketFlow& flow) {
  flow.readPackets([self = shared_from_this(), &flow](std::vector<platform::Packet> packets, std::vector<int>) {
    if (self->routePackets(packets)) self->readTunnel(flow);
  });
}

bool TunnelClient::routePackets(const std::vector<platform::Packet>& packets) {
  for (const auto& packet : packets) {
    // Every packet pays for its bytes, valid or not, before anything else.
    RateLimiter::shared().throttleUp(packet.size());
    if (!isIPv4Packet(packet)) {
      TunnelLog::error("invalid ip packet");
      continue;
    }
    auto [direct, relay] = directSession(destinationIPValue(packet));
    if (direct) {
      TunnelLog::log(LogLevel::debug, [&] { return "route " + destinationIP(packet) + " direct"; });
      if (direct->writePacket(packet) == 0) {
        TrafficCounter::shared().addUpload(static_cast<std::int64_t>(packet.size()));
        continue;
      }
      TunnelLog::debug("route directly fail, fallback to node");
    }
    TunnelLog::log(LogLevel::debug, [&] { return "route " + destinationIP(packet) + " to node"; });
    if (!relay) {
      // Once stopped, reading ends here. Before the relay exists (the settings are still being
      // applied) the packet is dropped and reading goes on, so the uplink survives the start.
      if (isStop_) return false;
      continue;
    }
    relay->writePacket(packet);
    TrafficCounter::shared().addUpload(static_cast<std::int64_t>(packet.size()));
  }
  return !isStop_;
}

}  // namespace veltrune
