/*
 * Builds the listing page, the error page and the small texts inside them by appending to one
 * string. Both pages go through templates::expandInto, which asks a callback for a placeholder's
 * value by index, and the callback escapes paths, names and messages as it appends them. Buffers
 * are reserved beforehand from size helpers that mirror the appending functions, so a changed tag
 * or entity has to be changed in both. A size that is off costs memory or a reallocation, not a
 * wrong page.
 */
#include "App/FileShare/FileSharePages.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <ctime>

#include "App/FileShare/FileShareTemplates.h"

#ifndef VELTRUNE_MAKER_SITE_URL
// A build that defines the macro replaces this address; its definition has to be a quoted literal
// like this one, since makerSiteUrl() makes its view from it.
#define VELTRUNE_MAKER_SITE_URL "https://www.quorlane.com/"
#endif

namespace veltrune::fileshare {

std::string_view makerSiteUrl() { return VELTRUNE_MAKER_SITE_URL; }

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  // Start of the run not yet copied. Ordinary characters are copied a run at a time: for "a<b",
  // the "<" at index 1 flushes "a", appends the entity and moves this to 2, and the append after
  // the loop adds "b".
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      // Continues the for loop, not the switch, so an ordinary character only lengthens the
      // current run.
      default: continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

// Adds each entity's length less the one character it replaces, so "&amp;" counts 4 more and
// "&quot;" 5 more. The cases must match those in appendEscaped.
std::size_t escapedSize(std::string_view text) {
  std::size_t size = text.size();
  for (char c : text) {
    switch (c) {
      case '&': size += 4; break;
      case '<': case '>': size += 3; break;
      case '"': size += 5; break;
      case '\'': size += 4; break;
      default: break;
    }
  }
  return size;
}

}  // namespace

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(escapedSize(text));
  appendEscaped(out, text);
  return out;
}

std::string formatSize(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // Negative values also end here and are printed as plain bytes.
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  double value = 0;
  std::string_view unit;
  // The unit is chosen before rounding: 1536 gives "1.5 KB", and 1048575, one byte short of a
  // megabyte, gives "1024.0 KB".
  if (bytes < kMiB) {
    value = static_cast<double>(bytes) / static_cast<double>(kKiB);
    unit = " KB";
  } else if (bytes < kGiB) {
    value = static_cast<double>(bytes) / static_cast<double>(kMiB);
    unit = " MB";
  } else {
    value = static_cast<double>(bytes) / static_cast<double>(kGiB);
    unit = " GB";
  }
  // to_chars rounds like printf's %.1f and ignores the locale the GUI may have set.
  std::array<char, 64> digits{};
  // The result needs no error check: the largest 64-bit count is 8589934592.0 GB, 12 characters in
  // a buffer of 64.
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                    std::chars_format::fixed, 1);
  std::string out(digits.data(), result.ptr);
  out += unit;
  return out;
}

namespace {

std::string formatLocal(std::chrono::system_clock::time_point when, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills our own tm, where localtime would share one between threads. A time it
  // cannot convert gives an empty text.
  if (!localtime_r(&seconds, &local)) return {};
  std::array<char, 64> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), pattern, &local);
  return std::string(text.data(), length);
}

bool isAlphanumeric(UChar32 c) {
  // The mask has one bit for the character's general category. Marks count too, so a combining
  // accent stays unescaped beside its letter.
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The byte is unsigned so that the shift yields 0 to 15; a negative char would index before the
// table. 0xE2 becomes "%E2".
void appendPercent(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

std::string formatDate(std::chrono::system_clock::time_point when) {
  return formatLocal(when, "%Y-%m-%d %H:%M");
}

std::string formatTimestamp(std::chrono::system_clock::time_point when) {
  return formatLocal(when, "%Y-%m-%d %H:%M:%S");
}

std::string percentEncodeName(std::string_view name) {
  std::string out;
  // The worst case, three characters for each byte.
  out.reserve(name.size() * 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  // ICU indexes with int32_t, so the name's length must fit in one.
  const auto length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    if (bytes[i] < 0x80) {
      const char c = static_cast<char>(bytes[i]);
      // Punctuation is escaped as well, even where a URL would allow it: "a b.txt" becomes
      // "a%20b%2Etxt".
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out += c;
      } else {
        appendPercent(out, bytes[i]);
      }
      ++i;
      continue;
    }
    UChar32 c = 0;
    // Moves i past one character, or past an ill-formed sequence with c set negative. It advances
    // at least one byte, so the loop ends. A letter such as U+00E9 is then copied as its raw
    // bytes, while the dash U+2014 becomes "%E2%80%94".
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && isAlphanumeric(c)) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      // Other characters, and bytes that are not UTF-8 (c < 0), one escape per byte.
      for (int32_t k = start; k < i; ++k) appendPercent(out, bytes[k]);
    }
  }
  return out;
}

