#pragma once
// The record a session sends, sealed with the handshake key, right after it opens its stream.
// The peer sends no reply. The relay side decodes it with decodeHandshakeJson.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrune {

struct Handshake {
  std::string identity;    // JSON "identity"; the login token, never log it
  std::string internalIP;  // JSON "internal_ip"
  std::int64_t clusterID = 0;  // JSON "cluster_id", an unsigned 32-bit number on the wire
  std::string email;       // JSON "email"; always empty
  std::string goos = "iphone";  // JSON "goos"; the platform word the relay expects
  std::string goarch;      // JSON "goarch"; always empty
};

// What a session sends: its identity, address and cluster, the rest fixed.
Handshake makeHandshake(std::string identity, std::string internalIP, std::int64_t clusterID);

// One compact JSON object, keys in the order identity, internal_ip, cluster_id, email, goos,
// goarch. Empty when the record cannot be encoded (cluster id outside 0..4294967295, text
// that is not UTF-8).
std::optional<std::string> encodeHandshakeJson(const Handshake& handshake);

// Strict: every key present with its type, cluster_id within 32 bits; unknown keys ignored.
std::optional<Handshake> decodeHandshakeJson(std::string_view json);

}  // namespace veltrune
