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

TEST(DBusNotifications, postsPlainTextToTheServerOnTheSessionBus) {
  if (qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS")) {
    VELTRUNE_SKIP_WITHOUT_BUS("needs a private session bus (ctest runs it under dbus-run-session)");
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  DBusNotificationPoster poster;
  QString reason;
  EXPECT_FALSE(poster.isAvailable(&reason));
  EXPECT_EQ(reason, "没有桌面通知服务");

  testing::FakeNotificationServer server;  // there until the test ends, however it ends
  ASSERT_TRUE(server.registered()) << "the bus took neither the server's object nor its name";
  EXPECT_TRUE(poster.isAvailable());
  poster.post("远程桌面", "<b>peer</b> & co");
  poster.post("远程桌面", "again");
  // A bound for a loaded machine; the calls come as soon as the bus delivers them.
  static_cast<void>(QTest::qWaitFor([&] { return server.calls.size() >= 2; }, veltrune::testing::kMustHappenWithinMs));
  ASSERT_EQ(server.calls.size(), 2);
  // Under the product's name users know, with the menu entry it belongs to.
  EXPECT_EQ(server.calls[0].appName, "Quorlane");
  EXPECT_EQ(server.calls[0].desktopEntry, "veltrune");
  EXPECT_EQ(server.calls[0].summary, "远程桌面");
  EXPECT_EQ(server.calls[0].body, "&lt;b&gt;peer&lt;/b&gt; &amp; co");
  EXPECT_EQ(server.calls[0].replacesId, 0u);
}

}  // namespace
}  // namespace veltrune

