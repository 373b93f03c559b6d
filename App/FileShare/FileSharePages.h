#pragma once
// What the file share sends besides a file's own bytes: the folder listing, the error page, the
// texts inside them and the Content-Type table. Pure functions without state; safe on any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrune::fileshare {

// One row of a listing.
struct FileShareEntry {
  std::string name;  // as the file system gives it, not escaped
  bool isDirectory = false;
  std::string url;         // link target: base path, "/", percent-encoded name (no trailing "/")
  std::string sizeText;    // empty for a folder
  std::string modifiedText;
  friend bool operator==(const FileShareEntry&, const FileShareEntry&) = default;
};

// "&", "<", ">", '"' and "'" as entities; nothing else changes.
std::string htmlEscape(std::string_view text);

// "0 B" .. "1023 B", then "%.1f KB", "%.1f MB", "%.1f GB" in steps of 1024; never locale-dependent.
std::string formatSize(std::int64_t bytes);

// "yyyy-MM-dd HH:mm" in the process's time zone.
std::string formatDate(std::chrono::system_clock::time_point when);
// "yyyy-MM-dd HH:mm:ss" in the process's time zone (the listing's footer).
std::string formatTimestamp(std::chrono::system_clock::time_point when);

// Every character outside Unicode letters, marks and numbers becomes %XX per UTF-8 byte
// (upper-case hex). Bytes that are not UTF-8 are encoded one by one.
std::string percentEncodeName(std::string_view name);

// The text that replaces the rows placeholder.
std::string renderRows(const std::vector<FileShareEntry>& entries);
// The same, appended to `out` (a listing is built in one buffer: large pages are costly to copy).
void appendRows(std::string& out, const std::vector<FileShareEntry>& entries);

// The listing page. `path` and `host` are shown escaped; `parent` absent gives no back link.
// `now` is the page's generation time.
std::string renderListing(std::string_view path, std::string_view host,
                          const std::vector<FileShareEntry>& entries,
                          const std::optional<std::string>& parent,
                          std::chrono::system_clock::time_point now);

// The error page for a title and a message (both escaped).
std::string errorPage(std::string_view title, std::string_view message);

// Content-Type from the extension of the last path component, compared after lower-casing.
std::string_view mimeType(std::string_view path);

// The address of the maker's web site behind the footer link (a build setting).
std::string_view makerSiteUrl();

}  // namespace veltrune::fileshare
