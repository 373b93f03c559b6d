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

// Printable ASCII only: nothing to replace.
bool isPlainAscii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) return false;
  }
  return true;
}

// A control character (C0, DEL, C1) at `at` that is `length` bytes long.
bool isControl(std::string_view text, std::size_t at, std::size_t length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (length == 1) return byte < 0x20 || byte == 0x7F;
  return length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

void appendPercent(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

}  // namespace

void appendPageText(std::string& out, std::string_view bytes) {
  if (isPlainAscii(bytes)) return appendEscaped(out, bytes);
  std::size_t plain = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8SequenceLength(bytes, i);
    if (length > 0 && !isControl(bytes, i, length)) {
      i += length;
      continue;
    }
    appendEscaped(out, bytes.substr(plain, i - plain));
    out.append(kReplacement);
    i += std::max<std::size_t>(length, 1);
    plain = i;
  }
  appendEscaped(out, bytes.substr(plain));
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

std::string formatSize(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  double value = 0;
  std::string_view unit;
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
  if (!localtime_r(&seconds, &local)) return {};
  std::array<char, 64> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), pattern, &local);
  return std::string(text.data(), length);
}

bool isAlphanumeric(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::string formatDate(std::chrono::system_clock::time_point when) {
  return formatLocal(when, "%Y-%m-%d %H:%M");
}

void DateTexts::append(std::string& out, std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  const long long minute = seconds >= 0 ? seconds / 60 : (seconds - 59) / 60;
  if (!known_ || minute != minute_) {
    known_ = false;
    std::tm local{};
    const std::time_t start = static_cast<std::time_t>(minute * 60);
    if (!localtime_r(&start, &local)) return;
    if (local.tm_gmtoff % 60 != 0) {  // an old offset with seconds: a minute of ours spans two of its
      out += formatDate(when);
      return;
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
  out.append(text_, length_);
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
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    if (bytes[i] < 0x80) {
      const char c = static_cast<char>(bytes[i]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out += c;
      } else {
        appendPercent(out, bytes[i]);
      }
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && isAlphanumeric(c)) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      // Other characters, and bytes that are not UTF-8 (c < 0), one escape per byte.
      for (int32_t k = start; k < i; ++k) appendPercent(out, bytes[k]);
    }
  }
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

void appendRowOfName(std::string& out, std::string_view linkBase, std::string_view name, bool isDirectory,
                     std::string_view sizeText, std::string_view modifiedText) {
  out.append(kRowStart).append(linkBase) += '/';
  appendPercentEncodedName(out, name);
  out.append(isDirectory ? kFolderAfterLink : kFileAfterLink);
  appendPageText(out, name);
  if (isDirectory) out += '/';
  out.append(kAfterNameTail).append(sizeText).append(kAfterSize).append(modifiedText).append(kRowEnd);
}

std::size_t rowSize(std::size_t linkLength, std::size_t nameLength, bool isDirectory, std::size_t sizeTextLength,
                    std::size_t modifiedTextLength) {
  return kRowStart.size() + linkLength + (isDirectory ? kFolderAfterLink.size() + 1 : kFileAfterLink.size()) +
         nameLength + kAfterNameTail.size() + sizeTextLength + kAfterSize.size() + modifiedTextLength +
         kRowEnd.size();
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
