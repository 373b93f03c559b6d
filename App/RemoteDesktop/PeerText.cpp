/*
 * Walks UTF-8 text once, sequence by sequence, and copies each code point, turns it into a space
 * or leaves it out, until the limit is reached. Lengths come from the lead byte alone and
 * continuation bytes are not checked, so correct results depend on valid input.
 */
#include "App/RemoteDesktop/PeerText.h"

#include <cstdint>

namespace veltrune::rd {

namespace {

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

std::uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

bool isDropped(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return true;                // C0 and DEL
  if (cp >= 0x80 && cp <= 0x9F) return true;               // C1
  if (cp >= 0x202A && cp <= 0x202E) return true;           // bidi embeddings and overrides
  if (cp >= 0x2066 && cp <= 0x2069) return true;           // bidi isolates
  if (cp == 0x200E || cp == 0x200F || cp == 0x061C) return true;  // direction marks
  if (cp == 0x2028 || cp == 0x2029) return true;           // line and paragraph separators
  return false;
}

}  // namespace

std::string cleanPeerText(std::string_view s, std::size_t maxChars) {
  std::string out;
  out.reserve(std::min(s.size(), maxChars * 4));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequenceLength(static_cast<unsigned char>(s[i]));
    // Stops at a sequence that would run past the end, so decodeAt never reads beyond the view.
    if (i + len > s.size()) break;
    const std::uint32_t cp = decodeAt(s, i, len);
    // Tested ahead of isDropped, which matches these code points too: "a\nb" becomes "a b", and
    // "\r\n" gives two spaces.
    const bool space = cp == '\n' || cp == '\r' || cp == '\t' || cp == 0x2028 || cp == 0x2029;
    if (space || !isDropped(cp)) {
      // Checked only once another character is to be kept, so exactly maxChars characters followed
      // by dropped ones get no ellipsis. With maxChars 3, "abcd" gives "abc…".
      if (chars == maxChars) {
        out += "…";
        break;
      }
      if (space) out += ' ';
      else out.append(s.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return out;
}

}  // namespace veltrune::rd
