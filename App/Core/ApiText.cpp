/*
 * Trims UTF-8 text by whole code points and renders lists and DNS settings as single strings.
 * trimWhitespace() works inwards from both ends and uses decodeAt() and isWhiteSpace() to decide
 * whether the next code point may go. The describe functions share quoted() for their string
 * items.
 */
#include "App/Core/ApiText.h"

#include <cstdint>

namespace veltrune::api {

namespace {

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at `at`; its length in `length`, 0 when the bytes there are
// not a well-formed sequence.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
  // char may be signed, so bytes are made unsigned before the comparisons and masks.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t count = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    count = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    count = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    count = 4;
    value = lead & 0x07;
  } else {
    length = 0;
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (at + count > text.size()) {
    length = 0;
    return 0;
  }
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      length = 0;
      return 0;
    }
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  length = count;
  return value;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    const char32_t c = decodeAt(text, begin, length);
    // Length 0 has to stop the loop, as begin would otherwise never advance.
    if (length == 0 || !isWhiteSpace(c)) {
      break;
    }
    begin += length;
  }
  std::size_t end = text.size();
  // Stopping at begin lets text made only of white space end as an empty range.
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    std::size_t length = 0;
    const char32_t c = decodeAt(text, start, length);
    // The sequence must reach exactly to end. For "A" followed by a stray 0x80, start lands on "A"
    // with length 1 against 2 bytes, so both stay.
    if (length != end - start || !isWhiteSpace(c)) {
      break;
    }
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string describeList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += quoted(items[i]);
  }
  out += "]";
  return out;
}

std::string describeTeamDns(const std::optional<TeamDNS>& dns) {
  if (!dns) {
    return "nil";
  }
  // Absent suffixes print as nil and an empty list as [], which keeps the two apart.
  return "TeamDNS(server: " + quoted(dns->server) + ", domains: " + describeList(dns->domains) +
         ", suffixes: " + (dns->suffixes ? describeList(*dns->suffixes) : std::string("nil")) +
         ")";
}

}  // namespace veltrune::api
