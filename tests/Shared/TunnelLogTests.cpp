#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {
namespace {

struct CapturedLine {
  LogLevel level;
  std::string category;
  std::string text;
};

class CapturingSink final : public SystemLogSink {
 public:
  void write(const SystemLogEntry& entry) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({entry.level, std::string(entry.category), std::string(entry.text)});
  }
  std::vector<CapturedLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

std::uint64_t lastSequence() {
  const auto all = records(0, kRingCapacity);
  return all.empty() ? 0 : all.back().s;
}

// Captures system-log lines and starts every test at level info, remembering where the ring was.
class TunnelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = setSystemLogSink(sink_);
    setMinimumLevel(LogLevel::info);
    start_ = lastSequence();
    linesBefore_ = sink_->lines().size();
  }
  void TearDown() override { setSystemLogSink(previousSink_); }

  std::vector<Record> newRecords() const { return records(start_, kRingCapacity); }
  std::vector<CapturedLine> newLines() const {
    auto all = sink_->lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(linesBefore_), all.end()};
  }

  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<SystemLogSink> previousSink_;
  std::uint64_t start_ = 0;
  std::size_t linesBefore_ = 0;
};

TEST_F(TunnelLogTest, filteredMessageIsNeverBuilt) {
  bool built = false;
  debug(Category::session, [&] {
    built = true;
    return std::string("expensive");
  });
  EXPECT_FALSE(built);
  EXPECT_TRUE(newRecords().empty());
  EXPECT_TRUE(newLines().empty());

  info(Category::session, [&] {
    built = true;
    return std::string("passes");
  });
  EXPECT_TRUE(built);
  ASSERT_EQ(newRecords().size(), 1u);
}

TEST_F(TunnelLogTest, recordKeepsRedactedMessageAndSystemLogGetsCallSite) {
  const auto where = SourceLocation::current();
  error(Category::session, std::string("relay 8.8.8.8 lost"), where);

  const auto kept = newRecords();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].m, "relay ***.***.***.*** lost");
  EXPECT_EQ(kept[0].l, 2);
  EXPECT_GT(kept[0].t, 1.7e9);

  const auto lines = newLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].category, "TunnelSession");  // as given, not the file name
  EXPECT_EQ(lines[0].text, fmt::format("TunnelLogTests.cpp:{} {} - relay ***.***.***.*** lost", where.line(),
                                       where.function_name()));
}

TEST_F(TunnelLogTest, levelChangeLinesFollowTheNewLevel) {
  setMinimumLevel(LogLevel::info);  // unchanged: nothing
  setMinimumLevel(LogLevel::error);  // its own line is filtered by the new level
  EXPECT_TRUE(newRecords().empty());
  EXPECT_TRUE(newLines().empty());

  setMinimumLevel(LogLevel::debug);
  setMinimumLevel(LogLevel::info);
  const auto kept = newRecords();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].m, "日志级别改为 DEBUG");
  EXPECT_EQ(kept[1].m, "日志级别改为 INFO");
  const auto lines = newLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].category, "TunnelLog");
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_EQ(minimumLevel(), LogLevel::info);
}

TEST_F(TunnelLogTest, ringKeepsTheNewest500InOrder) {
  for (int i = 1; i <= 501; ++i) appendRecord(LogLevel::info, std::to_string(i));
  const auto kept = records(0, 1000);
  ASSERT_EQ(kept.size(), kRingCapacity);
  EXPECT_EQ(kept.front().s, start_ + 2);
  EXPECT_EQ(kept.front().m, "2");
  EXPECT_EQ(kept.back().s, start_ + 501);
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].s, kept[i - 1].s + 1);
}

TEST_F(TunnelLogTest, readBackAfterASequenceNumber) {
  for (int i = 0; i < 500; ++i) appendRecord(LogLevel::debug, "r");
  const std::uint64_t first = start_ + 1;
  const std::uint64_t last = start_ + 500;

  const auto page = records(start_, 200);
  ASSERT_EQ(page.size(), 200u);
  EXPECT_EQ(page.front().s, first);
  EXPECT_EQ(page.back().s, first + 199);

  EXPECT_EQ(records(page.back().s, 200).front().s, first + 200);
  EXPECT_EQ(records(last - 1, 200).size(), 1u);
  EXPECT_TRUE(records(last, 200).empty());
  EXPECT_TRUE(records(UINT64_MAX, 200).empty());
  EXPECT_TRUE(records(start_, 0).empty());
  EXPECT_EQ(records(0, 200).front().s, first);
}

