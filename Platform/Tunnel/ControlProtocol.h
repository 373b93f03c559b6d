#pragma once
// The packetmoor control protocol, spoken over the daemon's Unix socket
// (/run/packetmoor/control.sock, root:veltrune 0660; the daemon also checks the peer's
// credentials: root or a member of the group).
//
// Framing: every message is a 4-byte big-endian length followed by that many bytes of UTF-8 JSON
// (one object). A length above kMaxMessageSize makes the receiver send an error and close.
//
// Requests (client to daemon):  {"id": <unsigned>, "method": <text>, "params": <object, optional>}
// Replies (daemon to client):    {"id": <same>, "ok": true, "result": <object>}
//                                {"id": <same or null>, "ok": false,
//                                 "error": {"code": <text>, "message": <text>}}
// Events (daemon to subscribers, no id): {"event": "status", "status": 0..5,
//                                         "error": {"domain", "code", "message"} (optional)}
//
// Methods and their results:
//   "saveProfile" {"profile": Profile}       -> {}                 stored root-only, atomically
//   "loadProfile" {}                         -> {"profile": Profile or null}; the provider
//                                               configuration comes back without "identity" and
//                                               "cipher"
//   "start"       {}                         -> {"status": n} once the start is under way
//                                               (a running tunnel is stopped first)
//   "stop"        {"reason": n (optional)}   -> {"status": n} once the tunnel is down
//   "status"      {}                         -> {"status": n, "interface": text,
//                                               "programReplaced": bool}: the tunnel device's
//                                               name, and whether the daemon's program file was
//                                               replaced since it started (an upgrade that
//                                               waits for a restart)
//   "subscribe"   {}                         -> {"status": n}, then status events on this
//                                               connection, the first one the current state
//   "message"     {"data": base64}           -> {"data": base64 or null}: a provider message
// Profile: {"localizedDescription": text, "serverAddress": text, "username": text,
//           "enabled": bool, "providerConfiguration": object of strings and numbers}
// Every request gets exactly one reply; a malformed request gets an error reply and changes
// nothing. Replies may come in another order than their requests ("message" is answered on a
// thread of its own): the id says which is which. Error codes: the kError* constants below.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrune::platform::control {

inline constexpr std::size_t kHeaderSize = 4;
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;
inline constexpr const char* kDefaultSocketPath = "/run/packetmoor/control.sock";

inline constexpr const char* kMethodSaveProfile = "saveProfile";
inline constexpr const char* kMethodLoadProfile = "loadProfile";
inline constexpr const char* kMethodStart = "start";
inline constexpr const char* kMethodStop = "stop";
inline constexpr const char* kMethodStatus = "status";
inline constexpr const char* kMethodSubscribe = "subscribe";
inline constexpr const char* kMethodMessage = "message";

inline constexpr const char* kErrorMalformed = "malformed";        // not a request object
inline constexpr const char* kErrorTooLarge = "too-large";         // length above the cap
inline constexpr const char* kErrorForbidden = "forbidden";        // peer not root nor in the group
inline constexpr const char* kErrorUnknownMethod = "unknown-method";
inline constexpr const char* kErrorInvalidParams = "invalid-params";
inline constexpr const char* kErrorNoProfile = "no-profile";
inline constexpr const char* kErrorFailed = "failed";              // the action itself failed
inline constexpr const char* kErrorUnavailable = "unavailable";    // connection lost, timeout

// Tunnel status, as the program reads it.
enum class TunnelStatus : int { invalid = 0, disconnected = 1, connecting = 2, connected = 3, reasserting = 4, disconnecting = 5 };

struct Request {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params = nlohmann::json::object();
};

struct ProtocolError {
  std::optional<std::uint64_t> id;  // when the request's id could be read
  std::string code;
  std::string message;
};

struct TunnelProfile {
  std::string localizedDescription;
  std::string serverAddress;
  std::string username;
  bool enabled = true;
  nlohmann::json providerConfiguration = nlohmann::json::object();
  bool operator==(const TunnelProfile&) const = default;
};

struct ProviderFailure {
  std::string domain;
  int code = 0;
  std::string message;
  bool operator==(const ProviderFailure&) const = default;
};

struct StatusEvent {
  TunnelStatus status = TunnelStatus::invalid;
  std::optional<ProviderFailure> error;  // why the tunnel went down, when it did on its own
};

// What the "status" reply says of the daemon. A daemon that leaves a member out says nothing
// about it: "" and false.
struct DaemonStatus {
  TunnelStatus status = TunnelStatus::invalid;
  std::string interfaceName;
  bool programReplaced = false;
  bool operator==(const DaemonStatus&) const = default;
};

// The keys that never leave the daemon once saved.
inline constexpr const char* kSecretKeys[] = {"identity", "cipher"};

// Length prefix plus body; none when the body exceeds the cap.
std::optional<std::string> encodeFrame(const nlohmann::json& message);
// The body length announced by a header; none when above the cap.
std::optional<std::size_t> decodeLength(std::span<const std::uint8_t, kHeaderSize> header);

std::variant<Request, ProtocolError> parseRequest(std::string_view body);
nlohmann::json makeRequest(std::uint64_t id, std::string_view method, nlohmann::json params = nlohmann::json::object());
nlohmann::json makeReply(std::uint64_t id, nlohmann::json result);
nlohmann::json makeErrorReply(std::optional<std::uint64_t> id, std::string_view code, std::string_view message);
nlohmann::json makeStatusEvent(const StatusEvent& event);
std::optional<StatusEvent> parseStatusEvent(const nlohmann::json& message);

// A reply as the client reads it: strictly decoded, so nothing of a bad one reaches the caller.
struct Reply {
  std::optional<std::uint64_t> id;  // none: the daemon refused the connection or the stream
  bool ok = false;
  nlohmann::json result = nlohmann::json::object();  // when ok: an object
  std::string errorCode;                              // when not ok
  std::string errorMessage;
};
// One message from the daemon: a reply or a status event. Anything else (not JSON, members
// missing or of the wrong type, a status outside 0 to 5, an id that is neither unsigned nor null)
// is none: the client gives up that connection.
std::optional<std::variant<Reply, StatusEvent>> parseServerMessage(std::string_view body);
// The typed results, strictly: none when the result does not have the documented shape.
std::optional<TunnelStatus> statusFromResult(const nlohmann::json& result);
// "status" in full: none when the status is missing or a member has the wrong type.
std::optional<DaemonStatus> daemonStatusFromResult(const nlohmann::json& result);
// loadProfile: none inside = no profile saved; an error text when malformed.
std::variant<std::optional<TunnelProfile>, std::string> profileFromResult(const nlohmann::json& result);
// message: none inside = the provider answered without bytes; none outside = malformed.
std::optional<std::optional<std::vector<std::uint8_t>>> messageDataFromResult(const nlohmann::json& result);

nlohmann::json toJson(const TunnelProfile& profile);
// Strict: every member present with its type; the configuration an object of strings and
// numbers. Error text names the member, never its value.
std::variant<TunnelProfile, std::string> profileFromJson(const nlohmann::json& json);
// The profile as the program may see it: the secret keys removed from the configuration.
TunnelProfile withoutSecrets(TunnelProfile profile);

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace veltrune::platform::control
