// Request heads from the network: parsing must not crash, what a path finds must lie inside the
// shared folder (links followed), and names must survive link encoding and page escaping.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "App/FileShare/FileShareLocate.h"
#include "App/FileShare/FileShareHtml.h"
#include "App/FileShare/FileShareRequest.h"
#include "App/FileShare/FileShareRequestHandler.h"

namespace {

using namespace veltrune::fileshare;

// A small share with links that lead inside and outside, made once per process.
const std::string& shareRoot() {
  // The initializer runs once, on the first call; later calls return the same canonical path.
  static const std::string root = [] {
    std::string base = (std::filesystem::temp_directory_path() / "fuzz-fileshare-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so base holds the real directory name from here on.
    if (!mkdtemp(base.data())) std::abort();
    const std::filesystem::path top(base);
    std::filesystem::create_directories(top / "share" / "sub" / "deeper");
    // A relative link resolves from its own directory: "up" leads to the share's parent, outside
    // it, while "in" stays inside.
    std::filesystem::create_symlink("..", top / "share" / "up");
    std::filesystem::create_symlink("sub", top / "share" / "in");
    std::filesystem::create_symlink("/", top / "share" / "slash");
    // From share/sub, three steps up pass share and top and end in the temporary directory.
    std::filesystem::create_symlink("../../..", top / "share" / "sub" / "far");
    // Points at itself, so following it can never reach a file.
    std::filesystem::create_symlink("loop", top / "share" / "loop");
    // The exit handler can't capture, so the path is kept in a static, built before the handler is
    // registered and therefore destroyed after it runs.
    static std::string made = base;
    std::atexit([] {
      std::error_code ignored;
      // remove_all deletes links without following them, so "slash" costs only the link.
      std::filesystem::remove_all(made, ignored);
    });
    // Canonical because the descriptor paths compared with it below have their links resolved.
    return std::filesystem::canonical(top / "share").string();
  }();
  return root;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = findHeadEnd(input);
  // Without a head end the whole input is parsed, so unfinished heads reach the parser too.
  const auto request = parseRequest(end == std::string_view::npos ? input : input.substr(0, end));
  if (request) {
    const std::string& root = shareRoot();
    const auto relative = pathBelowRoot(root, request->path);
    if (relative) {
      check(request->path.find('\0') == std::string::npos);
      // The added slashes let one search catch a component at either end: "a/.." becomes "/a/../",
      // while "a..b" passes.
      check(relative->empty() || (relative->front() != '/' && ("/" + *relative + "/").find("/../") == std::string::npos &&
                                  ("/" + *relative + "/").find("/./") == std::string::npos));
      // Whatever the links say, what is found lies inside the share.
      const Located found = locate(root, *relative);
      if (found.where == Where::inside) {
        char real[4096];
        const std::string self = "/proc/self/fd/" + std::to_string(found.item.get());
        const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
        check(n > 0);
        // readlink writes no terminating null, so n bounds the text.
        const std::string_view path(real, static_cast<std::size_t>(n));
        // The slash after the root matters: "/tmp/x/share2" begins with "/tmp/x/share" but lies
        // outside it.
        check(path == root || (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/'));
      }
    }
    (void)parentPath(request->path);
    // The whole answer on the small share: a listing, a link's target or an error page.
    static const FileShareRequestHandler handler(shareRoot(), nullptr);
    const Reply reply = handler.answer(*request);
    // rfind from position 0 tests only the prefix.
    check(reply.head.rfind(reply.status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 500 Internal Server Error\r\n", 0) == 0);
    const std::uint64_t length = reply.file ? reply.fileLength : reply.listing ? reply.listing->length() : reply.body.size();
    check(reply.head.find("Content-Length: " + std::to_string(length) + "\r\n") != std::string::npos);
  }

  if (isUtf8(input)) {
    const std::string encoded = percentEncodeName(input);
    check(percentDecode(encoded) == std::string(input));
    check(encoded.find_first_of("<>\"'& /?#") == std::string::npos);
  }
  const std::string escaped = htmlEscape(input);
  check(escaped.find_first_of("<>\"'") == std::string::npos);
  const std::string rows = renderRows({FileShareEntry{std::string(input), size % 2 == 0, std::string(input), "", ""}});
  // If "file-icon" is missing, the inner npos makes the outer search fail as well.
  check(rows.find('<', rows.find("file-icon")) != std::string::npos);
  (void)mimeType(input);
  return 0;
}
