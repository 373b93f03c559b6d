#pragma once
// IPv4 subnets as the sites publish them ("10.8.0.0/16", several joined by commas), the
// dotted-quad parse and format, and the subnets of this machine's own interfaces. No Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrune::network {

// Addresses are host order, first octet in the top byte.
std::optional<std::uint32_t> parseIPv4(std::string_view text);
std::string formatIPv4(std::uint32_t address);

struct IPv4Subnet {
  std::uint32_t network = 0;  // host bits cleared
  std::int64_t prefix = 0;    // 0 to 32
  std::string cidr;           // the trimmed text it was made from (host bits kept)

  // Spaces and tabs around the text are ignored; "/" pieces that are empty are dropped.
  static std::optional<IPv4Subnet> fromCidr(std::string_view text);
  bool operator==(const IPv4Subnet&) const = default;
};

// The mask of the top `prefix` bits; 0 for a prefix of 0 (never a shift by 32).
std::uint32_t prefixMask(std::int64_t prefix);

// Two subnets overlap when their networks agree on the shorter of the two prefixes.
bool overlaps(const IPv4Subnet& a, const IPv4Subnet& b);

// The addresses the site host scan tries: the first CIDR of a comma-joined text, hosts 1 to at
// most 24, never the network or broadcast address; none for prefixes 0, 31, 32 or bad text.
inline constexpr int kScanHostLimit = 24;
std::vector<std::string> hostCandidates(std::string_view subnetText);

// Pieces of a comma-joined text, empty pieces dropped, nothing trimmed.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);

struct InterfaceSubnet {
  std::string interface;
  IPv4Subnet subnet;
  bool operator==(const InterfaceSubnet&) const = default;
};

// Up, non-loopback IPv4 interfaces with a netmask; link-local addresses and the tunnel's own
// device left out; one entry per distinct subnet, first name wins. The tunnel's device is the one
// the daemon names (`tunnelInterface`, NetworkModel::tunnelInterface()); before a daemon named
// one, any name beginning "vtun" (the default device's family).
std::vector<InterfaceSubnet> localIPv4Subnets(std::string_view tunnelInterface = {});

// The filter above applied to one interface-list entry; exposed so tests can feed it rows.
struct InterfaceRow {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::optional<std::uint32_t> address;  // IPv4 only
  std::optional<std::uint32_t> netmask;
};
std::vector<InterfaceSubnet> subnetsOfRows(const std::vector<InterfaceRow>& rows, std::string_view tunnelInterface);

namespace NetworkInfo {
// This machine's IPv4 addresses (up, non-loopback), each once, in interface order.
std::vector<std::string> localIPv4Addresses();
}

}  // namespace veltrune::network
