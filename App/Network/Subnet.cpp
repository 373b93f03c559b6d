#include "App/Network/Subnet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <charconv>

namespace veltrune::network {
namespace {

// Standard integer parsing: an optional sign ("+" only for unsigned), digits, nothing else.
template <class T>
std::optional<T> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> splitNonEmpty(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  auto pieces = splitNonEmpty(text, '.');
  if (pieces.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (const auto& piece : pieces) {
    auto value = parseInteger<std::uint32_t>(piece);
    if (!value || *value > 255) return std::nullopt;
    address = address << 8 | *value;
  }
  return address;
}

std::string formatIPv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::uint32_t prefixMask(std::int64_t prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 32) return 0xffffffffu;
  return 0xffffffffu << (32 - prefix);
}

std::optional<IPv4Subnet> IPv4Subnet::fromCidr(std::string_view text) {
  const auto trimmed = trimSpacesAndTabs(text);
  auto pieces = splitNonEmpty(trimmed, '/');
  if (pieces.size() != 2) return std::nullopt;
  auto prefix = parseInteger<std::int64_t>(pieces[1]);
  if (!prefix || *prefix < 0 || *prefix > 32) return std::nullopt;
  auto address = parseIPv4(pieces[0]);
  if (!address) return std::nullopt;
  return IPv4Subnet{*address & prefixMask(*prefix), *prefix, std::string(trimmed)};
}

bool overlaps(const IPv4Subnet& a, const IPv4Subnet& b) {
  const auto shorter = std::min(a.prefix, b.prefix);
  if (shorter == 0) return true;
  return ((a.network ^ b.network) & prefixMask(shorter)) == 0;
}

std::vector<std::string> hostCandidates(std::string_view subnetText) {
  auto pieces = splitNonEmpty(subnetText, ',');
  if (pieces.empty()) return {};
  auto subnet = IPv4Subnet::fromCidr(pieces.front());
  if (!subnet || subnet->prefix > 30 || subnet->prefix <= 0) return {};
  // 2^(32 - prefix) - 2 hosts; prefix 0 is excluded above, so the shift is below 32.
  const std::int64_t count = (std::int64_t{1} << (32 - subnet->prefix)) - 2;
  const auto n = std::min<std::int64_t>(count, kScanHostLimit);
  std::vector<std::string> candidates;
  for (std::int64_t i = 1; i <= n; ++i) candidates.push_back(formatIPv4(subnet->network + static_cast<std::uint32_t>(i)));
  return candidates;
}

std::vector<InterfaceSubnet> subnetsOfRows(const std::vector<InterfaceRow>& rows, std::string_view tunnelInterface) {
  std::vector<InterfaceSubnet> result;
  const auto isTunnel = [tunnelInterface](const std::string& name) {
    return tunnelInterface.empty() ? name.starts_with("vtun") : name == tunnelInterface;
  };
  for (const auto& row : rows) {
    if (!row.up || row.loopback || !row.address || !row.netmask) continue;
    if ((*row.address >> 16) == ((169u << 8) | 254u)) continue;
    if (isTunnel(row.name)) continue;
    const auto network = *row.address & *row.netmask;
    const auto prefix = static_cast<std::int64_t>(std::popcount(*row.netmask));
    IPv4Subnet subnet{network, prefix, formatIPv4(network) + "/" + std::to_string(prefix)};
    if (std::any_of(result.begin(), result.end(), [&](const auto& entry) { return entry.subnet == subnet; })) continue;
    result.push_back({row.name, std::move(subnet)});
  }
  return result;
}

namespace {

std::vector<InterfaceRow> readInterfaceRows(std::vector<std::string>* numericHosts) {
  ifaddrs* list = nullptr;
  std::vector<InterfaceRow> rows;
  if (::getifaddrs(&list) != 0 || list == nullptr) return rows;
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    InterfaceRow row;
    row.name = entry->ifa_name ? entry->ifa_name : "";
    row.up = (entry->ifa_flags & IFF_UP) != 0;
    row.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
      row.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
      if (entry->ifa_netmask)
        row.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
      if (numericHosts && row.up && !row.loopback) {
        char host[1025];
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0 &&
            host[0] != '\0' &&
            std::find(numericHosts->begin(), numericHosts->end(), host) == numericHosts->end())
          numericHosts->emplace_back(host);
      }
    }
    rows.push_back(std::move(row));
  }
  ::freeifaddrs(list);
  return rows;
}

}  // namespace

std::vector<InterfaceSubnet> localIPv4Subnets(std::string_view tunnelInterface) {
  return subnetsOfRows(readInterfaceRows(nullptr), tunnelInterface);
}

std::vector<std::string> NetworkInfo::localIPv4Addresses() {
  std::vector<std::string> hosts;
  readInterfaceRows(&hosts);
  return hosts;
}

}  // namespace veltrune::network
