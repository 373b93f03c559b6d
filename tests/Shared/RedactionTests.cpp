#include <gtest/gtest.h>

#include <string>

#include "Shared/RedactionCheck.h"
#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {
namespace {

struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class RedactTable : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactTable, masksWhatItMust) { EXPECT_EQ(redact(GetParam().input), GetParam().expected); }

const std::string kMasked = "***.***.***.***";

INSTANTIATE_TEST_SUITE_P(
    Urls, RedactTable,
    ::testing::Values(
        RedactCase{"hostAndPath", "GET https://h/x failed", "GET https://***/x failed"},
        RedactCase{"portMaskedPathKept", "GET https://api.example.org:8443/v1/x?y=1 ok",
                   "GET https://***/v1/x?y=1 ok"},
        RedactCase{"stopsAtQuote", R"(url="http://host"tail)", R"(url="http://***"tail)"},
        RedactCase{"userInfoMasked", "ssh://root:pw@host:22", "ssh://***"},
        RedactCase{"addressInHostThenInPath", "https://8.8.8.8/a/1.1.1.1/b",
                   "https://***/a/" + kMasked + "/b"},
        RedactCase{"twoUrls", "a://x b+c.d-e://y/z", "a://*** b+c.d-e://***/z"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    OwnDomains, RedactTable,
    ::testing::Values(
        RedactCase{"withPort", "relay.quorlane.com:443 refused", "*** refused"},
        RedactCase{"capitals", "API.QUORLANE.CN down", "*** down"},
        RedactCase{"bareNet", "see quorlane.net", "see ***"},
        RedactCase{"otherTopLevelKept", "quorlane.org", "quorlane.org"},
        RedactCase{"insideUrlHostAlreadyMasked", "https://a.quorlane.com/p", "https://***/p"},
        // The first mask opens a word boundary before the second domain.
        RedactCase{"domainRightAfterAnother", "root.QUORLANE.NETQUORLANE.NET", "******"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Addresses, RedactTable,
    ::testing::Values(
        RedactCase{"publicWithDnsPort", "dns 8.8.8.8:53 timeout", "dns " + kMasked + ":53 timeout"},
        RedactCase{"privateKept", "10.0.0.1 192.168.1.5 100.64.0.1 172.20.1.1 169.254.1.1 127.0.0.1 224.0.0.251",
                   "10.0.0.1 192.168.1.5 100.64.0.1 172.20.1.1 169.254.1.1 127.0.0.1 224.0.0.251"},
        RedactCase{"justOutsideRangesMasked", "100.128.0.1 172.32.0.1 169.253.1.1",
                   kMasked + " " + kMasked + " " + kMasked},
        RedactCase{"octetAbove255Kept", "999.1.1.1", "999.1.1.1"},
        RedactCase{"commaSeparated", "peers 8.8.8.8,1.1.1.1", "peers " + kMasked + "," + kMasked},
        RedactCase{"fiveGroups", "1.2.3.4.5", kMasked + ".5"},
        RedactCase{"gluedToLetterKept", "v8.8.8.8", "v8.8.8.8"},
        RedactCase{"threeGroupsKept", "8.8.8", "8.8.8"},
        RedactCase{"emptyGroupThenAddress", "100.64..4.8.8.8", "100.64.." + kMasked}),
    [](const auto& info) { return std::string(info.param.name); });

// Unicode text: a CJK character right before an address or URL is a word boundary, and
// positions are counted in UTF-16 units (an emoji takes two).
INSTANTIATE_TEST_SUITE_P(
    Unicode, RedactTable,
    ::testing::Values(
        RedactCase{"cjkBeforeAddress", "本机8.8.8.8", "本机" + kMasked},
        RedactCase{"cjkAroundAddress", "地址8.8.8.8已断开", "地址" + kMasked + "已断开"},
        RedactCase{"cjkBeforeUrl", "访问https://example.com/x失败", "访问https://***/x失败"},
        RedactCase{"cjkBeforeOwnDomain", "连接relay.quorlane.com:443失败", "连接***失败"},
        RedactCase{"cjkPrivateKept", "本机10.1.2.3", "本机10.1.2.3"},
        // Masking the second address opens a boundary after the first.
        RedactCase{"cjkBeforeJoinedAddresses", "连1.1.0.1;8.8.8.8", "连" + kMasked + ";" + kMasked},
        RedactCase{"surrogatePairsBefore", "😀😀 8.8.8.8 😀 https://h/x", "😀😀 " + kMasked + " 😀 https://***/x"},
        RedactCase{"fullWidthDigitsKept", "８.８.８.８", "８.８.８.８"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Redact, textWithoutMatchesComesBackByteForByte) {
  const std::string invalidUtf8 = "bad \xff\xfe bytes 10.0.0.1 and no url";
  EXPECT_EQ(redact(invalidUtf8), invalidUtf8);
  EXPECT_EQ(redact(""), "");
  const std::string withNul("a\0b 1.2", 7);
  EXPECT_EQ(redact(withNul), withNul);
}

// redact() only scans the runs where a match can lie; a scan of the whole text must agree.
TEST(Redact, shortcutsAgreeWithAWholeTextScan) {
  const char* inputs[] = {
      "a://bc://d/e f://g",
      "x.quorlane.org.quorlane.com:8080 quorlane.quorlane.net",
      "\u017f.quorlane.com \u212a.QUORLANE.CN \u017fx.quorlane.com",
      "http://8.8.8.8:80/9.9.9.9 ftp://[::1]:21/x 'https://a'b",
      "٨.٨.٨.8.8.8.8 ٨.٨.٨.٨.8.8.8.8 1.2.3.4.5.6.7.8 10.0.0.1.8.8.8.8",
      "\U0001D7CE.8.8.8 8.8.8.\U0001D7CF 本机8.8.8.8，网关10.0.0.1。",
      "é8.8.8.8 éx.quorlane.com ex.quorlane.com 访问http://h 8.8.8.8,1.1.1.1;2.2.2.2",
      "a.b+c-d.ef://  gh.quorlane.com://i 1.1.1.1://2.2.2.2",
      "root.QUORLANE.NETQUORLANE.NET x.quorlane.comquorlane.cn:99 a-quorlane.com -quorlane.net",
      "quorlane.com:1234567 quorlane.cnet a.b.quorlane.org.quorlane.net.x quorlane.",
      "x.https://a\vb _http://c http://\td 1http://e h:// //f",
      "1.2.3.4a 1.2.3.4_ 1.2.3.4.5.6.7.8 01.002.3.4 1234.1.1.1 8.8.8.8.",
      "本机 root.QUORLANE.NETQUORLANE.NET 8.8.8.8",
      "\xff" "8.8.8.8 \xff" "quorlane.com:\xd9\xa3 quorlane.com:\xd9\xa3\xd9\xa3 \xc5\xbf" "quorlane.net",
  };
  for (const char* input : inputs) {
    EXPECT_EQ(redact(input), detail::redactExhaustively(input)) << input;
  }
}

TEST(Redact, longLineIsFullyScanned) {
  std::string line;
  std::string expected;
  while (line.size() < 64 * 1024) {
    line += "peer 8.8.8.8 via https://relay.example.org:443/x and 10.0.0.7; ";
    expected += "peer " + kMasked + " via https://***/x and 10.0.0.7; ";
  }
  EXPECT_EQ(redact(line), expected);
}

// Inputs built to make a regular expression backtrack quadratically. ASCII lines are matched in
// linear time and come back redacted; next to other text the scan gives up and the whole message
// is withheld rather than returned unredacted.
TEST(Redact, costlyInputIsRedactedOrWithheldNeverLeaked) {
  // A scheme-like run whose "://" has no host: every start in the run rescans it.
  std::string run;
  for (int i = 0; i < 30000; ++i) run += "a.";
  const std::string url = "8.8.8.8 " + run + "a:// tail";
  EXPECT_EQ(redact(url), kMasked + " " + run + "a:// tail");
  EXPECT_EQ(redact("8.8.8.8 本" + run + "a:// tail"), kRedactionTimeoutText);

  // Labels without the vendor's top-level domain at their end.
  const std::string domain = "8.8.8.8 " + run + "quorlane.org";
  EXPECT_EQ(redact(domain), kMasked + " " + run + "quorlane.org");
  EXPECT_EQ(redact("8.8.8.8 本" + run + "quorlane.org"), kRedactionTimeoutText);

  // The same labels ending in the vendor's domain make one match.
  EXPECT_EQ(redact("8.8.8.8 " + run + "quorlane.net!"), kMasked + " ***!");
}

struct AddressCase {
  const char* text;
  bool kept;
};

TEST(IsPrivateOrSpecialIPv4, table) {
  const AddressCase cases[] = {
      {"8.8.8.8", false},         {"0.1.2.3", true},           {"9.255.255.255", false},
      {"10.0.0.0", true},         {"11.0.0.0", false},         {"100.63.255.255", false},
      {"100.64.0.0", true},       {"100.127.255.255", true},   {"100.128.0.0", false},
      {"126.255.255.255", false}, {"127.0.0.1", true},         {"169.253.1.1", false},
      {"169.254.0.1", true},      {"169.255.0.1", false},      {"172.15.0.1", false},
      {"172.16.0.1", true},       {"172.31.255.255", true},    {"172.32.0.1", false},
      {"192.167.1.1", false},     {"192.168.0.1", true},       {"192.169.0.1", false},
      {"223.255.255.255", false}, {"224.0.0.0", true},         {"255.255.255.255", true},
      // Not a dotted quad of octets: kept.
      {"", true},                 {"1.2.3", true},             {"1.2.3.4.5", true},
      {"256.1.1.1", true},        {"1.2.3.x", true},           {"1.2.3. 4", true},
      {"99999999999999999999.1.1.1", true},
      // Empty pieces are dropped before counting.
      {"8..8.8.8", false},        {".8.8.8.8.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateOrSpecialIPv4(c.text), c.kept) << c.text;
}

}  // namespace
}  // namespace veltrune::TunnelLog
