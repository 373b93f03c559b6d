#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QTest>

#include "App/Core/AppSettings.h"
#include "App/Core/LogStore.h"
#include "App/Core/Notifications.h"
#include "CoreTestSupport.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "tests/BusTestSupport.h"
#include "tests/Support/FakeNotifications.h"
#include "tests/Support/LoggedMessages.h"
#include "tests/Support/Wait.h"

namespace veltrune {
namespace {

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = temp_.open();
    settings_ = std::make_unique<AppSettings>(*store_, keychain_);
    testing::runQueued();
    LogStore::shared().setEntries({});
  }
  static QStringList logged() { return testing::loggedMessages(); }

  testing::RecordedNotifications notifications_;  // the poster before goes back after each test
  testing::TempStore temp_;
  std::unique_ptr<QSettings> store_;
  keychain::FakeKeychain keychain_;
  std::unique_ptr<AppSettings> settings_;
};

TEST_F(NotifyTest, eachCallPostsOnTheMainThreadWhenTheSettingIsOn) {
  const auto& posted = notifications_.posted();
  notify(*settings_, "远程桌面", "已连接");
  notify(*settings_, "远程桌面", "已连接");
  EXPECT_TRUE(posted.isEmpty()) << "posted from a main-thread task, not inline";
  testing::runQueued();
  EXPECT_EQ(posted.size(), 2);
  EXPECT_TRUE(logged().isEmpty());
}

TEST_F(NotifyTest, settingOffOrNoServerWritesTheAppLogInstead) {
  const auto& posted = notifications_.posted();
  settings_->setSystemNotifications(false);
  ::testing::internal::CaptureStdout();
  notify(*settings_, "标题", "正文");
  testing::runQueued();
  EXPECT_TRUE(posted.isEmpty());
  settings_->setSystemNotifications(true);
  notifications_.setAvailable(false);
  notify(*settings_, "无服务", "也记下");
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(logged(), (QStringList{"标题：正文", "无服务：也记下"}));
}

// The setting is read when the work runs on the main thread: settings gone by then (the program
// on its way out) cost nothing but the notification, which the log keeps.
TEST_F(NotifyTest, settingsGoneBeforeTheWorkRunsWriteTheAppLog) {
  const auto& posted = notifications_.posted();
  ::testing::internal::CaptureStdout();
  notify(*settings_, "远程桌面", "已断开");
  settings_.reset();
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(posted.isEmpty());
  EXPECT_EQ(logged(), QStringList{"远程桌面：已断开"});
}

TEST_F(NotifyTest, permissionResultOnlyLogsAtDebug) {
  ::testing::internal::CaptureStdout();
  notificationPermissionResult(true, {});
  notificationPermissionResult(false, {});
  notificationPermissionResult(false, "没有会话总线");
  ::testing::internal::GetCapturedStdout();
  testing::runQueued();
  ASSERT_EQ(logged(), (QStringList{"用户未授予通知权限", "申请通知权限失败：没有会话总线"}));
  for (const auto& entry : LogStore::shared().entries()) {
    EXPECT_EQ(entry.level, LogEntry::Level::debug);
  }
}

// The D-Bus cases run on a private session bus that starts nothing on demand: the answers below
// hold whatever notification daemon the machine has installed.
class DBusNotifications : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS")) {
      VELTRUNE_SKIP_WITHOUT_BUS("needs a private session bus (ctest runs it under with-private-bus.sh)");
    }
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    LogStore::shared().setEntries({});
  }
  // Whether the poster has its answer from the bus, waiting for it as long as a loaded machine may
  // need; the bus answers as soon as the loop runs.
  static bool known(DBusNotificationPoster& poster) {
    bool known = false;
    poster.whenKnown([&known] { known = true; });
    return QTest::qWaitFor([&] { return known; }, veltrune::testing::kMustHappenWithinMs);
  }
};

