#pragma once
// Reading of the IPv4 header fields that the uplink routes by.

#include <cstdint>
#include <string>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune {

// Bytes 16..19 as a host-order value; 0 for a packet shorter than 20 bytes.
std::uint32_t destinationIPValue(const platform::Packet& packet);
// Bytes 16..19 as dotted text; "Invalid IP" for a packet shorter than 20 bytes.
std::string destinationIP(const platform::Packet& packet);
// At least 20 bytes and version 4.
bool isIPv4Packet(const platform::Packet& packet);

}  // namespace veltrune
