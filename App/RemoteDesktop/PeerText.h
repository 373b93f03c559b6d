#pragma once
// Texts a peer sends us (a refusal note, a goodbye reason) before they are shown or logged: cut to
// a length a window can hold, with control and bidirectional-override characters taken out so a
// peer cannot forge lines or reorder what the user reads. Shown as plain text only.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrune::rd {

inline constexpr std::size_t kPeerTextMaxChars = 200;

// Input must be valid UTF-8 (the decoder guarantees it). Line breaks and tabs become spaces,
// other control characters are dropped, and text beyond maxChars code points is cut with "…".
std::string cleanPeerText(std::string_view utf8, std::size_t maxChars = kPeerTextMaxChars);

}  // namespace veltrune::rd
