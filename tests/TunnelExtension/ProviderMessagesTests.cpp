#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Shared/TunnelLog.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelExtension/ProviderMessages.h"

namespace veltrune {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The messages that never read the traffic counts.
std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> message,
                                                std::size_t logBudget = kLogReplyBudget) {
  const TrafficCounter unread;
  return answerProviderMessage(message, unread, logBudget);
}

TEST(LogCursor, DigitsWithAnOptionalPlusElseZero) {
  struct Case {
    const char* text;
    std::uint64_t expected;
  };
  const Case cases[] = {{"0", 0},       {"5", 5},     {"+5", 5},   {"", 0},   {"abc", 0},  {"-5", 0},
                        {"5a", 0},      {" 5", 0},    {"+", 0},    {"++5", 0}, {"007", 7},
                        {"18446744073709551615", 18446744073709551615u},
                        {"18446744073709551616", 0}, {"99999999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(parseLogCursor(c.text), c.expected) << c.text;
}

TEST(UTF8, RejectsMalformedSequences) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool valid;
  };
  const Case cases[] = {
      {bytes("stats"), true},          {bytes("内网"), true},          {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xFF}, false},                 {{0xC0, 0xAF}, false},          {{0xE4, 0xB8}, false},
      {{0xED, 0xA0, 0x80}, false},     {{0xF4, 0x90, 0x80, 0x80}, false}, {{0x80}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
}

TEST(ProviderMessages, StatsReadsBothCounters) {
  TrafficCounter counter;
  auto reply = answerProviderMessage(bytes("stats"), counter);
  ASSERT_TRUE(reply);
  EXPECT_EQ(nlohmann::json::parse(*reply), (nlohmann::json{{"upload", 0}, {"download", 0}}));
  counter.addUpload(1500);
  counter.addDownload(40);
  reply = answerProviderMessage(bytes("stats"), counter);
  auto json = nlohmann::json::parse(*reply);
  EXPECT_EQ(json["upload"].get<std::uint64_t>(), 1500u);
  EXPECT_EQ(json["download"].get<std::uint64_t>(), 40u);
}

TEST(ProviderMessages, LogsRepliesWithRecordsAfterTheCursor) {
  for (int i = 0; i < 3; ++i) TunnelLog::error(TunnelLog::Category::provider, "message " + std::to_string(i));
  auto all = TunnelLog::records(0, TunnelLog::kRingCapacity);
  ASSERT_GE(all.size(), 3u);
  std::uint64_t newest = all.back().s;

  auto reply = answer(bytes("logs:+" + std::to_string(newest - 2)));
  ASSERT_TRUE(reply);
  auto records = TunnelLog::decodeRecords(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(records->front().s, newest - 1);
  EXPECT_EQ(records->back().m, "message 2");

  for (const char* beyond : {"logs:18446744073709551615"}) {
    auto empty = answer(bytes(beyond));
    ASSERT_TRUE(empty);
    EXPECT_EQ(std::string(empty->begin(), empty->end()), "[]");
  }
  // Unusable cursors read from the start, at most 200 records.
  for (const char* fromStart : {"logs:", "logs:-5", "logs:abc", "logs:18446744073709551616"}) {
    auto reply = answer(bytes(fromStart));
    auto decoded = TunnelLog::decodeRecords(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    ASSERT_TRUE(decoded) << fromStart;
    EXPECT_EQ(decoded->size(), std::min<std::size_t>(200, all.size())) << fromStart;
    EXPECT_EQ(decoded->front().s, all.front().s) << fromStart;
  }
}

TEST(ProviderMessages, LogsRepliesStayWithinTheByteBudgetAndAlwaysMoveOn) {
  constexpr std::size_t kBudget = 400;
  const auto before = TunnelLog::records(0, TunnelLog::kRingCapacity);
  const std::uint64_t start = before.empty() ? 0 : before.back().s;
  // Short lines, a line that escapes to six times its length, a long line, a long line of
  // three-byte characters, and a short line again.
  std::string cjk;
  for (int i = 0; i < 200; ++i) cjk += "中";
  const std::vector<std::string> lines = {"a1", "a2", std::string(100, '\x01'), "b" + std::string(500, 'x'), cjk, "c2"};
  for (const auto& line : lines) TunnelLog::error(TunnelLog::Category::provider, line);

  std::uint64_t cursor = start;
  std::vector<std::string> seen;
  for (int polls = 0; polls < 20; ++polls) {
    auto reply = answer(bytes("logs:" + std::to_string(cursor)), kBudget);
    ASSERT_TRUE(reply);
    EXPECT_LE(reply->size(), kBudget);
    auto records = TunnelLog::decodeRecords(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    ASSERT_TRUE(records);
    if (records->empty()) break;
    for (const auto& record : *records) {
      cursor = record.s;
      seen.push_back(record.m);
    }
  }
  ASSERT_EQ(seen.size(), lines.size());
  EXPECT_EQ(seen[0], "a1");
  EXPECT_EQ(seen[1], "a2");
  // Cut records keep a prefix of their text, whole characters only, and say that they were cut.
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_TRUE(seen[i].ends_with(kTruncatedMark)) << i;
  EXPECT_TRUE(seen[3].starts_with("bxxx"));
  const auto cut = seen[4].substr(0, seen[4].size() - kTruncatedMark.size());
  EXPECT_EQ(cut.size() % 3, 0u);
  EXPECT_TRUE(cjk.starts_with(cut));
  EXPECT_EQ(seen.back(), "c2");
}

TEST(ProviderMessages, LevelChangesOnlyForKnownNamesAndNeverReplies) {
  auto original = TunnelLog::minimumLevel();
  TunnelLog::setMinimumLevel(LogLevel::info);
  EXPECT_FALSE(answer(bytes("level:warning")));
  EXPECT_EQ(TunnelLog::minimumLevel(), LogLevel::error);
  EXPECT_FALSE(answer(bytes("level:verbose")));
  EXPECT_EQ(TunnelLog::minimumLevel(), LogLevel::error);
  EXPECT_FALSE(answer(bytes("level:DEBUG")));
  EXPECT_EQ(TunnelLog::minimumLevel(), LogLevel::debug);
  TunnelLog::setMinimumLevel(original);
}

TEST(ProviderMessages, AnythingElseIsEchoed) {
  const std::vector<std::vector<std::uint8_t>> echoed = {
      bytes("Stats"), bytes("LOGS:5"), bytes("stats "), bytes(""), bytes("LEVEL:debug"), bytes("hello"),
      {0xFF, 0xFE, 's', 't', 'a', 't', 's'},
      // "stats" behind bytes that are not UTF-8 must not be read as "stats".
      {'s', 't', 'a', 't', 's', 0xC0},
      {'l', 'e', 'v', 'e', 'l', ':', 'd', 'e', 'b', 'u', 'g', 0xFF},
  };
  for (const auto& message : echoed) {
    auto reply = answer(message);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, message);
  }
}

}  // namespace
}  // namespace veltrune
