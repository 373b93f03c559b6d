/*
 * Pure helpers that turn tunnel state, stats replies and peers replies into the texts, numbers and
 * cards the network screens show, and session values into the JSON configuration of a tunnel. They
 * keep no state between calls: what a result depends on comes in as arguments, apart from the
 * system's time zone in the local time format. The longest path is the members list, where a peers
 * reply becomes one card per device and site and the cards are then ordered by group. Input that
 * can't be used becomes a placeholder text, an empty value or no result, not an exception thrown
 * here.
 */
#include "App/Network/NetworkRules.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "App/Network/Subnet.h"

namespace veltrune::network {

std::string statusLabel(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::invalid: return "未配置";
    case TunnelStatus::disconnected: return "已断开";
    case TunnelStatus::connecting: return "连接中";
    case TunnelStatus::connected: return "已连接";
    case TunnelStatus::reasserting: return "重连中";
    case TunnelStatus::disconnecting: return "断开中";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so a
  // compiler can warn when an enumerator is added without a label.
  return "未知";
}

// The order of the tests is the rule: a running operation outranks the tunnel's own status. With
// isBusy set and isDisconnecting clear, even a connected tunnel reads "连接中". Automatic connecting
// hides every status but connected, so the text doesn't flicker to "未连接" between attempts.
std::string statusText(const StatusTextInput& in) {
  if (in.isBusy) return in.isDisconnecting ? "断开中" : "连接中";
  if (in.isAutoConnecting && in.status != TunnelStatus::connected) return "连接中";
  switch (in.status) {
    case TunnelStatus::connecting:
    case TunnelStatus::reasserting: return "连接中";
    case TunnelStatus::connected: return "已连接";
    case TunnelStatus::disconnecting: return "断开中";
    case TunnelStatus::invalid:
    case TunnelStatus::disconnected: break;
  }
  return "未连接";
}

// With nothing running, only the settled states pass: invalid, disconnected and connected. The
// three transitional ones refuse the toggle.
bool canToggleConnection(bool isBusy, bool isAutoConnecting, TunnelStatus status) {
  return !isBusy && !isAutoConnecting && status != TunnelStatus::connecting &&
         status != TunnelStatus::reasserting && status != TunnelStatus::disconnecting;
}

std::string formatBytes(std::uint64_t bytes) {
  // The unit is chosen from the exact count, before rounding: 1536 gives "1.5 KB", while 1048575
  // is still below the MB limit and gives "1024.0 KB". GB is the largest unit.
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const auto value = static_cast<double>(bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", value / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f} MB", value / 1048576.0);
  return fmt::format("{:.1f} GB", value / 1073741824.0);
}

// Hours don't roll over into days: 90061 seconds give "25:01:01". A negative duration counts as
// zero.
std::string formatOnlineDuration(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  return fmt::format("{:02d}:{:02d}:{:02d}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

std::string nodeTypeLabel(std::optional<std::int64_t> nodeType) {
  if (!nodeType) return "--";
  switch (*nodeType) {
    case 0: return "免费";
    case 1: return "自建";
    case 2: return "付费";
    default: return "--";
  }
}

// One entry may hold several routes: {"a,b", "c"} becomes {"a", "b", "c"}. Order is kept and
// duplicates are not removed here.
std::vector<std::string> flattenRoutes(const std::vector<std::string>& entries) {
  std::vector<std::string> routes;
  for (const auto& entry : entries) {
    auto pieces = splitNonEmpty(entry, ',');
    routes.insert(routes.end(), pieces.begin(), pieces.end());
  }
  return routes;
}

std::optional<NodeLatency> bestNode(const std::vector<NodeLatency>& finished) {
  if (finished.empty()) return std::nullopt;
  auto best = finished.front();
  for (std::size_t i = 1; i < finished.size(); ++i) {
    const auto& candidate = finished[i];
    // Equal latencies go to the lower node id, so the choice doesn't depend on the order in which
    // probes finished: ids 7 and 3, both at 20 ms, give 3.
    if (candidate.latencyMs < best.latencyMs ||
        (candidate.latencyMs == best.latencyMs && candidate.node.id < best.node.id))
      best = candidate;
  }
  return best;
}

std::optional<TrafficCounts> parseStatsReply(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  TrafficCounts counts;
  for (const auto& item : json.items()) {
    // Every value must be an unsigned integer; a negative, fractional or non-number one
    // rejects the whole reply.
    const auto& value = item.value();
    std::uint64_t number = 0;
    // The parser stores non-negative integers as unsigned. One too large for 64 bits becomes a
    // floating-point number and so ends in the rejecting branch.
    if (value.is_number_unsigned()) {
      number = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
      number = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
    // Other keys are ignored, but only after their values passed the check above. A key that is
    // absent leaves its count at the default.
    if (item.key() == "upload") counts.upload = number;
    if (item.key() == "download") counts.download = number;
  }
  return counts;
}

StoreLevel storeLevelOfRecord(std::int64_t l) {
  if (l == 2) return StoreLevel::error;
  if (l == 1) return StoreLevel::info;
  return StoreLevel::debug;
}

std::string storeMessageOfRecord(const TunnelLog::Record& record) { return "隧道：" + record.m; }

nlohmann::json providerConfiguration(const SessionValues& values) {
  // A value that can't be encoded becomes an empty string, so its key is still present in the
  // configuration.
  auto text = [](auto&& value) -> std::string { return codec::encodeText(value).value_or(""); };
  nlohmann::json configuration = nlohmann::json::object();
  configuration["serverIP"] = values.serverIP;
  configuration["serverPort"] = values.serverPort;
  configuration["identity"] = values.identity;
  configuration["uniqId"] = values.uniqId;
  configuration["clusterID"] = values.clusterID;
  configuration["gw"] = values.gw;
  configuration["internalIP"] = values.internalIP;
  configuration["internalMask"] = values.internalMask;
  configuration["routes"] = text(values.routes);
  configuration["teamDNS"] = values.teamDNS ? text(*values.teamDNS) : std::string();
  configuration["cipher"] = values.cipher;
  configuration["direct"] = text(values.direct);
  configuration["did"] = values.did;
  configuration["nodeName"] = values.nodeName;
  return configuration;
}

std::string MemberCard::detailText() const {
  if (!detailValue) return "-";
  // A view into detailValue, trimmed without copying; only spaces and tabs are removed. A value
  // made of nothing else reads "-", like a missing one.
  std::string_view text = *detailValue;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text.empty() ? "-" : std::string(text);
}

std::string MemberCard::probeText() const {
  switch (probeStatus) {
    case ProbeStatus::idle: return "未检测";
    case ProbeStatus::checking: return "检测中";
    case ProbeStatus::connected: return "隧道连通 " + std::to_string(probeLatencyMs) + "ms";
    case ProbeStatus::failed: return "隧道不通";
  }
  return "未检测";
}

std::string formatLocalDateTime(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Null means the time can't be expressed as a calendar date, for instance because the year
  // overflows.
  if (!::localtime_r(&time, &local)) return "-";
  // The usual result takes 19 characters plus the terminator; even a ten-digit year fits.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

// Lower groups come first in the list. This device leads even when it is offline, and online sites
// come before offline devices.
int memberCardGroup(const MemberCard& card) {
  if (card.isCurrentDevice) return 0;
  if (card.isOnline) return card.isDevice ? 1 : 2;
  return card.isDevice ? 3 : 4;
}

std::vector<MemberCard> makeMemberCards(const PeersData& peers, const MemberCardContext& context) {
  auto platformName = [&](const std::string& platform) {
    return context.platformDisplayName ? context.platformDisplayName(platform) : platform;
  };
  auto lastActive = [&](std::int64_t seconds) -> std::string {
    if (seconds == 0) return "-";
    return context.formatLocalTime ? context.formatLocalTime(seconds) : formatLocalDateTime(seconds);
  };
  // A timestamp ahead of the local clock gives a negative difference and counts as online.
  auto online = [&](std::int64_t seconds) { return context.now - static_cast<double>(seconds) < kOnlineWindowSeconds; };

  std::vector<MemberCard> cards;
  for (const auto& device : peers.devices) {
    MemberCard card;
    // The prefixes keep the two kinds apart: a device "5" and a site 5 become "device-5" and
    // "site-5".
    card.id = "device-" + device.did;
    card.title = device.name;
    card.kindLabel = platformName(device.platform);
    card.isDevice = true;
    card.isOnline = online(device.lastActive);
    card.statusText = card.isOnline ? "在线" : "离线";
    card.networkLabel = "内网 IP";
    card.networkValue = device.ip;
    card.detailLabel = "操作系统";
    card.detailValue = platformName(device.platform);
    card.lastActiveText = lastActive(device.lastActive);
    card.isCurrentDevice = device.did == context.currentDeviceId;
    card.probeAddress = device.ip;
    cards.push_back(std::move(card));
  }
  for (const auto& site : peers.edges) {
    MemberCard card;
    card.id = "site-" + std::to_string(site.id);
    card.title = site.name;
    card.kindLabel = "站点";
    card.isOnline = online(site.last_active);
    card.statusText = card.isOnline ? "在线" : "离线";
    card.networkLabel = "网段";
    card.networkValue = site.cidrs;
    card.detailLabel = "虚拟IP";
    card.detailValue = site.internal_ip;
    card.lastActiveText = lastActive(site.last_active);
    card.probeAddress = site.internal_ip;
    card.siteCidrs = site.cidrs;
    cards.push_back(std::move(card));
  }
  // Sorting pairs of group and original index keeps the reply's order within a group, although
  // std::sort isn't stable. Groups 3, 1, 1 give the indexes 1, 2, 0.
  std::vector<std::pair<int, std::size_t>> keys;
  for (std::size_t i = 0; i < cards.size(); ++i) keys.emplace_back(memberCardGroup(cards[i]), i);
  std::sort(keys.begin(), keys.end());
  std::vector<MemberCard> ordered;
  ordered.reserve(cards.size());
  // Each index occurs once in keys, so no card is moved from twice.
  for (const auto& key : keys) ordered.push_back(std::move(cards[key.second]));
  return ordered;
}

}  // namespace veltrune::network
