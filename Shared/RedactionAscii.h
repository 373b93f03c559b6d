#pragma once
// Redaction of text made of ASCII bytes only, without ICU: the three patterns are matched by hand,
// with the same results as the regular expressions (leftmost match first, classic word
// boundaries, the same greedy choices), in time linear in the text. Internal to Shared.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrune::TunnelLog::detail {

// Masking can expose a new match beside a mask, so each pattern is applied again until nothing
// changes; a text that still changes after this many rounds is withheld.
inline constexpr int kMaxMaskRounds = 32;

// `message` must hold no byte above 0x7F. False when the masks still cascaded after
// kMaxMaskRounds rounds of one pattern; `out` must not be used then.
bool redactAscii(std::string_view message, std::string& out);

enum class AsciiPattern { url, ownDomain, publicIPv4 };

struct AsciiRange {
  std::size_t start;  // first byte to replace
  std::size_t end;    // one past the last
};

// A cheap test on any UTF-8 text: false when the pattern can't mask anything in it. No character
// outside ASCII folds into the vendor's name, and a masked address has ASCII digits. Masks add
// none of what the tests look for, so a later pass can't find what the input did not hold.
bool mayHold(AsciiPattern pattern, std::string_view text);

// One scan of one pattern over ASCII `text`: appends, in order, the ranges to replace (a URL's
// host, a whole domain, a public address).
void findAscii(AsciiPattern pattern, std::string_view text, std::vector<AsciiRange>& ranges);

}  // namespace veltrune::TunnelLog::detail
