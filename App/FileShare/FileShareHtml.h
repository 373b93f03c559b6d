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
void appendEscaped(std::string& out, std::string_view text);

// Text for a page: bytes that are not UTF-8 become U+FFFD (one per byte that starts no valid
// sequence), so the page is valid UTF-8 whatever the names on disk are, and so does each control
// character (C0, DEL, C1: a tab or a line feed in a name too), so none reaches the page raw; then
// escaped.
std::string pageText(std::string_view bytes);
void appendPageText(std::string& out, std::string_view bytes);

// A request path as a link target that brings a browser back to the same bytes: "%", "?", "#",
// "\\", control bytes and bytes that are not UTF-8 as %XX; everything else as it is; then escaped.
void appendLinkPath(std::string& out, std::string_view path);

// "0 B" .. "1023 B", then "%.1f KB", "%.1f MB", "%.1f GB" in steps of 1024; never locale-dependent.
std::string formatSize(std::int64_t bytes);
// The same written to `to`, which holds at least kSizeTextMax bytes; returns its length.
inline constexpr std::size_t kSizeTextMax = 32;
std::size_t writeSize(char* to, std::int64_t bytes);

// "yyyy-MM-dd HH:mm" in the process's time zone.
std::string formatDate(std::chrono::system_clock::time_point when);

// formatDate() for many times in a row, as a listing has them: the zone is asked once per
// distinct minute, the text is written without strftime. Not thread-safe; one per listing.
class DateTexts {
 public:
  void append(std::string& out, std::chrono::system_clock::time_point when) { out.append(text(when)); }
  // Valid until the next call.
  std::string_view text(std::chrono::system_clock::time_point when);

 private:
  long long minute_ = 0;
  bool known_ = false;
  char text_[32] = {};
  std::size_t length_ = 0;
  std::string odd_;  // a text that is not kept for its minute
};
// "yyyy-MM-dd HH:mm:ss" in the process's time zone (the listing's footer).
std::string formatTimestamp(std::chrono::system_clock::time_point when);

// Every character outside Unicode letters, marks and numbers becomes %XX per UTF-8 byte
// (upper-case hex). Bytes that are not UTF-8 are encoded one by one.
std::string percentEncodeName(std::string_view name);
void appendPercentEncodedName(std::string& out, std::string_view name);

// The text that replaces the rows placeholder.
std::string renderRows(const std::vector<FileShareEntry>& entries);

// The rows placeholder's text when there are no rows (one line, no line feed).
std::string_view emptyRows();

// One row, line feed included, from parts that are already escaped: the link target is
// `linkBase` followed by `linkTail`, the name is shown as `name` (plus "/" for a folder).
// rowSize() gives its exact length without making it.
void appendRow(std::string& out, std::string_view linkBase, std::string_view linkTail, std::string_view name,
               bool isDirectory, std::string_view sizeText, std::string_view modifiedText);
std::size_t rowSize(std::size_t linkLength, std::size_t nameLength, bool isDirectory, std::size_t sizeTextLength,
                    std::size_t modifiedTextLength);

// A listing's rows from names as on disk: each row's link is the folder's link (`linkBase`, made
// with appendLinkPath), "/" and the name percent-encoded; the name is shown as page text. The
// markup before the name is made once per listing; the rest of a row is written in one piece.
class RowWriter {
 public:
  RowWriter() : RowWriter(std::string_view{}) {}
  explicit RowWriter(std::string_view linkBase);

  // One row, line feed included.
  void append(std::string& out, std::string_view name, bool isDirectory, std::string_view sizeText,
              std::string_view modifiedText) const;
  // Its exact length.
  std::size_t size(std::string_view name, bool isDirectory, std::size_t sizeTextLength,
                   std::size_t modifiedTextLength) const;
  std::size_t heldBytes() const { return start_.capacity(); }

 private:
  std::string start_;  // the row's start, the folder's link and "/"
};

// The listing page around its rows: `before` ends where the rows start, `after` begins where
// they end. `path` and `host` are shown as page text; `parent` absent gives no back link; `now`
// is the page's generation time; `siteUrl` is the maker's web site behind the footer's name
// (empty: the name without a link).
struct ListingFrame {
  std::string before;
  std::string after;
};
ListingFrame listingFrame(std::string_view path, std::string_view host, const std::optional<std::string>& parent,
                          std::chrono::system_clock::time_point now, std::string_view siteUrl);

// The whole listing page.
std::string renderListing(std::string_view path, std::string_view host,
                          const std::vector<FileShareEntry>& entries,
                          const std::optional<std::string>& parent,
                          std::chrono::system_clock::time_point now, std::string_view siteUrl = {});

// The error page for a title and a message (both shown as page text).
std::string errorPage(std::string_view title, std::string_view message);

// Content-Type from the extension of the last path component, compared after lower-casing.
std::string_view mimeType(std::string_view path);

}  // namespace veltrune::fileshare
