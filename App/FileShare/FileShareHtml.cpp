#include "App/FileShare/FileShareHtml.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>

#include "App/FileShare/FileShareRequest.h"
#include "App/FileShare/FileShareTemplates.h"

namespace veltrune::fileshare {

void appendEscaped(std::string& out, std::string_view text) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(plain, i - plain));
    out.append(entity);
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

namespace {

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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr char kHex[] = "0123456789ABCDEF";

// The most bytes one byte of a name becomes: in a link (%XX) and as page text ("&quot;").
constexpr std::size_t kLinkGrowth = 3;
constexpr std::size_t kTextGrowth = 6;

// A control character (C0, DEL, C1) at `at` that is `length` bytes long.
bool isControl(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (length == 1) return byte < 0x20 || byte == 0x7F;
  return length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

void appendPercent(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

char* put(char* to, std::string_view text) {
  if (text.empty()) return to;  // an empty view may have no data at all
  std::memcpy(to, text.data(), text.size());
  return to + text.size();
}

char* putPercent(char* to, unsigned char byte) {
  to[0] = '%';
  to[1] = kHex[byte >> 4];
  to[2] = kHex[byte & 0x0F];
  return to + 3;
}

// How page text treats each byte: as it is, as an entity, as U+FFFD (C0 and DEL), or as the
// start of a sequence of several bytes, which is looked at whole.
enum ByteClass : unsigned char { kAsIs, kEntity, kControl, kHigh };
constexpr std::array<unsigned char, 256> kTextClass = [] {
  std::array<unsigned char, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) {
    if (b < 0x20 || b == 0x7F) {
      table[b] = kControl;
    } else if (b >= 0x80) {
      table[b] = kHigh;
    } else if (b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') {
      table[b] = kEntity;
    } else {
      table[b] = kAsIs;
    }
  }
  return table;
}();

std::string_view entityOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return "&#39;";
  }
}

// Page text of `bytes` at `to`, which has room for kTextGrowth bytes per byte; returns its end.
char* putPageText(char* to, std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    switch (kTextClass[s[i]]) {
      case kAsIs: *to++ = static_cast<char>(s[i++]); continue;
      case kEntity: to = put(to, entityOf(static_cast<char>(s[i++]))); continue;
      case kControl: to = put(to, kReplacement); ++i; continue;
      default: break;
    }
    const std::size_t length = utf8SequenceLength(bytes, i);
    if (length == 0 || isControl(bytes, i, length)) {
      to = put(to, kReplacement);
      i += std::max<std::size_t>(length, 1);
      continue;
    }
    std::memcpy(to, s + i, length);
    to += length;
    i += length;
  }
  return to;
}

bool isAlphanumeric(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

constexpr std::array<bool, 128> kAsciiAlphanumeric = [] {
  std::array<bool, 128> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return table;
}();

// `name` percent-encoded at `to`, which has room for kLinkGrowth bytes per byte; returns its end.
char* putPercentEncodedName(char* to, std::string_view name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      if (kAsciiAlphanumeric[bytes[i]]) {
        *to++ = static_cast<char>(bytes[i]);
      } else {
        to = putPercent(to, bytes[i]);
      }
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && isAlphanumeric(c)) {
      std::memcpy(to, bytes + start, static_cast<std::size_t>(i - start));
      to += i - start;
    } else {
      // Other characters, and bytes that are not UTF-8 (c < 0), one escape per byte.
      for (int32_t k = start; k < i; ++k) to = putPercent(to, bytes[k]);
    }
  }
  return to;
}

