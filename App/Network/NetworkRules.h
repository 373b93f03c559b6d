#pragma once
// The network model's pure rules: status labels and texts, byte counts, online time, node types,
// the route list, the node choice, the provider-message replies, the member cards and their
// order. No Qt, so the sanitizer build and the fuzzers cover them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Tunnel/ControlProtocol.h"
#include "Records/Records.h"
#include "Shared/TunnelLog.h"

namespace veltrune::network {

using platform::control::TunnelStatus;

// The tunnel's status as the daemon reports it; a value outside the six reads "未知".
std::string statusLabel(TunnelStatus status);
inline bool isDown(TunnelStatus status) {
  return status == TunnelStatus::invalid || status == TunnelStatus::disconnected;
}
inline bool countsAsConnected(TunnelStatus status) {
  return status == TunnelStatus::connected || status == TunnelStatus::reasserting;
}

struct StatusTextInput {
  bool isBusy = false;
  bool isDisconnecting = false;
  bool isAutoConnecting = false;
  TunnelStatus status = TunnelStatus::invalid;
};
std::string statusText(const StatusTextInput& in);
bool canToggleConnection(bool isBusy, bool isAutoConnecting, TunnelStatus status);

std::string formatBytes(std::uint64_t bytes);
// "%02d:%02d:%02d" of whole seconds; hours grow past two digits.
std::string formatOnlineDuration(std::int64_t seconds);
std::string nodeTypeLabel(std::optional<std::int64_t> nodeType);

// Every entry split at "," with empty pieces dropped, nothing trimmed, in order.
std::vector<std::string> flattenRoutes(const std::vector<std::string>& entries);

// One finished probe of the node choice.
struct NodeLatency {
  Node node;
  std::int64_t latencyMs = 0;
};
// Lowest latency wins; equal latencies go to the lower id, whatever order they came in.
std::optional<NodeLatency> bestNode(const std::vector<NodeLatency>& finished);

// The "stats" reply: both counters, or none when the reply is not an object of unsigned integers.
struct TrafficCounts {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};
std::optional<TrafficCounts> parseStatsReply(std::string_view bytes);

// Log-store level of a tunnel record's raw level: 2 error, 1 info, anything else debug.
enum class StoreLevel { debug = 0, info = 1, warning = 2, error = 3 };
StoreLevel storeLevelOfRecord(std::int64_t l);
// The message a tunnel record takes in the program's log.
std::string storeMessageOfRecord(const TunnelLog::Record& record);

// The provider configuration's fourteen keys.
struct SessionValues {
  std::string serverIP;
  std::int64_t serverPort = 0;
  std::string identity;
  std::string uniqId;
  std::int64_t clusterID = 0;
  std::string gw;
  std::string internalIP;
  std::int64_t internalMask = 0;
  std::vector<std::string> routes;
  std::optional<TeamDNS> teamDNS;
  std::string cipher;
  DirectSites direct;
  std::string did;
  std::string nodeName;
};
// direct, routes and teamDNS travel as JSON text ("" when it cannot be encoded or there is none).
nlohmann::json providerConfiguration(const SessionValues& values);

// --- Members.
struct MemberCard {
  enum class ProbeStatus { idle, checking, connected, failed };

  std::string id;
  std::string title;
  std::string kindLabel;
  bool isDevice = false;
  bool isOnline = false;
  std::string statusText;
  std::string networkLabel;
  std::string networkValue;
  std::string detailLabel;
  std::optional<std::string> detailValue;
  std::string lastActiveText;
  bool isCurrentDevice = false;
  std::optional<std::string> probeAddress;
  std::optional<std::string> siteCidrs;
  ProbeStatus probeStatus = ProbeStatus::idle;
  std::int64_t probeLatencyMs = 0;
  bool isRemoteDesktopAvailable = false;
  bool isFileShareAvailable = false;

  std::string detailText() const;
  std::string probeText() const;
  bool operator==(const MemberCard&) const = default;
};

inline constexpr double kOnlineWindowSeconds = 180;
inline constexpr int kRemoteDesktopPort = 47801;
inline constexpr int kFileSharePort = 30000;
inline constexpr int kSiteProbePort = 51258;

struct MemberCardContext {
  double now = 0;                     // seconds since 1970
  std::string currentDeviceId;        // this machine's device id
  // Operating-system name of a device's platform text.
  std::function<std::string(const std::string& platform)> platformDisplayName;
  // Local "yyyy-MM-dd HH:mm:ss" of seconds since 1970 (0 is handled before).
  std::function<std::string(std::int64_t seconds)> formatLocalTime;
};
std::vector<MemberCard> makeMemberCards(const PeersData& peers, const MemberCardContext& context);
// Where makeMemberCards puts a card: this device, online devices, online sites, offline devices,
// offline sites (lower first); within a group the reply's order (devices before sites).
int memberCardGroup(const MemberCard& card);
// Local time in the system's zone as "yyyy-MM-dd HH:mm:ss".
std::string formatLocalDateTime(std::int64_t seconds);

}  // namespace veltrune::network
