#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Records/JsonDecode.h"

// The team navigation page: links to the organisation's internal systems. Read only.
namespace veltrune {

struct TeamNavLink {
  std::string name;
  std::string url;
  // Filled by the page, never read from JSON: always absent after decoding.
  std::optional<std::string> initial;

  bool operator==(const TeamNavLink&) const = default;
};

struct TeamNav {
  bool team = false;
  std::string introURL;  // JSON "intro_url"
  std::vector<TeamNavLink> links;

  bool operator==(const TeamNav&) const = default;
};

namespace codec {

template <>
struct Codec<TeamNavLink> {
  static constexpr std::string_view name = "object";
  static TeamNavLink decode(const Json& value, const Path& at);
};

template <>
struct Codec<TeamNav> {
  static constexpr std::string_view name = "object";
  static TeamNav decode(const Json& value, const Path& at);
};

}  // namespace codec
}  // namespace veltrune