// Appends what `write(to)` writes, given room for `most` bytes.
template <class Write>
void appendWritten(std::string& out, std::size_t most, Write&& write) {
  const std::size_t at = out.size();
  out.resize(at + most);
  char* end = write(out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void appendPageText(std::string& out, std::string_view bytes) {
  appendWritten(out, kTextGrowth * bytes.size(), [&](char* to) { return putPageText(to, bytes); });
}

std::string pageText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendPageText(out, bytes);
  return out;
}

void appendLinkPath(std::string& out, std::string_view path) {
  std::size_t plain = 0;
  for (std::size_t i = 0; i < path.size();) {
    const auto byte = static_cast<unsigned char>(path[i]);
    const bool breaksLink = byte == '%' || byte == '?' || byte == '#' || byte == '\\' || byte < 0x20 || byte == 0x7F;
    const std::size_t length = breaksLink ? 0 : utf8SequenceLength(path, i);
    if (length > 0) {
      i += length;
      continue;
    }
    appendEscaped(out, path.substr(plain, i - plain));
    appendPercent(out, byte);
    plain = ++i;
  }
  appendEscaped(out, path.substr(plain));
}

std::size_t writeSize(char* to, std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  char* const start = to;
  if (bytes < kKiB) {  // negative values too
    to = std::to_chars(to, start + kSizeTextMax, bytes).ptr;
    return static_cast<std::size_t>(put(to, " B") - start);
  }
  const std::int64_t unit = bytes < kMiB ? kKiB : (bytes < kGiB ? kMiB : kGiB);
  const std::string_view unitName = unit == kKiB ? " KB" : (unit == kMiB ? " MB" : " GB");
  if (bytes < (std::int64_t{1} << 53)) {
    // The quotient is exact as a double here, so this is how printf's %.1f rounds it: to the
    // nearest tenth, a tie to the even digit.
    std::int64_t whole = bytes / unit;
    const std::int64_t tenths = bytes % unit * 10;
    std::int64_t tenth = tenths / unit;
    const std::int64_t left = tenths % unit * 2;
    if (left > unit || (left == unit && tenth % 2 == 1)) ++tenth;
    if (tenth == 10) {
      ++whole;
      tenth = 0;
    }
    to = std::to_chars(to, start + kSizeTextMax, whole).ptr;
    *to++ = '.';
    *to++ = static_cast<char>('0' + tenth);
  } else {
    // to_chars rounds like printf's %.1f and ignores the locale the GUI may have set.
    const double value = static_cast<double>(bytes) / static_cast<double>(unit);
    to = std::to_chars(to, start + kSizeTextMax - unitName.size(), value, std::chars_format::fixed, 1).ptr;
  }
  return static_cast<std::size_t>(put(to, unitName) - start);
}

std::string formatSize(std::int64_t bytes) {
  char text[kSizeTextMax];
  return std::string(text, writeSize(text, bytes));
}

namespace {

std::string formatLocal(std::chrono::system_clock::time_point when, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  std::array<char, 64> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), pattern, &local);
  return std::string(text.data(), length);
}

}  // namespace

std::string formatDate(std::chrono::system_clock::time_point when) {
  return formatLocal(when, "%Y-%m-%d %H:%M");
}

std::string_view DateTexts::text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const long long minute = seconds >= 0 ? seconds / 60 : (seconds - 59) / 60;
  if (!known_ || minute != minute_) {
    known_ = false;
    std::tm local{};
    const std::time_t start = static_cast<std::time_t>(minute * 60);
    if (!localtime_r(&start, &local)) return {};
    if (local.tm_gmtoff % 60 != 0) {  // an old offset with seconds: a minute of ours spans two of its
      odd_ = formatDate(when);
      return odd_;
    }
    const auto two = [](char* at, int value) {
      at[0] = static_cast<char>('0' + value / 10 % 10);
      at[1] = static_cast<char>('0' + value % 10);
    };
    const long long year = 1900LL + local.tm_year;
    if (year < 1000 || year > 9999) {  // rare: the general way
      const std::string text = formatDate(when);
      length_ = std::min(text.size(), sizeof text_);
      std::memcpy(text_, text.data(), length_);
    } else {
      const int y = static_cast<int>(year);
      two(text_, y / 100);
      two(text_ + 2, y % 100);
      text_[4] = '-';
      two(text_ + 5, local.tm_mon + 1);
      text_[7] = '-';
      two(text_ + 8, local.tm_mday);
      text_[10] = ' ';
      two(text_ + 11, local.tm_hour);
      text_[13] = ':';
      two(text_ + 14, local.tm_min);
      length_ = 16;
    }
    minute_ = minute;
    known_ = true;
  }
  return std::string_view(text_, length_);
}

std::string formatTimestamp(std::chrono::system_clock::time_point when) {
  return formatLocal(when, "%Y-%m-%d %H:%M:%S");
}

std::string percentEncodeName(std::string_view name) {
  std::string out;
  appendPercentEncodedName(out, name);
  return out;
}

void appendPercentEncodedName(std::string& out, std::string_view name) {
  appendWritten(out, kLinkGrowth * name.size(), [&](char* to) { return putPercentEncodedName(to, name); });
}