TEST_F(DBusNotifications, followsTheServerAndPostsPlainTextWithoutWaiting) {
  DBusNotificationPoster poster;
  QString reason;
  EXPECT_FALSE(poster.isAvailable(&reason)) << "not known yet, and nothing waited for";
  ASSERT_TRUE(known(poster));
  EXPECT_FALSE(poster.isAvailable(&reason)) << "no server, and none the bus could start";
  EXPECT_EQ(reason, "没有桌面通知服务");

  {
    testing::FakeNotificationServer server;  // there until the block ends, however it ends
    ASSERT_TRUE(server.registered()) << "the bus took neither the server's object nor its name";
    // Followed as the name comes, without a notification to find out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return poster.isAvailable(); }, veltrune::testing::kMustHappenWithinMs));
    poster.post("远程桌面", "<b>peer</b> & co");
    poster.post("远程桌面", "again");
    EXPECT_EQ(server.calls.size(), 0) << "posted asynchronously";
    static_cast<void>(QTest::qWaitFor([&] { return server.calls.size() >= 2; }, veltrune::testing::kMustHappenWithinMs));
    ASSERT_EQ(server.calls.size(), 2);
    // Under the product's name users know, with the menu entry it belongs to.
    EXPECT_EQ(server.calls[0].appName, "Quorlane");
    EXPECT_EQ(server.calls[0].desktopEntry, "veltrune");
    EXPECT_EQ(server.calls[0].summary, "远程桌面");
    EXPECT_EQ(server.calls[0].body, "&lt;b&gt;peer&lt;/b&gt; &amp; co");
    EXPECT_EQ(server.calls[0].replacesId, 0u);
  }
  // And as it goes.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !poster.isAvailable(); }, veltrune::testing::kMustHappenWithinMs));

  // A server that arrives later is asked afresh whether it reads markup.
  testing::FakeNotificationServer plain;
  plain.markup = false;
  ASSERT_TRUE(plain.registered());
  ASSERT_TRUE(QTest::qWaitFor([&] { return poster.isAvailable(); }, veltrune::testing::kMustHappenWithinMs));
  poster.post("远程桌面", "<b>peer</b>");
  ASSERT_TRUE(QTest::qWaitFor([&] { return plain.calls.size() == 1; }, veltrune::testing::kMustHappenWithinMs));
  EXPECT_EQ(plain.calls[0].body, "<b>peer</b>");
}

// A server that takes notifications and never answers holds a bounded few: some wait for its
// answer, some more for their turn, and the rest go to the log instead of piling up.
TEST_F(DBusNotifications, aServerThatNeverAnswersHoldsABoundedFew) {
  testing::FakeNotificationServer server;
  server.answers = false;
  ASSERT_TRUE(server.registered());
  DBusNotificationPoster poster;
  ASSERT_TRUE(known(poster));
  ASSERT_TRUE(poster.isAvailable());
  const int more = 5;
  const int total = DBusNotificationPoster::kMaxInFlight + static_cast<int>(DBusNotificationPoster::kMaxWaiting) + more;
  // The first finds out whether the server reads markup; the others come while it holds that one.
  poster.post("远程桌面", QStringLiteral("0"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, veltrune::testing::kMustHappenWithinMs));
  ::testing::internal::CaptureStdout();
  for (int i = 1; i < total; ++i) poster.post("远程桌面", QString::number(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == DBusNotificationPoster::kMaxInFlight; }, veltrune::testing::kMustHappenWithinMs));
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(poster.inFlight(), DBusNotificationPoster::kMaxInFlight);
  EXPECT_EQ(poster.waiting(), DBusNotificationPoster::kMaxWaiting);
  QStringList expected;
  for (int i = total - more; i < total; ++i) expected << QStringLiteral("远程桌面：") + QString::number(i);
  EXPECT_EQ(testing::loggedMessages(), expected);
  EXPECT_EQ(server.calls.size(), DBusNotificationPoster::kMaxInFlight) << "nothing more while none is answered";
}

// notify() with the setting on waits for the poster's answer from the bus rather than taking the
// first moment's "not known" for "no server".
TEST_F(DBusNotifications, notifyWaitsForTheBussAnswer) {
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.registered());
  testing::ScopedPoster installed(std::make_unique<DBusNotificationPoster>());
  testing::TempStore temp;
  std::unique_ptr<QSettings> store = temp.open();
  keychain::FakeKeychain keychain;
  AppSettings settings(*store, keychain);
  notify(settings, "远程桌面", "老王的电脑 已连接到你的桌面。");
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, veltrune::testing::kMustHappenWithinMs));
  EXPECT_EQ(server.calls[0].body, "老王的电脑 已连接到你的桌面。");
}

}  // namespace
}  // namespace veltrune

