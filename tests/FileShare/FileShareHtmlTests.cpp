// The listing and error pages, their texts and the Content-Type table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "App/FileShare/FileShareHtml.h"
#include "App/FileShare/FileShareRequest.h"
#include "ZoneGuard.h"

namespace veltrune::fileshare {
namespace {

using std::chrono::system_clock;

// Takes whole seconds since the Unix epoch, so an instant is fixed whatever the zone; only the
// formatting functions bring the zone in.
system_clock::time_point at(std::time_t seconds) { return system_clock::from_time_t(seconds); }

// The unit follows the byte count, not the rounded text: 1048575 is 1023.999 KB and prints as
// 1024.0 KB rather than 1.0 MB. Counts below 1024, negative ones included, are plain bytes without
// a decimal. GB is the last unit, so larger sizes just grow the number.
TEST(FileShareHtml, SizesStepBy1024WithOneDecimal) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1075, "1.0 KB"},  // 1.0498 rounds down
      {1127, "1.1 KB"},  // 1.1006
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1024.0 GB"},
      {INT64_MAX, "8589934592.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatSize(bytes), text) << bytes;
}

// Sizes are written without printf; the tenth is rounded as %.1f rounds the quotient, ties to the
// even digit included (1.25 KB is 1.2, 1.75 KB is 1.8), in every unit and past 2^53 bytes.
TEST(FileShareHtml, SizesRoundAsPrintfDoes) {
  // The reference to compare with. Dividing by a power of two only changes the exponent of a
  // double, so the quotient is exact and the rounding happens in %.1f; the conversion to double
  // can itself round only past 2^53.
  const auto printed = [](std::int64_t bytes) {
    constexpr std::int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    // Chosen from the bytes before any rounding, as formatSize does. There is no case for plain
    // bytes, so callers must pass at least 1024.
    const std::int64_t unit = bytes < kMiB ? kKiB : (bytes < kGiB ? kMiB : kGiB);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(unit),
                  unit == kKiB ? "KB" : (unit == kMiB ? "MB" : "GB"));
    return std::string(text);
  };
  std::vector<std::int64_t> sizes;
  for (const std::int64_t unit : {std::int64_t{1} << 10, std::int64_t{1} << 20, std::int64_t{1} << 30}) {
    for (const std::int64_t whole : {std::int64_t{1}, std::int64_t{2}, std::int64_t{999}, std::int64_t{1023}}) {
      // A twentieth of a unit is 0.05, so odd steps lie at the border between two tenths. Only
      // steps 5 and 15 (.25 and .75) are exact ties; the others fall between two byte counts. For
      // 1 KB and step 1 the three sizes are 1074, 1075 and 1076, or 1.0488, 1.0498 and 1.0508, and
      // only the last prints 1.1.
      for (std::int64_t twentieth = 0; twentieth < 20; ++twentieth) {  // every tie and its neighbours
        // Multiplying before dividing keeps the step close to the border: 19 * 1024 / 20 is 972,
        // while 1024 / 20 * 19 would give 969 and miss it.
        const std::int64_t at = whole * unit + twentieth * unit / 20;
        // The neighbour below a whole unit also crosses into the smaller one: 1048575 is checked
        // as KB. 1023 gets in this way too and is skipped in the final loop.
        sizes.insert(sizes.end(), {at - 1, at, at + 1});
      }
    }
  }
  // The seed must not be zero, because xorshift would then yield zero forever.
  std::uint64_t state = 88172645463325252ull;  // xorshift: the same values in every run
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    // The shift is 1 to 40. At least one bit is always dropped, so the sign bit is clear and the
    // cast never gives a negative size; the varying shift spreads the values from below 2^24 up to
    // nearly 2^63.
    sizes.push_back(static_cast<std::int64_t>(state >> (1 + state % 40)));
  }
  // Doubles hold every integer up to 2^53; 2^53 + 1 is the first that the reference has to round
  // on conversion, and INT64_MAX becomes 2^63 there.
  sizes.insert(sizes.end(), {(std::int64_t{1} << 53) - 1, std::int64_t{1} << 53, (std::int64_t{1} << 53) + 1,
                             (std::int64_t{1} << 62) + 12345, INT64_MAX});
  for (const std::int64_t bytes : sizes) {
    // The reference knows no plain bytes; the table in the test above covers them.
    if (bytes < 1024) continue;
    EXPECT_EQ(formatSize(bytes), printed(bytes)) << bytes;
  }
}

