#include "Records/Peers.h"

#include "Records/Hashing.h"

namespace veltrune {

std::size_t hashValue(const Device& device) noexcept {
  HashBuilder hash;
  hash.add(device.did).add(device.name).add(device.ip).add(device.platform).add(device.lastActive);
  return hash.value();
}

namespace codec {

Device Codec<Device>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return Device{
      .did = in.required<std::string>("did"),
      .name = in.required<std::string>("hostname"),
      .ip = in.required<std::string>("ip"),
      .platform = in.required<std::string>("platform"),
      .lastActive = in.required<std::int64_t>("active_at"),
  };
}

Site Codec<Site>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return Site{
      .id = in.required<std::int64_t>("id"),
      .name = in.required<std::string>("name"),
      .cidrs = in.required<std::string>("cidrs"),
      .internal_ip = in.required<std::string>("internal_ip"),
      .last_active = in.required<std::int64_t>("last_active"),
      .type = in.optional<std::int64_t>("type"),
      .cluster_id = in.optional<std::int64_t>("cluster_id"),
      .access_key = in.optional<std::string>("access_key"),
  };
}

PeersData Codec<PeersData>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return PeersData{
      .devices = in.required<std::vector<Device>>("devices"),
      .edges = in.required<std::vector<Site>>("edges"),
  };
}

}  // namespace codec
}  // namespace veltrune
