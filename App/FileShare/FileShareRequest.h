#pragma once
// Request heads of the file share: finding the end of a head, parsing it, percent-decoding the
// target and placing it below the shared folder by text. Pure functions, safe on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrune::fileshare {

inline constexpr std::size_t kHeadLimit = 16384;  // bytes gathered without CR LF CR LF: closed
inline constexpr std::size_t kReadSize = 8192;    // bytes asked for per read of the head

struct RequestHead {
  // Target before "?", percent-decoded (or as received when an escape is malformed). The bytes
  // need not be UTF-8: a name on disk need not be either, and its link must reach it.
  std::string path;
  std::string host;  // Host header without its port; empty without one
  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// Offset of the first CR LF CR LF in `buffer` at or after `from` (callers pass the old size
// minus 3 so each byte is looked at about once), or npos.
std::size_t findHeadEnd(std::string_view buffer, std::size_t from = 0);

// The bytes before CR LF CR LF. Nothing when the head is not UTF-8, the request line has fewer
// than two pieces, or the method is not exactly "GET".
std::optional<RequestHead> parseRequest(std::string_view head);

// %XX escapes to bytes ("+" stays "+"), whatever bytes they make. Nothing on a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);

bool isUtf8(std::string_view text);
// Length of the well-formed UTF-8 sequence that starts at `at` (1 for ASCII), 0 when the byte
// there starts none (overlong forms, surrogates and values past U+10FFFF count as malformed).
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// The listing's back link: none for exactly "/", otherwise the path without trailing "/" cut
// before its last "/" ("/" when that is the first character or there is none).
std::optional<std::string> parentPath(std::string_view requestPath);

// "." and ".." and repeated "/" removed by text from an absolute path. ".." above "/" stays at "/".
std::string standardizePath(std::string_view absolutePath);

// Where a request path lies below `root` (absolute, standardised) by text alone: the path joined
// to the root and standardised, then relative to the root, without "." or ".." components and
// without a leading "/" (empty for the root itself). Nothing when it leaves the root by text, or
// either holds a NUL byte. Components are compared, so a root of "/" holds every absolute path.
// Links are not looked at here; FileShareLocate follows them below the root's descriptor.
std::optional<std::string> pathBelowRoot(std::string_view root, std::string_view requestPath);

// The address other members open for a share at `address`: only an IPv4 or IPv6 address literal
// is accepted, written back in its canonical form, so no host name or URL text can reach it.
std::optional<std::string> fileShareLink(std::string_view address, std::uint16_t port = 30000);

}  // namespace veltrune::fileshare