// Each block has a guard of its own, so the first zone's guard is gone before the second one sets
// its zone. The same instants are used in both, which shows that only the zone changes the text.
TEST(FileShareHtml, DatesInTheProcessZone) {
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(formatDate(at(1714554420)), "2024-05-01 09:07");  // 09:07:00 UTC
    EXPECT_EQ(formatDate(at(1714554479)), "2024-05-01 09:07");  // seconds are not shown
    EXPECT_EQ(formatTimestamp(at(1714554479)), "2024-05-01 09:07:59");
    EXPECT_EQ(formatDate(at(0)), "1970-01-01 00:00");
    // The last second of 2024: dropping the seconds keeps it in the old year, where rounding to
    // the minute would show 2025-01-01 00:00.
    EXPECT_EQ(formatDate(at(1735689599)), "2024-12-31 23:59");
  }
  {
    // POSIX zone strings count hours west of UTC as positive, so -8 means eight hours ahead.
    ZoneGuard zone("CST-8");  // UTC+8
    EXPECT_EQ(formatDate(at(1714554420)), "2024-05-01 17:07");
    EXPECT_EQ(formatDate(at(1735689599)), "2025-01-01 07:59");
  }
}

// Text that already looks like an entity is escaped again, so a string must pass through
// htmlEscape exactly once. Percent signs, slashes and backslashes stay, as they have no meaning in
// HTML text.
TEST(FileShareHtml, EscapingCoversFiveCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>.txt", "a&amp;b&lt;c&gt;.txt"},
      {"\"q\" 'a'", "&quot;q&quot; &#39;a&#39;"},
      {"&amp;", "&amp;amp;"},
      {"报告 %20/\\", "报告 %20/\\"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(htmlEscape(in), out) << in;
}

// The input is a single name, not a path, so a slash in it is encoded as well. Whether a character
// stays depends on its Unicode category, and one that doesn't stay is written as one %XX for each
// of its UTF-8 bytes, four for the emoji. The percent sign is encoded too, so a name like %zz
// comes back unchanged after decoding.
TEST(FileShareHtml, LinksEncodeAllButLettersMarksAndNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain123", "plain123"},
      {"a b.txt", "a%20b%2Etxt"},
      {"a&b<c>.txt", "a%26b%3Cc%3E%2Etxt"},
      {"报告.pdf", "报告%2Epdf"},           // Chinese letters stay, the full stop does not
      {"e\xCC\x81t\xC3\xA9", "e\xCC\x81t\xC3\xA9"},  // a combining mark (M) stays
      {"\xD9\xA3", "\xD9\xA3"},            // Arabic-Indic digit three (N)
      {"-_.~!*'()", "%2D%5F%2E%7E%21%2A%27%28%29"},
      {"%zz", "%25zz"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},  // an emoji is a symbol
      {"\xFF\xFE", "%FF%FE"},                  // not UTF-8: byte by byte
      {std::string("\x01\x7F", 2), "%01%7F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percentEncodeName(in), out) << in;
}

// The text after the last dot must match a whole table entry, in either case: x.txtx is not txt,
// and archive.tar.gz is looked up as gz, which has no entry. A name that is only an extension,
// such as .txt, still counts. All else falls back to application/octet-stream.
TEST(FileShareHtml, MimeTypesByLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/readme.txt", "text/plain; charset=utf-8"},
      {"x.log", "text/plain; charset=utf-8"},
      {"x.md", "text/plain; charset=utf-8"},
      {"x.htm", "text/html; charset=utf-8"},
      {"x.HTML", "text/html; charset=utf-8"},
      {"x.css", "text/css; charset=utf-8"},
      {"x.js", "text/javascript; charset=utf-8"},
      {"x.json", "application/json; charset=utf-8"},
      {"x.xml", "application/xml; charset=utf-8"},
      {"x.csv", "text/csv; charset=utf-8"},
      {"x.png", "image/png"},
      {"x.jpg", "image/jpeg"},
      {"x.JPeG", "image/jpeg"},
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"x.svg", "image/svg+xml"},
      {"x.ico", "image/x-icon"},
      {"report.PDF", "application/pdf"},
      {"x.Pdf", "application/pdf"},
      {"x.zip", "application/zip"},
      {"x.mp4", "video/mp4"},
      {"x.mp3", "audio/mpeg"},
      {"archive.tar.gz", "application/octet-stream"},
      {"Makefile", "application/octet-stream"},
      {"/dir.txt/file", "application/octet-stream"},  // only the last component counts
      {"trailing.", "application/octet-stream"},
      {".txt", "text/plain; charset=utf-8"},
      {"x.txtx", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mimeType(path), type) << path;
}

// The cell spans the table's three columns. Like the rows below, the text ends without a newline;
// the page around it supplies that.
TEST(FileShareHtml, NoRowsIsOneLine) {
  EXPECT_EQ(renderRows({}),
            "                    <tr><td colspan=\"3\" class=\"empty-message\">No files found</td></tr>");
}

// The name arrives raw and is escaped here, while the link arrives already encoded and goes in as
// it is. A directory gets the class dir, its own icon and a slash after the shown name, but not in
// the link; its size cell stays empty because the entry's size text is empty.
TEST(FileShareHtml, RowsByteForByte) {
  const std::vector<FileShareEntry> entries = {
      {"docs", true, "/docs", "", "2024-05-01 09:07"},
      {"a&b<c>.txt", false, "/a%26b%3Cc%3E.txt", "1.5 KB", "2024-05-02 10:00"},
  };
  const std::string expected =
      "                        <tr>\n"
      "                            <td>\n"
      "                                <a href=\"/docs\" class=\"dir\">\n"
      "                                    <span class=\"file-icon\">\n"
      "                                        \xF0\x9F\x93\x81\n"
      "                                    </span>\n"
      "                                    docs/\n"
      "                                </a>\n"
      "                            </td>\n"
      "                            <td class=\"size\"></td>\n"
      "                            <td class=\"mtime\">2024-05-01 09:07</td>\n"
      "                        </tr>\n"
      "                        <tr>\n"
      "                            <td>\n"
      "                                <a href=\"/a%26b%3Cc%3E.txt\" class=\"\">\n"
      "                                    <span class=\"file-icon\">\n"
      "                                        \xF0\x9F\x93\x84\n"
      "                                    </span>\n"
      "                                    a&amp;b&lt;c&gt;.txt\n"
      "                                </a>\n"
      "                            </td>\n"
      "                            <td class=\"size\">1.5 KB</td>\n"
      "                            <td class=\"mtime\">2024-05-02 10:00</td>\n"
      "                        </tr>";
  EXPECT_EQ(renderRows(entries), expected);
}

TEST(FileShareHtml, ListingFillsEveryPlaceholderOnce) {
  // Fixes the zone for the footer, whose time is formatted in the process zone.
  ZoneGuard zone("UTC0");
  // Both the name and the path below contain placeholder texts, which would be replaced if the
  // filled-in values were scanned again.
  const std::vector<FileShareEntry> entries = {{"__ROWS__ __TIME__", false, "/x", "1 B", "d"}};
  const std::string page =
      renderListing("/__HOST__<p>", "10.7.0.5", entries, std::string("/"), at(1714554479), "https://www.veltrune.test/?a&b");
  // rfind with position 0 can match only at the very start, so this also proves that nothing
  // precedes the doctype.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html>\n<head>\n    <title>Index of /__HOST__&lt;p&gt;</title>", 0), 0u);
  EXPECT_NE(page.find("<h1>Index of /__HOST__&lt;p&gt;</h1>"), std::string::npos);
  // Built as two slashes, the host and then the path, which brings its own leading slash.
  EXPECT_NE(page.find("<div class=\"breadcrumb\">//10.7.0.5/__HOST__&lt;p&gt;</div>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"nav-actions\"><a href=\"/\" class=\"back-link\">返回上一级</a></div>"),
            std::string::npos);
  // A name holding placeholder texts is shown as it is, not expanded again.
  EXPECT_NE(page.find("\n                                    __ROWS__ __TIME__\n"), std::string::npos);
  EXPECT_NE(page.find("<th>名称</th>"), std::string::npos);
  EXPECT_NE(page.find("<th style=\"text-align: right\">大小</th>"), std::string::npos);
  EXPECT_NE(page.find("<th>修改日期</th>"), std::string::npos);
  EXPECT_NE(page.find("<tbody>\n                        <tr>\n"), std::string::npos);
  EXPECT_NE(page.find("                        </tr>\n            </tbody>"), std::string::npos);
  // The address is escaped for the attribute, so its & appears as &amp;.
  EXPECT_NE(page.find("<footer>Served by <a href=\"https://www.veltrune.test/?a&amp;b\" target=\"_blank\" "
                      "rel=\"noopener\">Quorlane</a> • 2024-05-01 09:07:59</footer>"),
            std::string::npos);
  // These three occur in none of the inputs, so finding one would mean a placeholder left
  // unfilled. __HOST__, __ROWS__ and __TIME__ can't be checked this way, as the path and the name
  // put them on the page.
  EXPECT_EQ(page.find("__PATH__"), std::string::npos);
  EXPECT_EQ(page.find("__NAV__"), std::string::npos);
  EXPECT_EQ(page.find("__MAKER__"), std::string::npos);
}

TEST(FileShareHtml, RootListingHasNoBackLink) {
  const std::string page = renderListing("/", "", {}, std::nullopt, system_clock::now());
  // Without a configured web site the maker's name is shown without a link.
  EXPECT_NE(page.find("<footer>Served by Quorlane • "), std::string::npos);
  // Without a parent link an empty span takes its place inside the same div.
  EXPECT_NE(page.find("<div class=\"nav-actions\"><span></span></div>"), std::string::npos);
  EXPECT_EQ(page.find("返回上一级"), std::string::npos);
  // Two slashes, an empty host and the root path / make three.
  EXPECT_NE(page.find("<div class=\"breadcrumb\">///</div>"), std::string::npos);
  EXPECT_NE(page.find("No files found"), std::string::npos);
}

TEST(FileShareHtml, TextAndLinksOfNamesThatAreNotUtf8) {
  // Page text: each byte that starts no UTF-8 sequence is one U+FFFD, and so is each control
  // character; then escaped.
  const std::pair<std::string, std::string> texts[] = {
      {"a\x01" "b.txt", "a\xEF\xBF\xBD" "b.txt"},
      {std::string("\0\t\n\r\x1B\x7F", 6), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xC2\x85y\xC2\x9F", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},  // C1 controls, encoded
      {"\xC2\xA0\xC2\xA9 ~", "\xC2\xA0\xC2\xA9 ~"},              // no-break space, ©: shown
      {"<\x01>", "&lt;\xEF\xBF\xBD&gt;"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      {"\xC3\xA9\xC3", "\xC3\xA9\xEF\xBF\xBD"},            // a cut sequence at the end
      {"\xE6\x8A<", "\xEF\xBF\xBD\xEF\xBF\xBD&lt;"},       // a cut sequence before ASCII
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"报告 & co", "报告 &amp; co"},
  };
  for (const auto& [in, out] : texts) EXPECT_EQ(pageText(in), out) << in;

  // Links: what a browser would not send back as it is becomes %XX; the rest stays.
  const std::pair<std::string, std::string> links[] = {
      {"/docs/sub", "/docs/sub"},
      {"/报告/a b", "/报告/a b"},
      {"/bad\xFF/x", "/bad%FF/x"},
      {"/100%/a?b#c\\d", "/100%25/a%3Fb%23c%5Cd"},
      {"/a\"b&", "/a&quot;b&amp;"},
      {std::string("/\x01\x7F", 3), "/%01%7F"},
  };
  for (const auto& [in, out] : links) {
    std::string link;
    // Appends to the string it is given, so each case starts from an empty one. The input is a
    // whole path: slashes stay, and so do spaces and dots, which percentEncodeName would encode.
    // Quotes and ampersands become entities, since the result goes into an href attribute.
    appendLinkPath(link, in);
    EXPECT_EQ(link, out) << in;
  }

  // A listing of such a folder is valid UTF-8 throughout, and its links keep the bytes.
  const std::vector<FileShareEntry> entries = {{"bad\xFF.txt", false, "/d%FE/bad%FF%2Etxt", "1 B", "d"}};
  const std::string page = renderListing("/d\xFE/", "h", entries, std::string("/"), system_clock::now());
  // Checks the whole page at once: a single raw FE or FF byte from the path or the name, in text
  // or link, would fail it.
  EXPECT_TRUE(isUtf8(page));
  EXPECT_NE(page.find("<title>Index of /d\xEF\xBF\xBD/</title>"), std::string::npos);
  EXPECT_TRUE(isUtf8(errorPage("找不到文件", "/d\xFE 不存在")));

  // A control byte in a name never reaches the page raw, in its row or in the page's title.
  const std::vector<FileShareEntry> control = {{"a\x01" "b", false, "/c%01/a%01b", "1 B", "d"}};
  const std::string controlPage = renderListing("/c\x01/", "h", control, std::string("/"), system_clock::now());
  // Covers every place that shows the path or the name, not just the two looked up below.
  EXPECT_EQ(controlPage.find('\x01'), std::string::npos);
  // The newline after the b ties this match to the name's own line in the row.
  EXPECT_NE(controlPage.find("a\xEF\xBF\xBD" "b\n"), std::string::npos);
  EXPECT_NE(controlPage.find("<title>Index of /c\xEF\xBF\xBD/</title>"), std::string::npos);
}

// The title appears twice, in the head and in the heading. The message is escaped and not scanned
// again, so a __TITLE__ inside it stays as text.
TEST(FileShareHtml, ErrorPageByteForByte) {
  const std::string expected =
      "<!DOCTYPE html>\n<html>\n<head>\n    <title>Error - 找不到文件</title>\n    <style>\n"
      "        body {\n            font-family: Arial, sans-serif;\n            margin: 20px;\n        }\n"
      "        .error-container {\n            border: 1px solid #ffcccc;\n"
      "            background-color: #fff0f0;\n            padding: 20px;\n"
      "            border-radius: 5px;\n            max-width: 600px;\n            margin: 0 auto;\n        }\n"
      "        .error-title {\n            color: #d9534f;\n        }\n    </style>\n</head>\n<body>\n"
      "    <div class=\"error-container\">\n        <h2 class=\"error-title\">找不到文件</h2>\n"
      "        <p>/&lt;b&gt;__TITLE__ 不存在</p>\n    </div>\n</body>\n</html>\n";
  EXPECT_EQ(errorPage("找不到文件", "/<b>__TITLE__ 不存在"), expected);
}

}  // namespace
}  // namespace veltrune::fileshare