TEST(TunnelLogDeathTest, firstRecordOfAProcessIsReadFromZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        appendRecord(LogLevel::info, "first");
        const auto got = records(0, 200);
        std::exit(got.size() == 1 && got[0].s == 1 && got[0].m == "first" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writers, a reader and a level switcher at once; every reply stays in strictly increasing order
// and no record is lost or duplicated.
TEST_F(TunnelLogTest, concurrentUseKeepsTheRingConsistent) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 300;
  std::atomic<bool> ordered{true};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) error(Category::client, fmt::format("w{} {} 8.8.4.4", w, i));
      ++writersDone;
    });
  }
  threads.emplace_back([&] {
    std::uint64_t cursor = start_;
    while (writersDone.load() < kWriters) {
      const auto got = records(cursor, 200);
      for (std::size_t i = 1; i < got.size(); ++i) {
        if (got[i].s <= got[i - 1].s) ordered = false;
      }
      if (!got.empty()) cursor = got.back().s;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) setMinimumLevel(i % 2 ? LogLevel::error : LogLevel::info);
  });
  for (auto& t : threads) t.join();

  EXPECT_TRUE(ordered);
  setMinimumLevel(LogLevel::info);
  std::size_t writerRecords = 0;
  for (const auto& r : records(lastSequence() - kRingCapacity, kRingCapacity)) {
    if (r.m.starts_with("w")) {
      EXPECT_TRUE(r.m.ends_with(" ***.***.***.***")) << r.m;
      ++writerRecords;
    }
  }
  EXPECT_GT(writerRecords, 0u);
  // Every call that passed the level wrote exactly one record and one system-log line.
  EXPECT_EQ(newLines().size(), lastSequence() - start_);
}

// A node name or route text can hold anything. Whatever a message holds, each sink gets one line
// with its control characters escaped the way the ring's JSON escapes them, so nobody can forge
// lines or colour a terminal; the ring keeps the message as it was.
TEST_F(TunnelLogTest, everySinkGetsControlCharactersEscaped) {
  const std::string raw = "节点 a\n[ERROR] forged\r\x1b[31mred\t\x01\x7f\xc2\x9b end";
  info(Category::client, raw);
  writeSystemLog(LogLevel::info, "app", "app line\nsecond");

  const auto kept = newRecords();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].m, raw);
  const auto lines = newLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].text.ends_with(R"( - 节点 a\n[ERROR] forged\r\u001b[31mred\t\u0001\u007f\u009b end)"))
      << lines[0].text;
  EXPECT_EQ(lines[1].text, R"(app line\nsecond)");
}

TEST(EscapeControlCharacters, LeavesPrintableTextAloneAndEscapesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain 中文 text \\ \"quoted\"", "plain 中文 text \\ \"quoted\""},
      {std::string("nul\0end", 7), R"(nul\u0000end)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"\x1f\x7f", R"(\u001f\u007f)"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", R"(\u0080\u009f)" "\xc2\xa0"},  // C1 controls; U+00A0 stays
      {"\xc2", "\xc2"},                                            // a cut sequence is left as it is
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.in), c.out) << c.in;
}

// The journald sink, with the journal call replaced by a capture: one entry per line, carrying
// the escaped line, the priority of its level, the category and the call site.
TEST(JournalSink, sendsOneEntryWithTheLineAndItsFields) {
  std::vector<std::vector<std::string>> entries;
  const auto previous = setSystemLogSink(makeJournalSink([&](std::span<const std::string_view> fields) {
    entries.emplace_back(fields.begin(), fields.end());
  }));
  const auto level = minimumLevel();
  setMinimumLevel(LogLevel::info);
  const auto where = SourceLocation::current();
  error(Category::mux, std::string("relay 8.8.8.8\nforged"), where);
  debug(Category::mux, "filtered");
  setMinimumLevel(level);
  setSystemLogSink(previous);

  ASSERT_EQ(entries.size(), 1u);
  const auto has = [&](const std::string& field) {
    return std::find(entries[0].begin(), entries[0].end(), field) != entries[0].end();
  };
  EXPECT_TRUE(has(fmt::format(R"(MESSAGE=TunnelLogTests.cpp:{} {} - relay ***.***.***.***\nforged)", where.line(),
                              where.function_name())));
  EXPECT_TRUE(has("PRIORITY=3"));
  EXPECT_TRUE(has("TUNNEL_CATEGORY=Session"));
  EXPECT_TRUE(has("TUNNEL_SUBSYSTEM=quorlane.vantorel"));
  EXPECT_TRUE(has(fmt::format("CODE_LINE={}", where.line())));
  EXPECT_TRUE(has(fmt::format("CODE_FUNC={}", where.function_name())));
  for (const auto& field : entries[0]) EXPECT_EQ(field.find('\n'), std::string::npos) << field;
}

// The real journal call: where no journal runs (containers, CI) it fails and is ignored.
TEST(JournalSink, realJournalCallReturnsWithOrWithoutAJournal) {
  const auto sink = makeJournalSink();
  sink->write(SystemLogEntry{LogLevel::debug, "TunnelLogTests", "line", "TunnelLogTests.cpp", 1,
                             "realJournalCallReturnsWithOrWithoutAJournal"});
  sink->write(SystemLogEntry{LogLevel::error, "", "", "", 0, ""});
}

}  // namespace
}  // namespace veltrune::TunnelLog