namespace {

constexpr std::string_view kEmptyRows =
    "                    <tr><td colspan=\"3\" class=\"empty-message\">No files found</td></tr>";

// A row is these fixed pieces with the link, the name, the size and the date between them. Each
// line is indented and ended by a line feed; folders differ from files in the link's class, the
// icon (U+1F4C1 or U+1F4C4) and the "/" after the name.
constexpr std::string_view kRowStart =
    "                        <tr>\n"
    "                            <td>\n"
    "                                <a href=\"";
constexpr std::string_view kFolderAfterLink =
    "\" class=\"dir\">\n"
    "                                    <span class=\"file-icon\">\n"
    "                                        \xF0\x9F\x93\x81\n"
    "                                    </span>\n"
    "                                    ";
constexpr std::string_view kFileAfterLink =
    "\" class=\"\">\n"
    "                                    <span class=\"file-icon\">\n"
    "                                        \xF0\x9F\x93\x84\n"
    "                                    </span>\n"
    "                                    ";
constexpr std::string_view kAfterNameTail =
    "\n"
    "                                </a>\n"
    "                            </td>\n"
    "                            <td class=\"size\">";
constexpr std::string_view kAfterSize =
    "</td>\n"
    "                            <td class=\"mtime\">";
constexpr std::string_view kRowEnd =
    "</td>\n"
    "                        </tr>\n";

}  // namespace

std::string_view emptyRows() { return kEmptyRows; }

void appendRow(std::string& out, std::string_view linkBase, std::string_view linkTail, std::string_view name,
               bool isDirectory, std::string_view sizeText, std::string_view modifiedText) {
  // Sized once and filled by copies whose lengths are mostly known when compiled: a listing is
  // mostly rows, and this is where its time goes after the file system's.
  const std::size_t at = out.size();
  out.resize(at + rowSize(linkBase.size() + linkTail.size(), name.size(), isDirectory, sizeText.size(),
                          modifiedText.size()));
  char* to = out.data() + at;
  const auto put = [&to](std::string_view part) {
    if (part.empty()) return;  // an empty view may have no data at all
    std::memcpy(to, part.data(), part.size());
    to += part.size();
  };
  put(kRowStart);
  put(linkBase);
  put(linkTail);
  if (isDirectory) {
    put(kFolderAfterLink);
    put(name);
    *to++ = '/';
  } else {
    put(kFileAfterLink);
    put(name);
  }
  put(kAfterNameTail);
  put(sizeText);
  put(kAfterSize);
  put(modifiedText);
  put(kRowEnd);
}

std::size_t rowSize(std::size_t linkLength, std::size_t nameLength, bool isDirectory, std::size_t sizeTextLength,
                    std::size_t modifiedTextLength) {
  return kRowStart.size() + linkLength + (isDirectory ? kFolderAfterLink.size() + 1 : kFileAfterLink.size()) +
         nameLength + kAfterNameTail.size() + sizeTextLength + kAfterSize.size() + modifiedTextLength +
         kRowEnd.size();
}

