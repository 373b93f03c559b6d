#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Records/JsonDecode.h"

// The members of the network: devices and sites. Read only; the program never writes them.
namespace veltrune {

// One member device. Lists identify it by did; equality and hashing take every field.
struct Device {
  std::string did;
  std::string name;  // JSON "hostname"
  std::string ip;
  std::string platform;
  std::int64_t lastActive = 0;  // JSON "active_at", seconds since 1970

  bool operator==(const Device&) const = default;
};

// One site: an office network behind a site gateway. Lists identify it by id.
struct Site {
  // Members carry the management service's JSON names.
  std::int64_t id = 0;
  std::string name;
  std::string cidrs;  // one or more CIDR texts separated by commas
  std::string internal_ip;
  std::int64_t last_active = 0;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> cluster_id;
  std::optional<std::string> access_key;  // never log it

  bool operator==(const Site&) const = default;
};

struct PeersData {
  std::vector<Device> devices;
  std::vector<Site> edges;

  bool operator==(const PeersData&) const = default;
};

std::size_t hashValue(const Device& device) noexcept;

namespace codec {

template <>
struct Codec<Device> {
  static constexpr std::string_view name = "object";
  static Device decode(const Json& value, const Path& at);
};

template <>
struct Codec<Site> {
  static constexpr std::string_view name = "object";
  static Site decode(const Json& value, const Path& at);
};

template <>
struct Codec<PeersData> {
  static constexpr std::string_view name = "object";
  static PeersData decode(const Json& value, const Path& at);
};

}  // namespace codec
}  // namespace veltrune

template <>
struct std::hash<veltrune::Device> {
  std::size_t operator()(const veltrune::Device& device) const noexcept {
    return veltrune::hashValue(device);
  }
};
