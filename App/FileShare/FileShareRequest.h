#pragma once
// Request heads of the file share: finding the end of a head, parsing it, percent-decoding the
// target and confining it to the shared folder. Pure functions, safe on any thread; confine()
// reads the file system (it resolves symbolic links).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrune::fileshare {

inline constexpr std::size_t kHeadLimit = 16384;  // bytes gathered without CR LF CR LF: closed
inline constexpr std::size_t kReadSize = 8192;    // bytes asked for per read of the head

struct RequestHead {
  std::string path;  // target before "?", percent-decoded (or as received when that fails)
  std::string host;  // Host header without its port; empty without one
  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// Offset of the first CR LF CR LF in `buffer` at or after `from` (callers pass the old size
// minus 3 so each byte is looked at about once), or npos.
std::size_t findHeadEnd(std::string_view buffer, std::size_t from = 0);

// The bytes before CR LF CR LF. Nothing when the head is not UTF-8, the request line has fewer
// than two pieces, or the method is not exactly "GET".
std::optional<RequestHead> parseRequest(std::string_view head);

// %XX escapes to bytes ("+" stays "+"). Nothing on a malformed escape or a result that is not UTF-8.
std::optional<std::string> percentDecode(std::string_view text);

bool isUtf8(std::string_view text);

// The listing's back link: none for exactly "/", otherwise the path without trailing "/" cut
// before its last "/" ("/" when that is the first character or there is none).
std::optional<std::string> parentPath(std::string_view requestPath);

// "." and ".." and repeated "/" removed by text from an absolute path. ".." above "/" stays at "/".
std::string standardizePath(std::string_view absolutePath);

// Every symbolic link in an absolute path resolved. Where the path does not exist, the longest
// existing prefix is resolved and the rest appended, so a link that leads outside is found even
// when the item behind it is missing.
std::string resolveLinks(std::string_view absolutePath);

// The file-system path that a request path names, all links resolved, when it lies inside `root`
// (also resolved); nothing when it lies outside or the path holds a NUL byte. Components are
// compared, so a root of "/" serves every absolute path.
std::optional<std::string> confine(std::string_view root, std::string_view requestPath);

// The address other members open for a share at `address`: only an IPv4 or IPv6 address literal
// is accepted, written back in its canonical form, so no host name or URL text can reach it.
std::optional<std::string> fileShareLink(std::string_view address, std::uint16_t port = 30000);

}  // namespace veltrune::fileshare
