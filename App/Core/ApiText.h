#pragma once
// Small text helpers of the API client: white-space trimming of server texts and the renderings
// used in its diagnostic lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Records/Network.h"

namespace veltrune::api {

// Removes white space and line breaks (Unicode White_Space, e.g. U+3000 and U+00A0 too) at both
// ends of UTF-8 text. Bytes that are not valid UTF-8 count as text, never as space.
std::string trimWhitespace(std::string_view text);

// ["a", "b"]
std::string describeList(const std::vector<std::string>& items);
// TeamDNS(server: "10.0.0.53", domains: ["corp"], suffixes: nil), or "nil" when absent.
std::string describeTeamDns(const std::optional<TeamDNS>& dns);

}  // namespace veltrune::api
