#include "TunnelCore/Handshake.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace veltrune {

Handshake makeHandshake(std::string identity, std::string internalIP, std::int64_t clusterID) {
  Handshake handshake;
  handshake.identity = std::move(identity);
  handshake.internalIP = std::move(internalIP);
  handshake.clusterID = clusterID;
  return handshake;
}

std::optional<std::string> encodeHandshakeJson(const Handshake& handshake) {
  if (handshake.clusterID < 0 || handshake.clusterID > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  nlohmann::ordered_json json;
  json["identity"] = handshake.identity;
  json["internal_ip"] = handshake.internalIP;
  json["cluster_id"] = static_cast<std::uint32_t>(handshake.clusterID);
  json["email"] = handshake.email;
  json["goos"] = handshake.goos;
  json["goarch"] = handshake.goarch;
  try {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

std::optional<Handshake> decodeHandshakeJson(std::string_view text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto string = [&](const char* key, std::string& out) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  Handshake handshake;
  if (!string("identity", handshake.identity) || !string("internal_ip", handshake.internalIP) ||
      !string("email", handshake.email) || !string("goos", handshake.goos) ||
      !string("goarch", handshake.goarch)) {
    return std::nullopt;
  }
  const auto cluster = json.find("cluster_id");
  if (cluster == json.end() || !cluster->is_number_integer()) return std::nullopt;
  if (cluster->is_number_unsigned()) {
    const auto value = cluster->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    handshake.clusterID = static_cast<std::int64_t>(value);
  } else {
    const auto value = cluster->get<std::int64_t>();
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    handshake.clusterID = value;
  }
  return handshake;
}

}  // namespace veltrune
