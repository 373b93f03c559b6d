#pragma once
// Network settings of the tunnel interface and the small IPv4 text helpers they are built with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Tunnel/TunnelHost.h"
#include "Records/Network.h"

namespace veltrune {

// "a.b.c.d/n" split into (address text unchanged, dotted mask); none unless there are exactly two
// non-empty pieces and n is a decimal integer 0..32. The address is not checked.
std::optional<std::pair<std::string, std::string>> splitCIDR(std::string_view text);
// Dotted mask of a prefix length 0..32 (values outside are clamped).
std::string dottedMask(int prefixLength);
// Dotted text of a host-order IPv4 value.
std::string dottedQuad(std::uint32_t value);
// The text without spaces and tabs at either end (other white space stays).
std::string trimBlanks(std::string_view text);
// "无", or domains and suffixes joined with ", " + " → " + server. For log lines.
std::string describeTeamDNS(const std::optional<TeamDNS>& teamDNS);

// A direct site's network: the address must be dotted IPv4, the prefix 0..32; network is masked.
struct SiteNetwork {
  std::uint32_t network = 0;
  std::uint32_t mask = 0;
  bool operator==(const SiteNetwork&) const = default;
};
std::optional<SiteNetwork> parseSiteCIDR(std::string_view text);

// Settings for the tunnel interface: address internalIP with the mask of internalMask, the valid
// routes in their order and the overlay route (gateway - 1 with the overlay mask) last, and DNS
// only for a team DNS with at least one domain or suffix. None when internalIP/internalMask does
// not split. A gateway that is not a usable IPv4 address leaves the overlay route out: the
// kernel's prefix route of the interface address still covers the overlay.
std::optional<platform::TunnelNetworkSettings> makeNetworkSettings(
    const std::string& internalIP, std::int64_t internalMask, const std::string& gw,
    const std::vector<std::string>& routes, const std::optional<TeamDNS>& teamDNS);

}  // namespace veltrune
