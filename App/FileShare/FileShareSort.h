#pragma once
// Order of a listing: ascending by Unicode code point after canonical composition (NFC), so
// upper-case Latin letters come before lower-case and a decomposed "é" sorts with a composed one.
// Names that are not UTF-8 compare by their bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrune::fileshare {

// Positions into `names` in listing order.
std::vector<std::uint32_t> listingOrder(const std::vector<std::string_view>& names);

}  // namespace veltrune::fileshare