namespace {

// The most a row holds after its link's start, for a name of `nameLength` bytes: the name
// percent-encoded, the markup, the name as page text and "/", the size and date texts, the end.
std::size_t restBound(std::size_t nameLength, std::size_t sizeTextLength, std::size_t modifiedTextLength) {
  return (kLinkGrowth + kTextGrowth) * nameLength + std::max(kFolderAfterLink.size(), kFileAfterLink.size()) + 1 +
         kAfterNameTail.size() + sizeTextLength + kAfterSize.size() + modifiedTextLength + kRowEnd.size();
}

// Calls `use` with the rest of a row after its link's start: in a buffer on the stack, which
// holds any row of a name the file system can make; on the heap beyond that.
template <class Use>
void withRowRest(std::string_view name, bool isDirectory, std::string_view sizeText, std::string_view modifiedText,
                 Use&& use) {
  const auto write = [&](char* to) {
    to = putPercentEncodedName(to, name);
    to = put(to, isDirectory ? kFolderAfterLink : kFileAfterLink);
    to = putPageText(to, name);
    if (isDirectory) *to++ = '/';
    to = put(to, kAfterNameTail);
    to = put(to, sizeText);
    to = put(to, kAfterSize);
    to = put(to, modifiedText);
    return put(to, kRowEnd);
  };
  constexpr std::size_t kOnStack = 4096;
  const std::size_t most = restBound(name.size(), sizeText.size(), modifiedText.size());
  if (most <= kOnStack) {
    char buffer[kOnStack];
    const char* end = write(buffer);
    return use(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  }
  std::string buffer(most, '\0');
  const char* end = write(buffer.data());
  use(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
}

}  // namespace

RowWriter::RowWriter(std::string_view linkBase) {
  start_.reserve(kRowStart.size() + linkBase.size() + 1);
  start_.append(kRowStart).append(linkBase) += '/';
}

void RowWriter::append(std::string& out, std::string_view name, bool isDirectory, std::string_view sizeText,
                       std::string_view modifiedText) const {
  withRowRest(name, isDirectory, sizeText, modifiedText,
              [&](std::string_view rest) { out.append(start_).append(rest); });
}

std::size_t RowWriter::size(std::string_view name, bool isDirectory, std::size_t sizeTextLength,
                            std::size_t modifiedTextLength) const {
  // The size and date texts only add their lengths; stand-ins of no length are written.
  std::size_t size = 0;
  withRowRest(name, isDirectory, {}, {},
              [&](std::string_view rest) { size = start_.size() + rest.size(); });
  return size + sizeTextLength + modifiedTextLength;
}

std::string renderRows(const std::vector<FileShareEntry>& entries) {
  if (entries.empty()) return std::string(kEmptyRows);
  std::string out;
  std::string link, name;
  for (const auto& entry : entries) {
    link.clear();
    name.clear();
    appendEscaped(link, entry.url);
    appendPageText(name, entry.name);
    appendRow(out, link, {}, name, entry.isDirectory, entry.sizeText, entry.modifiedText);
  }
  out.pop_back();  // the last line feed: the template puts the rows on lines of their own
  return out;
}

ListingFrame listingFrame(std::string_view path, std::string_view host, const std::optional<std::string>& parent,
                          std::chrono::system_clock::time_point now, std::string_view siteUrl) {
  static constexpr std::string_view kRows = "__ROWS__";
  static constexpr std::array<std::string_view, 6> kPlaceholders = {"__PATH__", "__HOST__", "__NAV__",
                                                                    "__TIME__", "__MAKER__", kRows};
  const std::string time = formatTimestamp(now);
  const auto fill = [&](std::size_t which, std::string& to) {
    switch (which) {
      case 0: appendPageText(to, path); break;
      case 1: appendPageText(to, host); break;
      case 2:
        if (parent) {
          to += "<a href=\"";
          appendLinkPath(to, *parent);
          to += "\" class=\"back-link\">返回上一级</a>";
        } else {
          to += "<span></span>";
        }
        break;
      case 3: to += time; break;
      case 4:
        if (siteUrl.empty()) {
          to += "Quorlane";
        } else {
          to += "<a href=\"";
          appendEscaped(to, siteUrl);
          to += "\" target=\"_blank\" rel=\"noopener\">Quorlane</a>";
        }
        break;
      default: break;
    }
  };
  const std::size_t rows = templates::kListing.find(kRows);
  ListingFrame frame;
  frame.before.reserve(rows + 4 * path.size() + 256);
  templates::expandInto(frame.before, templates::kListing.substr(0, rows), kPlaceholders, fill);
  templates::expandInto(frame.after, templates::kListing.substr(rows + kRows.size()), kPlaceholders, fill);
  return frame;
}

std::string renderListing(std::string_view path, std::string_view host,
                          const std::vector<FileShareEntry>& entries,
                          const std::optional<std::string>& parent,
                          std::chrono::system_clock::time_point now, std::string_view siteUrl) {
  ListingFrame frame = listingFrame(path, host, parent, now, siteUrl);
  frame.before += renderRows(entries);
  frame.before += frame.after;
  return std::move(frame.before);
}

std::string errorPage(std::string_view title, std::string_view message) {
  std::string out;
  out.reserve(templates::kError.size() + 2 * escapedSize(title) + escapedSize(message));
  static constexpr std::array<std::string_view, 2> kPlaceholders = {"__TITLE__", "__MESSAGE__"};
  templates::expandInto(out, templates::kError, kPlaceholders,
                        [&](std::size_t which, std::string& to) { appendPageText(to, which == 0 ? title : message); });
  return out;
}

std::string_view mimeType(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot + 1));
  if (ext.size() > 4) return "application/octet-stream";
  for (char& c : ext) {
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
  for (const auto& row : kTable) {
    if (row.ext == ext) return row.type;
  }
  return "application/octet-stream";
}

}  // namespace veltrune::fileshare
