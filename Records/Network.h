#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Records/JsonDecode.h"

// Access nodes, direct-site gateways and this device's network parameters. Node and TeamDNS
// also travel from the program to the daemon as JSON text with the same member names, so both
// have encoders; the daemon reads them back with codec::decodeText.
namespace veltrune {

// An access (relay) node or a direct-site gateway. Lists identify a node by id; equality and
// hashing take every field.
struct Node {
  std::int64_t id = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> deletedAt;
  std::string protocolType;  // JSON "protocol"
  std::string ip;
  std::int64_t port = 0;
  std::string cipher;  // key text; never log it
  std::int64_t edgeId = 0;
  std::string name;

  bool operator==(const Node&) const = default;
};

// Direct sites keyed by the site's CIDR text.
using DirectSites = std::map<std::string, Node>;

// The organisation's internal DNS.
struct TeamDNS {
  std::string server;
  std::vector<std::string> domains;
  std::optional<std::vector<std::string>> suffixes;

  bool operator==(const TeamDNS&) const = default;
};

// Node type values of NodeListResponseV2Data::nodeType.
enum class NodeType : std::int64_t { free = 0, selfBuilt = 1, paid = 2 };

struct NodeListResponseV2Data {
  DirectSites direct;
  std::vector<Node> nodes;
  std::optional<std::int64_t> nodeType;

  bool operator==(const NodeListResponseV2Data&) const = default;
};

// This device's network parameters from the acquire reply.
struct NetworkData {
  std::string ip;
  std::string gateway;
  std::int64_t mask = 0;
  std::int64_t mtu = 0;
  std::vector<std::string> dns;
  std::vector<std::string> routes;
  std::string uniqId;
  double expiredAt = 0;
  std::int64_t clusterId = 0;
  std::optional<TeamDNS> teamDns;

  bool operator==(const NetworkData&) const = default;
};

std::size_t hashValue(const Node& node) noexcept;

namespace codec {

template <>
struct Codec<Node> {
  static constexpr std::string_view name = "object";
  static Node decode(const Json& value, const Path& at);
  static Json encode(const Node& value);
};

template <>
struct Codec<TeamDNS> {
  static constexpr std::string_view name = "object";
  static TeamDNS decode(const Json& value, const Path& at);
  static Json encode(const TeamDNS& value);
};

template <>
struct Codec<NodeListResponseV2Data> {
  static constexpr std::string_view name = "object";
  static NodeListResponseV2Data decode(const Json& value, const Path& at);
};

template <>
struct Codec<NetworkData> {
  static constexpr std::string_view name = "object";
  static NetworkData decode(const Json& value, const Path& at);
};

}  // namespace codec
}  // namespace veltrune

template <>
struct std::hash<veltrune::Node> {
  std::size_t operator()(const veltrune::Node& node) const noexcept {
    return veltrune::hashValue(node);
  }
};
