#include "Records/TeamNav.h"

namespace veltrune::codec {

TeamNavLink Codec<TeamNavLink>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return TeamNavLink{
      .name = in.required<std::string>("name"),
      .url = in.required<std::string>("url"),
      .initial = std::nullopt,
  };
}

TeamNav Codec<TeamNav>::decode(const Json& value, const Path& at) {
  const ObjectReader in(value, at);
  return TeamNav{
      .team = in.required<bool>("team"),
      .introURL = in.required<std::string>("intro_url"),
      .links = in.required<std::vector<TeamNavLink>>("links"),
  };
}

}  // namespace veltrune::codec
