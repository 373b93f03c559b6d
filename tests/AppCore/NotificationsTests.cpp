#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QElapsedTimer>
#include <QVariantMap>

#include "App/Core/AppSettings.h"
#include "App/Core/LogStore.h"
#include "App/Core/Notifications.h"
#include "CoreTestSupport.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "tests/BusTestSupport.h"

namespace veltrune {
namespace {

class RecordingPoster final : public NotificationPoster {
 public:
  explicit RecordingPoster(bool available) : available_(available) {}
  bool isAvailable(QString* reason) override {
    if (!available_ && reason) *reason = "没有桌面通知服务";
    return available_;
  }
  void post(const QString& title, const QString& body) override { posted->append({title, body}); }
  std::shared_ptr<QList<std::pair<QString, QString>>> posted =
      std::make_shared<QList<std::pair<QString, QString>>>();

 private:
  bool available_;
};

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = temp_.open();
    settings_ = std::make_unique<AppSettings>(*store_, keychain_);
    testing::runQueued();
    LogStore::shared().setEntries({});
  }
  void TearDown() override {
    installNotificationPoster(std::make_unique<DBusNotificationPoster>());
  }
  std::shared_ptr<QList<std::pair<QString, QString>>> install(bool available) {
    auto poster = std::make_unique<RecordingPoster>(available);
    auto posted = poster->posted;
    installNotificationPoster(std::move(poster));
    return posted;
  }
  QStringList logged() const {
    QStringList messages;
    for (const auto& entry : LogStore::shared().entries()) messages << entry.message;
    return messages;
  }

  testing::TempStore temp_;
  std::unique_ptr<QSettings> store_;
  keychain::FakeKeychain keychain_;
  std::unique_ptr<AppSettings> settings_;
};

TEST_F(NotifyTest, eachCallPostsOnTheMainThreadWhenTheSettingIsOn) {
  auto posted = install(true);
  notify(*settings_, "远程桌面", "已连接");
  notify(*settings_, "远程桌面", "已连接");
  EXPECT_TRUE(posted->isEmpty()) << "posted from a main-thread task, not inline";
  testing::runQueued();
  EXPECT_EQ(posted->size(), 2);
  EXPECT_TRUE(logged().isEmpty());
}

TEST_F(NotifyTest, settingOffOrNoServerWritesTheAppLogInstead) {
  auto posted = install(true);
  settings_->setSystemNotifications(false);
  ::testing::internal::CaptureStdout();
  notify(*settings_, "标题", "正文");
  testing::runQueued();
  EXPECT_TRUE(posted->isEmpty());
  settings_->setSystemNotifications(true);
  install(false);
  notify(*settings_, "无服务", "也记下");
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(logged(), (QStringList{"标题：正文", "无服务：也记下"}));
}

// The setting is read when the work runs on the main thread: settings gone by then (the program
// on its way out) cost nothing but the notification, which the log keeps.
TEST_F(NotifyTest, settingsGoneBeforeTheWorkRunsWriteTheAppLog) {
  auto posted = install(true);
  ::testing::internal::CaptureStdout();
  notify(*settings_, "远程桌面", "已断开");
  settings_.reset();
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(posted->isEmpty());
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

// A notification server on the test's own bus (run through dbus-run-session).
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Call {
    QString appName, summary, body;
    uint replacesId;
    QString desktopEntry;
  };
  QList<Call> calls;
  bool markup = true;

 public slots:
  QStringList GetCapabilities() {
    return markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
  }
  uint Notify(const QString& appName, uint replacesId, const QString& /*icon*/,
              const QString& summary, const QString& body, const QStringList& /*actions*/,
              const QVariantMap& hints, int /*timeout*/) {
    calls.append({appName, summary, body, replacesId, hints.value(QStringLiteral("desktop-entry")).toString()});
    return static_cast<uint>(calls.size());
  }
};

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

  FakeNotificationServer server;
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/Notifications", &server,
                                 QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));
  EXPECT_TRUE(poster.isAvailable());
  poster.post("远程桌面", "<b>peer</b> & co");
  poster.post("远程桌面", "again");
  QElapsedTimer timer;
  timer.start();
  while (server.calls.size() < 2 && timer.elapsed() < 5000) testing::runQueued();
  ASSERT_EQ(server.calls.size(), 2);
  // Under the product's name users know, with the menu entry it belongs to.
  EXPECT_EQ(server.calls[0].appName, "Quorlane");
  EXPECT_EQ(server.calls[0].desktopEntry, "veltrune");
  EXPECT_EQ(server.calls[0].summary, "远程桌面");
  EXPECT_EQ(server.calls[0].body, "&lt;b&gt;peer&lt;/b&gt; &amp; co");
  EXPECT_EQ(server.calls[0].replacesId, 0u);
  bus.unregisterService("org.freedesktop.Notifications");
  bus.unregisterObject("/org/freedesktop/Notifications");
}

}  // namespace
}  // namespace veltrune

#include "NotificationsTests.moc"