namespace {

// Spans the three cells appendRow writes, and has no final line feed, just as appendRows leaves
// the last row.
constexpr std::string_view kEmptyRows =
    "                    <tr><td colspan=\"3\" class=\"empty-message\">No files found</td></tr>";
// Both icons are four bytes long, which kRowOverhead counts on.
constexpr std::string_view kFolderIcon = "\xF0\x9F\x93\x81";
constexpr std::string_view kFileIcon = "\xF0\x9F\x93\x84";

// One row's lines, each indented and ended by a line feed.
void appendRow(std::string& out, const FileShareEntry& entry) {
  const auto indent = [&out](std::size_t n) { out.append(n, ' '); };
  indent(24), out += "<tr>\n";
  indent(28), out += "<td>\n";
  // The link is escaped although its name part is percent-encoded, so that no character of it can
  // end the attribute.
  indent(32), out += "<a href=\"", appendEscaped(out, entry.url);
  out += entry.isDirectory ? "\" class=\"dir\">\n" : "\" class=\"\">\n";
  indent(36), out += "<span class=\"file-icon\">\n";
  indent(40), out += entry.isDirectory ? kFolderIcon : kFileIcon, out += '\n';
  indent(36), out += "</span>\n";
  indent(36), appendEscaped(out, entry.name);
  out += entry.isDirectory ? "/\n" : "\n";
  indent(32), out += "</a>\n";
  indent(28), out += "</td>\n";
  // The size and date texts go in unescaped, so they must hold no markup characters; formatSize
  // and formatDate produce none.
  indent(28), out += "<td class=\"size\">", out += entry.sizeText, out += "</td>\n";
  indent(28), out += "<td class=\"mtime\">", out += entry.modifiedText, out += "</td>\n";
  indent(24), out += "</tr>\n";
}

// Indents and fixed texts of one row, in the order appendRow writes them, as an upper bound. It
// counts the folder forms; a file's row lacks the three letters of "dir" and the slash after the
// name.
constexpr std::size_t kRowOverhead = 24 + 5 + 28 + 5 + 32 + 9 + 15 + 36 + 25 + 40 + 5 + 36 + 8 + 36 + 2 + 32 + 5 +
                                     28 + 6 + 28 + 18 + 6 + 28 + 19 + 6 + 24 + 6;

std::size_t rowsSize(const std::vector<FileShareEntry>& entries) {
  if (entries.empty()) return kEmptyRows.size();
  std::size_t size = 0;
  for (const auto& e : entries) {
    size += kRowOverhead + escapedSize(e.url) + escapedSize(e.name) + e.sizeText.size() + e.modifiedText.size();
  }
  return size;
}

}  // namespace

void appendRows(std::string& out, const std::vector<FileShareEntry>& entries) {
  // Returning here also protects the caller's text: with no row written, the pop_back below would
  // remove the last character already in `out`.
  if (entries.empty()) {
    out.append(kEmptyRows);
    return;
  }
  for (const auto& entry : entries) appendRow(out, entry);
  out.pop_back();  // the last line feed: the template puts the rows on lines of their own
}

std::string renderRows(const std::vector<FileShareEntry>& entries) {
  std::string out;
  out.reserve(rowsSize(entries));
  appendRows(out, entries);
  return out;
}

std::string renderListing(std::string_view path, std::string_view host,
                          const std::vector<FileShareEntry>& entries,
                          const std::optional<std::string>& parent,
                          std::chrono::system_clock::time_point now) {
  const std::string time = formatTimestamp(now);
  std::string out;
  // The 256 leaves room for the time, the site address and the back link's markup.
  out.reserve(templates::kListing.size() + rowsSize(entries) + 4 * escapedSize(path) + escapedSize(host) +
              (parent ? escapedSize(*parent) : 0) + 256);
  // The order is tied to the case numbers below: the callback gets an index into this array, and
  // the last one falls to default.
  static constexpr std::array<std::string_view, 6> kPlaceholders = {"__PATH__", "__HOST__", "__NAV__",
                                                                    "__ROWS__", "__TIME__", "__SITE__"};
  templates::expandInto(out, templates::kListing, kPlaceholders, [&](std::size_t which, std::string& to) {
    switch (which) {
      case 0: appendEscaped(to, path); break;
      case 1: appendEscaped(to, host); break;
      case 2:
        if (parent) {
          to += "<a href=\"";
          appendEscaped(to, *parent);
          to += "\" class=\"back-link\">返回上一级</a>";
        } else {
          to += "<span></span>";
        }
        break;
      // Rows are appended straight to the target, so a large listing needs no second string.
      case 3: appendRows(to, entries); break;
      case 4: to += time; break;
      default: appendEscaped(to, makerSiteUrl()); break;
    }
  });
  return out;
}

std::string errorPage(std::string_view title, std::string_view message) {
  std::string out;
  out.reserve(templates::kError.size() + 2 * escapedSize(title) + escapedSize(message));
  static constexpr std::array<std::string_view, 2> kPlaceholders = {"__TITLE__", "__MESSAGE__"};
  templates::expandInto(out, templates::kError, kPlaceholders,
                        [&](std::size_t which, std::string& to) { appendEscaped(to, which == 0 ? title : message); });
  return out;
}

std::string_view mimeType(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Only the last component is searched, so the dot in "a.b/readme" is not taken for an extension.
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot + 1));
  // The longest extensions in the table have four letters; a longer entry would never match unless
  // this limit is raised with it.
  if (ext.size() > 4) return "application/octet-stream";
  for (char& c : ext) {
    // Lower-cases ASCII only, independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTable[] = {
      {"txt", "text/plain; charset=utf-8"},        {"log", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},         {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},        {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},    {"json", "application/json; charset=utf-8"},
      {"xml", "application/xml; charset=utf-8"},   {"csv", "text/csv; charset=utf-8"},
      {"png", "image/png"},                        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                      {"gif", "image/gif"},
      {"webp", "image/webp"},                      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},                     {"pdf", "application/pdf"},
      {"zip", "application/zip"},                  {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
  };
  // "a.tar.gz" is looked up as "gz" and "name." as an empty extension; neither is listed, so both
  // get the general type. The views returned refer to literals and outlive `path`.
  for (const auto& row : kTable) {
    if (row.ext == ext) return row.type;
  }
  return "application/octet-stream";
}

}  // namespace veltrune::fileshare
