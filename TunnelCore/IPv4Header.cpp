#include "TunnelCore/IPv4Header.h"

#include <fmt/format.h>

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

}  // namespace veltrune
