#include "Records/Network.h"

#include "Records/Hashing.h"

namespace veltrune {

std::size_t hashValue(const Node& node) noexcept {
  HashBuilder hash;
  hash.add(node.id)
      .add(node.createdAt)
      .add(node.updatedAt)
      .add(node.deletedAt)
      .add(node.protocolType)
      .add(node.ip)
      .add(node.port)
      .add(node.cipher)
      .add(node.edgeId)
      .add(node.name);
  return hash.value();
}

namespace codec {

Node Codec<Node>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return Node{
      .id = in.required<std::int64_t>("id"),
      .createdAt = in.required<std::int64_t>("created_at"),
      .updatedAt = in.required<std::int64_t>("updated_at"),
      .deletedAt = in.optional<std::int64_t>("deleted_at"),
      .protocolType = in.required<std::string>("protocol"),
      .ip = in.required<std::string>("ip"),
      .port = in.required<std::int64_t>("port"),
      .cipher = in.required<std::string>("cipher"),
      .edgeId = in.required<std::int64_t>("edge_id"),
      .name = in.required<std::string>("name"),
  };
}

Json Codec<Node>::encode(const Node& value) {
  ObjectWriter out;
  out.put("id", value.id);
  out.put("created_at", value.createdAt);
  out.put("updated_at", value.updatedAt);
  out.put("deleted_at", value.deletedAt);
  out.put("protocol", value.protocolType);
  out.put("ip", value.ip);
  out.put("port", value.port);
  out.put("cipher", value.cipher);
  out.put("edge_id", value.edgeId);
  out.put("name", value.name);
  return std::move(out).take();
}

TeamDNS Codec<TeamDNS>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return TeamDNS{
      .server = in.required<std::string>("server"),
      .domains = in.required<std::vector<std::string>>("domains"),
      .suffixes = in.optional<std::vector<std::string>>("suffixes"),
  };
}

Json Codec<TeamDNS>::encode(const TeamDNS& value) {
  ObjectWriter out;
  out.put("server", value.server);
  out.put("domains", value.domains);
  out.put("suffixes", value.suffixes);
  return std::move(out).take();
}

NodeListResponseV2Data Codec<NodeListResponseV2Data>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return NodeListResponseV2Data{
      .direct = in.required<DirectSites>("direct"),
      .nodes = in.required<std::vector<Node>>("nodes"),
      .nodeType = in.optional<std::int64_t>("node_type"),
  };
}

NetworkData Codec<NetworkData>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return NetworkData{
      .ip = in.required<std::string>("ip"),
      .gateway = in.required<std::string>("gateway"),
      .mask = in.required<std::int64_t>("mask"),
      .mtu = in.required<std::int64_t>("mtu"),
      .dns = in.required<std::vector<std::string>>("dns"),
      .routes = in.required<std::vector<std::string>>("routes"),
      .uniqId = in.required<std::string>("uniq_id"),
      .expiredAt = in.required<double>("expired_at"),
      .clusterId = in.required<std::int64_t>("cluster_id"),
      .teamDns = in.optional<TeamDNS>("team_dns"),
  };
}

}  // namespace codec
}  // namespace veltrune
