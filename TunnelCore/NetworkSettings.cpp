#include "TunnelCore/NetworkSettings.h"

#include <charconv>

#include <fmt/format.h>

#include "Platform/Tunnel/Ipv4Address.h"
#include "Shared/TunnelLog.h"

namespace veltrune {
namespace {

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) pieces.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return pieces;
}

// A decimal 0..32 with nothing else around it (no sign, no blanks).
std::optional<int> parsePrefix(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty() || text[0] == '-' ||
      value < 0 || value > 32) {
    return std::nullopt;
  }
  return value;
}

std::uint32_t maskValue(int prefixLength) {
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return 0xFFFFFFFFu;
  return 0xFFFFFFFFu << (32 - prefixLength);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitCIDR(std::string_view text) {
  auto pieces = splitDroppingEmpty(text, '/');
  if (pieces.size() != 2) return std::nullopt;
  auto prefix = parsePrefix(pieces[1]);
  if (!prefix) return std::nullopt;
  return std::pair{std::string(pieces[0]), dottedMask(*prefix)};
}

std::string dottedMask(int prefixLength) { return dottedQuad(maskValue(prefixLength)); }

std::string dottedQuad(std::uint32_t value) {
  return fmt::format("{}.{}.{}.{}", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

std::string trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

std::string describeTeamDNS(const std::optional<TeamDNS>& teamDNS) {
  if (!teamDNS) return "无";
  std::vector<std::string> names = teamDNS->domains;
  if (teamDNS->suffixes) names.insert(names.end(), teamDNS->suffixes->begin(), teamDNS->suffixes->end());
  if (names.empty()) return "无";
  return fmt::format("{} → {}", fmt::join(names, ", "), teamDNS->server);
}

std::optional<SiteNetwork> parseSiteCIDR(std::string_view text) {
  auto pieces = splitDroppingEmpty(text, '/');
  if (pieces.size() != 2) return std::nullopt;
  auto prefix = parsePrefix(pieces[1]);
  if (!prefix) return std::nullopt;
  auto address = platform::parseIpv4(std::string(pieces[0]));
  if (!address) return std::nullopt;
  std::uint32_t mask = maskValue(*prefix);
  return SiteNetwork{*address & mask, mask};
}

std::optional<platform::TunnelNetworkSettings> makeNetworkSettings(
    const std::string& internalIP, std::int64_t internalMask, const std::string& gw,
    const std::vector<std::string>& routes, const std::optional<TeamDNS>& teamDNS) {
  platform::TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "127.0.0.1";

  std::string virtualAddress = fmt::format("{}/{}", internalIP, internalMask);
  auto split = splitCIDR(virtualAddress);
  if (!split) {
    TunnelLog::error(TunnelLog::Category::client, "Invalid virtual address format: " + virtualAddress);
    return std::nullopt;
  }
  const std::string& address = split->first;
  const std::string& mask = split->second;
  TunnelLog::log(LogLevel::debug, TunnelLog::Category::client, [&] { return "set ip " + address + ", mask: " + mask; });
  settings.addresses = {internalIP};
  settings.subnetMasks = {mask};

  for (const auto& route : routes) {
    auto routeSplit = splitCIDR(route);
    if (!routeSplit) {
      TunnelLog::error(TunnelLog::Category::client, "Invalid route format: " + route);
      continue;
    }
    settings.includedRoutes.push_back({routeSplit->first, routeSplit->second});
  }

  // The overlay route sits one below the gateway, as the servers hand it out; 0.0.0.0 would wrap.
  auto gateway = platform::parseIpv4(gw);
  if (gateway && *gateway != 0) {
    settings.includedRoutes.push_back({dottedQuad(*gateway - 1), mask});
  } else {
    TunnelLog::error(TunnelLog::Category::client, "Invalid gateway address, overlay route left out: " + gw);
  }

  if (teamDNS) {
    std::vector<std::string> matchDomains = teamDNS->domains;
    if (teamDNS->suffixes) {
      matchDomains.insert(matchDomains.end(), teamDNS->suffixes->begin(), teamDNS->suffixes->end());
    }
    if (!matchDomains.empty()) {
      settings.dns = platform::DNSSettings{{teamDNS->server}, std::move(matchDomains), true};
    }
  }
  return settings;
}

}  // namespace veltrune
