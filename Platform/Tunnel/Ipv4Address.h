#pragma once
// Dotted IPv4 text to a value: the one parser the tunnel's settings and the Linux host share.
// Header-only, so that the engine (which does not link the host) uses the same rule.

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>

namespace veltrune::platform {

// Strict dotted IPv4 (inet_pton: four decimal parts, nothing around them) to a host-order value;
// none when invalid.
inline std::optional<std::uint32_t> parseIpv4(const std::string& text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

}  // namespace veltrune::platform
