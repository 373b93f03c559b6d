#include "App/FileShare/FileSharePages.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>
#include <ctime>

#include "App/FileShare/FileShareTemplates.h"

#ifndef VELTRUNE_MAKER_SITE_URL
#define VELTRUNE_MAKER_SITE_URL "https://www.quorlane.com/"
#endif

namespace veltrune::fileshare {

std::string_view makerSiteUrl() { return VELTRUNE_MAKER_SITE_URL; }

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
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
  out.reserve(name.size() * 3);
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
  return out;
}

std::string renderRows(const std::vector<FileShareEntry>& entries) {
  if (entries.empty()) {
    return std::string(20, ' ') + "<tr><td colspan=\"3\" class=\"empty-message\">No files found</td></tr>";
  }
  std::string out;
  out.reserve(entries.size() * 520);
  const auto line = [&out](std::size_t indent, std::string_view a, std::string_view b = {},
                           std::string_view c = {}) {
    out.append(indent, ' ');
    out.append(a);
    out.append(b);
    out.append(c);
    out += '\n';
  };
  for (const auto& entry : entries) {
    line(24, "<tr>");
    line(28, "<td>");
    line(32, "<a href=\"", htmlEscape(entry.url), entry.isDirectory ? "\" class=\"dir\">" : "\" class=\"\">");
    line(36, "<span class=\"file-icon\">");
    line(40, entry.isDirectory ? "\xF0\x9F\x93\x81" : "\xF0\x9F\x93\x84");
    line(36, "</span>");
    line(36, htmlEscape(entry.name), entry.isDirectory ? "/" : "");
    line(32, "</a>");
    line(28, "</td>");
    line(28, "<td class=\"size\">", entry.sizeText, "</td>");
    line(28, "<td class=\"mtime\">", entry.modifiedText, "</td>");
    line(24, "</tr>");
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string renderListing(std::string_view path, std::string_view host,
                          const std::vector<FileShareEntry>& entries,
                          const std::optional<std::string>& parent,
                          std::chrono::system_clock::time_point now) {
  const std::string nav = parent ? "<a href=\"" + htmlEscape(*parent) + "\" class=\"back-link\">返回上一级</a>"
                                 : std::string("<span></span>");
  const std::string escapedPath = htmlEscape(path);
  const std::string escapedHost = htmlEscape(host);
  const std::string rows = renderRows(entries);
  const std::string time = formatTimestamp(now);
  const std::string site = htmlEscape(makerSiteUrl());
  return templates::expand(templates::kListing,
                           std::array<templates::Substitution, 6>{{{"__PATH__", escapedPath},
                                                                   {"__HOST__", escapedHost},
                                                                   {"__NAV__", nav},
                                                                   {"__ROWS__", rows},
                                                                   {"__TIME__", time},
                                                                   {"__SITE__", site}}});
}

std::string errorPage(std::string_view title, std::string_view message) {
  const std::string escapedTitle = htmlEscape(title);
  const std::string escapedMessage = htmlEscape(message);
  return templates::expand(templates::kError,
                           std::array<templates::Substitution, 2>{{{"__TITLE__", escapedTitle},
                                                                   {"__MESSAGE__", escapedMessage}}});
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
