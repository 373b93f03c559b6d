/*
 * Checks the log kept for display and the appLog() call that feeds it. LogStore is tested alone
 * for order, size limit and texts. The appLog() tests then follow one message to its three
 * destinations: standard output, the system log sink and the shared LogStore. The first two have
 * it when the call returns, whereas the store is read after runQueued() has run what was posted to
 * the main thread. The shared store and the installed sink are process-wide, so the fixture resets
 * them around each test.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QLocale>
#include <mutex>
#include <thread>

#include "App/Core/AppLog.h"
#include "App/Core/LogStore.h"
#include "CoreTestSupport.h"
#include "Shared/TunnelLog.h"

namespace veltrune {
namespace {

using Level = LogEntry::Level;

// A fixed UTC base keeps the order of entries independent of the clock and time zone.
QDateTime at(int seconds) {
  return QDateTime::fromSecsSinceEpoch(1'800'000'000 + seconds, Qt::UTC);
}

// Entries are sorted by timestamp, and equal timestamps keep the order of their append calls. "c"
// and "d" both carry second 10, so they go behind "a" and ahead of "b" at second 20.
TEST(LogStore, keepsTimeOrderStablyAndTheNewest2000) {
  LogStore store;
  store.append(Level::info, "a", at(10));
  store.append(Level::info, "b", at(20));
  store.append(Level::info, "c", at(10));  // late: sorted in after "a", stably
  store.append(Level::info, "d", at(10));
  store.append(Level::info, "e", at(30));
  QStringList order;
  for (const auto& entry : store.entries()) order << entry.message;
  EXPECT_EQ(order, (QStringList{"a", "c", "d", "b", "e"}));
  EXPECT_NE(store.entries()[0].id, store.entries()[1].id);

  LogStore full;
  // The bound is inclusive, so 2001 entries are appended and the oldest, "0", has to go.
  for (int i = 0; i <= 2000; ++i) full.append(Level::debug, QString::number(i), at(i));
  ASSERT_EQ(full.entries().size(), 2000);
  EXPECT_EQ(full.entries().front().message, "1");
  EXPECT_EQ(full.entries().back().message, "2000");

  // Clearing must leave the store usable, with nothing of the old entries affecting the next
  // append.
  full.setEntries({});
  EXPECT_TRUE(full.entries().isEmpty());
  full.append(Level::error, "again", at(1));
  EXPECT_EQ(full.entries().size(), 1);
}

TEST(LogStore, levelTextsRoundTrip) {
  const std::pair<Level, QString> rows[] = {
      {Level::debug, "调试"}, {Level::info, "信息"}, {Level::warning, "警告"}, {Level::error, "错误"}};
  for (const auto& [level, text] : rows) {
    EXPECT_EQ(levelText(level), text);
    EXPECT_EQ(levelFromText(text), level);
  }
  // Only the displayed Chinese texts are accepted; an English level name is no level.
  EXPECT_EQ(levelFromText("info"), std::nullopt);
}

TEST(LogStore, timeTextHasHourMinuteAndSecondOnly) {
  // The text follows the default locale, which is global to the process, so it is set here and put
  // back to C at the end for the tests that follow.
  QLocale::setDefault(QLocale::c());
  LogEntry entry{QUuid::createUuid(), QDateTime(QDate(2026, 5, 4), QTime(13, 7, 9)),
                 Level::info, "x"};
  EXPECT_EQ(entry.timeText(), "13:07:09");
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  // The character between the time and PM depends on Qt's locale data, so the two parts are
  // checked apart from it.
  EXPECT_TRUE(entry.timeText().startsWith("1:07:09")) << entry.timeText().toStdString();
  EXPECT_TRUE(entry.timeText().contains("PM")) << entry.timeText().toStdString();
  QLocale::setDefault(QLocale::c());
}

class CapturingSink final : public TunnelLog::SystemLogSink {
 public:
  void write(const TunnelLog::SystemLogEntry& entry) override {
    // Entries may come from whichever thread logs, so the list is changed under the mutex.
    std::lock_guard lock(mutex);
    // Category and text are copied into strings of their own, so a line stays valid after the
    // entry passed in is gone.
    lines.push_back({entry.level, std::string(entry.category), std::string(entry.text)});
  }
  struct Line {
    LogLevel level;
    std::string category;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Line> lines;
};

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entries still queued from an earlier test must be delivered before the store is cleared; the
    // other way round they would turn up in this test.
    testing::runQueued();
    LogStore::shared().setEntries({});
    // The sink that was installed before is kept and put back in TearDown, so later tests don't
    // write into this fixture's lines.
    previous_ = TunnelLog::setSystemLogSink(sink_);
  }
  void TearDown() override { TunnelLog::setSystemLogSink(previous_); }

  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
  std::shared_ptr<TunnelLog::SystemLogSink> previous_;
};

TEST_F(AppLogTest, everySinkGetsTheRedactedMessage) {
  ::testing::internal::CaptureStdout();
  appLog(Level::warning, "连接 https://relay.example.com/x 经 8.8.8.8 失败");
  const std::string out = ::testing::internal::GetCapturedStdout();
  testing::runQueued();

  // The expected text comes from redact() itself, so the check below that the address is gone is
  // needed: without it, a redact() that changed nothing would pass.
  const std::string redacted = TunnelLog::redact("连接 https://relay.example.com/x 经 8.8.8.8 失败");
  ASSERT_EQ(redacted.find("8.8.8.8"), std::string::npos);
  EXPECT_EQ(out, "[警告] " + redacted + "\n");
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].category, "app");
  EXPECT_EQ(sink_->lines[0].text, redacted);
  EXPECT_EQ(sink_->lines[0].level, LogLevel::error) << "warnings go to the journal as errors";
  ASSERT_EQ(LogStore::shared().entries().size(), 1);
  EXPECT_EQ(LogStore::shared().entries()[0].message.toStdString(), redacted);
  // The store keeps the real level, although the journal got this warning as an error.
  EXPECT_EQ(LogStore::shared().entries()[0].level, Level::warning);
}

TEST_F(AppLogTest, levelsReachTheJournalWithTheirTypes) {
  ::testing::internal::CaptureStdout();
  appLog(Level::debug, "d");
  appLog(Level::info, "已退出登录");
  appLog(Level::error, "e");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[调试] d\n[信息] 已退出登录\n[错误] e\n");
  ASSERT_EQ(sink_->lines.size(), 3u);
  EXPECT_EQ(sink_->lines[0].level, LogLevel::debug);
  EXPECT_EQ(sink_->lines[1].level, LogLevel::info);
  EXPECT_EQ(sink_->lines[2].level, LogLevel::error);
  testing::runQueued();
  ASSERT_EQ(LogStore::shared().entries().size(), 3);
  EXPECT_EQ(LogStore::shared().entries()[1].message, "已退出登录");
  EXPECT_EQ(LogStore::shared().entries()[1].level, Level::info);
}

// The standard-output line escapes what the daemon's sinks escape, C1 controls included (a
// server's text reaches this line), and keeps everything else.
TEST_F(AppLogTest, controlCharactersAreEscapedAsInTheDaemonsSinks) {
  const std::pair<std::string, std::string> rows[] = {
      {"a\nb\x01\tc", "a\\nb\\u0001\\tc"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {"del\x7f", "del\\u007f"},
      {"next\xc2\x85line", "next\\u0085line"},  // U+0085 NEL
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},     // U+009B CSI
      {"\xc2\xa0nbsp é 中文", "\xc2\xa0nbsp é 中文"},
  };
  for (const auto& [message, escaped] : rows) {
    // The formatter is called directly, with no capture. The newline that ends the line is added
    // after escaping and stays a real one.
    EXPECT_EQ(detail::appLogLine(Level::info, message), "[信息] " + escaped + "\n") << escaped;
  }
}

TEST_F(AppLogTest, fromAnotherThreadTheEntryArrivesWhenTheMainThreadRunsIt) {
  ::testing::internal::CaptureStdout();
  // Joined at once, so the call has finished and its entry can only be waiting for the main
  // thread.
  std::thread([] { appLog(Level::info, "from a worker"); }).join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(LogStore::shared().entries().isEmpty());
  const QDateTime before = QDateTime::currentDateTime();
  testing::runQueued();
  ASSERT_EQ(LogStore::shared().entries().size(), 1);
  // The reference time was taken after the worker had logged, so this holds only if the entry is
  // stamped when the main thread runs it. Entries from several threads are thus stamped in the
  // order they arrive.
  EXPECT_GE(LogStore::shared().entries()[0].timestamp, before);
}

}  // namespace
}  // namespace veltrune
