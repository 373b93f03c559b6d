/*
 * Turns received bytes into a request, and its target into a path relative to the shared folder,
 * by text alone. The head that findHeadEnd delimits goes to parseRequest, which checks it with
 * isUtf8 and decodes the target with percentDecode. pathBelowRoot then standardises both the root
 * and the joined path before it compares them. Decoding comes before that comparison, so an
 * escaped ".." is treated like a plain one. No function here keeps state between calls.
 */
#include "App/FileShare/FileShareRequest.h"

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <vector>

namespace veltrune::fileshare {

std::size_t findHeadEnd(std::string_view buffer, std::size_t from) {
  if (from > buffer.size()) from = buffer.size();
  return buffer.find("\r\n\r\n", from);
}

// `at` must be below text.size(): the first byte is read without a check.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = s[at];
  if (c < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  std::uint32_t minimum = 0;
  // The lead byte gives the length, its payload bits and the smallest value that needs this
  // length. E4 BD A0 starts with code 4, becomes 0x13D after BD and 0x4F60 after A0.
  if ((c & 0xE0) == 0xC0) {
    length = 2, code = c & 0x1F, minimum = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, code = c & 0x0F, minimum = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, code = c & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads length - 1 further bytes: a sequence cut off by the end
  // of the text counts as malformed.
  if (n - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((s[at + k] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (s[at + k] & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF decodes to 0x2F, below 0x80, and would otherwise be
  // a second spelling of "/".
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool startsWithHostColon(std::string_view line) {
  static constexpr std::string_view kHost = "host:";
  if (line.size() < kHost.size()) return false;
  for (std::size_t i = 0; i < kHost.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHost[i]) return false;
  }
  return true;
}

}  // namespace

// Decodes in one pass, so bytes it produces are not decoded again: "%2541" gives "%41", not "A".
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%41" has size 3 and passes at i = 0, while "%4" has size 2 and
    // fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<RequestHead> parseRequest(std::string_view head) {
  // Checks the head as received. Escapes are decoded later, so the resulting path can still hold
  // other bytes.
  if (!isUtf8(head)) return std::nullopt;
  const std::size_t firstEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, firstEnd);

  std::array<std::string_view, 2> pieces{};
  std::size_t count = 0;
  // Empty pieces between repeated spaces are skipped, and the loop stops after two, so whatever
  // follows the target is not examined. "GET  /a HTTP/1.1" gives "GET" and "/a".
  for (std::size_t pos = 0; pos < requestLine.size() && count < pieces.size();) {
    const std::size_t space = requestLine.find(' ', pos);
    const std::size_t end = space == std::string_view::npos ? requestLine.size() : space;
    if (end > pos) pieces[count++] = requestLine.substr(pos, end - pos);
    pos = end + 1;
  }
  if (count < 2 || pieces[0] != "GET") return std::nullopt;

  RequestHead result;
  if (firstEnd != std::string_view::npos) {
    std::size_t pos = firstEnd + 2;
    while (pos <= head.size()) {
      // The min turns npos into the end of the head, so a last line without CR LF is still read.
      // The first Host line wins, even when its value is empty.
      const std::size_t end = std::min(head.find("\r\n", pos), head.size());
      const std::string_view line = head.substr(pos, end - pos);
      if (startsWithHostColon(line)) {
        std::string_view value = trimBlanks(line.substr(5));
        if (!value.empty() && value.front() != '[') {
          const std::size_t colon = value.rfind(':');
          if (colon != std::string_view::npos) value = value.substr(0, colon);
        }
        result.host = std::string(value);
        break;
      }
      if (end == head.size()) break;
      pos = end + 2;
    }
  }

  // The query is cut before decoding, so an escaped question mark stays in the name: "/a%3Fb?x=1"
  // gives "/a?b".
  const std::string_view target = pieces[1].substr(0, pieces[1].find('?'));
  if (auto decoded = percentDecode(target)) {
    result.path = std::move(*decoded);
  } else {
    result.path = std::string(target);
  }
  return result;
}

std::optional<std::string> parentPath(std::string_view requestPath) {
  if (requestPath == "/") return std::nullopt;
  while (!requestPath.empty() && requestPath.back() == '/') requestPath.remove_suffix(1);
  // After the trim "/a/b/" is "/a/b" and gives "/a". A path of several slashes is trimmed to
  // nothing, finds no slash and gives "/".
  const std::size_t slash = requestPath.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::string("/");
  return std::string(requestPath.substr(0, slash));
}

// Keeps the components as a stack that ".." pops: "/a/./b/../c" ends with a and c, so the result
// is "/a/c". The parts are views into the argument, copied only when the result is built.
std::string standardizePath(std::string_view absolutePath) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= absolutePath.size()) {
    const std::size_t slash = std::min(absolutePath.find('/', pos), absolutePath.size());
    const std::string_view part = absolutePath.substr(pos, slash - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = slash + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    out += '/';
    out.append(part);
  }
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> pathBelowRoot(std::string_view root, std::string_view requestPath) {
  if (root.empty() || root.front() != '/') return std::nullopt;
  // percentDecode can make a NUL from "%00", and a C string would end there, naming another path
  // than the one compared here.
  if (root.find('\0') != std::string_view::npos || requestPath.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string base = standardizePath(root);
  std::string joined = base;
  joined += '/';
  joined.append(requestPath);
  const std::string candidate = standardizePath(joined);
  // The root "/" already ends in the separator, so the test for a "/" after the base below would
  // refuse "/a".
  if (base == "/") return candidate.substr(1);
  if (candidate == base) return std::string();
  // The separator test keeps siblings out. With root "/srv/share", the request "/../share2/x"
  // standardises to "/srv/share2/x": the prefix matches, but the next character is "2".
  if (candidate.size() > base.size() && candidate.compare(0, base.size(), base) == 0 && candidate[base.size()] == '/') {
    return candidate.substr(base.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> fileShareLink(std::string_view address, std::uint16_t port) {
  if (address.empty() || address.size() > 64) return std::nullopt;
  std::string text(address);
  // inet_pton stops at the first NUL, so text after one would go unnoticed.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  std::array<char, INET6_ADDRSTRLEN> canonical{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, canonical.data(), canonical.size());
    return "http://" + std::string(canonical.data()) + ":" + std::to_string(port);
  }
  // Brackets are accepted but removed, because inet_pton takes the bare address; the link adds its
  // own, which keep the address's colons apart from the port's.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    inet_ntop(AF_INET6, &v6, canonical.data(), canonical.size());
    return "http://[" + std::string(canonical.data()) + "]:" + std::to_string(port);
  }
  return std::nullopt;
}

}  // namespace veltrune::fileshare
