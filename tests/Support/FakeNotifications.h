#pragma once
// Desktop notifications in tests. A recording poster whose record is shared (the test keeps a
// handle on it after handing the poster over), with a switch for whether a server is there; a
// scope that installs a poster and puts the previous one back when it ends, however the test
// ends; and a notification server the test serves on its own session bus (VELTRUNE_TEST_DBUS:
// the test runs under tests/Support/with-private-bus.sh), registered while it lives. A target that uses the
// server lists this header among its sources, for moc. Main thread.

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <gtest/gtest.h>
#include <memory>
#include <utility>

#include "App/Core/Notifications.h"

namespace veltrune::testing {

// What a recording poster was given, and whether it says a server is there.
struct PostedNotifications {
  QList<std::pair<QString, QString>> posted;  // title, body
  bool available = true;
};

class RecordingPoster final : public NotificationPoster {
 public:
  explicit RecordingPoster(std::shared_ptr<PostedNotifications> record = std::make_shared<PostedNotifications>())
      : record_(std::move(record)) {}
  bool isAvailable(QString* reason) override {
    if (!record_->available && reason != nullptr) *reason = QStringLiteral("没有桌面通知服务");
    return record_->available;
  }
  void post(const QString& title, const QString& body) override { record_->posted.append({title, body}); }
  const std::shared_ptr<PostedNotifications>& record() const { return record_; }

 private:
  std::shared_ptr<PostedNotifications> record_;
};

// A poster that says no server is there, as on a machine without one.
inline std::unique_ptr<RecordingPoster> unavailablePoster() {
  auto record = std::make_shared<PostedNotifications>();
  record->available = false;
  return std::make_unique<RecordingPoster>(std::move(record));
}

// Installs `poster` for as long as it lives, then the one that was there before. The program's
// install replaces (and deletes) the poster it held, so what goes back is an equal one: a new
// D-Bus poster, or a recording poster with the same record. Any other kind cannot be put back: that is
// a failure of the test that installed it.
class ScopedPoster {
 public:
  explicit ScopedPoster(std::unique_ptr<NotificationPoster> poster) : previous_(sameAs(notificationPoster())) {
    installNotificationPoster(std::move(poster));
  }
  ScopedPoster(const ScopedPoster&) = delete;
  ScopedPoster& operator=(const ScopedPoster&) = delete;
  ~ScopedPoster() {
    if (previous_ == nullptr) {
      ADD_FAILURE() << "the poster before this scope was of a kind it cannot put back; the D-Bus one goes back";
      previous_ = std::make_unique<DBusNotificationPoster>();
    }
    installNotificationPoster(std::move(previous_));
  }

 private:
  static std::unique_ptr<NotificationPoster> sameAs(NotificationPoster& current) {
    if (dynamic_cast<DBusNotificationPoster*>(&current) != nullptr) return std::make_unique<DBusNotificationPoster>();
    if (auto* recording = dynamic_cast<RecordingPoster*>(&current)) return std::make_unique<RecordingPoster>(recording->record());
    return nullptr;
  }

  std::unique_ptr<NotificationPoster> previous_;
};

// A recording poster installed for as long as it lives.
class RecordedNotifications {
 public:
  explicit RecordedNotifications(bool available = true) : installed_(std::make_unique<RecordingPoster>(record_)) {
    record_->available = available;
  }
  const QList<std::pair<QString, QString>>& posted() const { return record_->posted; }
  void setAvailable(bool available) { record_->available = available; }

 private:
  std::shared_ptr<PostedNotifications> record_ = std::make_shared<PostedNotifications>();
  ScopedPoster installed_;
};

// A notification server on the test's own session bus, there while it lives (registered()
// says whether the bus took it). It speaks over a connection of its own, as a server in another
// process would, so every call to it really crosses the bus. With `answers` off it takes
// notifications and never answers them, as a server that hangs.
class FakeNotificationServer : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Call {
    QString appName, summary, body;
    uint replacesId = 0;
    QString desktopEntry;
  };
  QList<Call> calls;
  bool markup = true;  // whether it says it reads markup in the body
  bool answers = true;

  FakeNotificationServer()
      : connectionName_(QStringLiteral("veltrune-fake-notifications-%1").arg(++instances())),
        bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)) {
    registered_ = bus_.isConnected() &&
                  bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots);
    if (registered_ && !bus_.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
      bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
      registered_ = false;
    }
  }
  ~FakeNotificationServer() override {
    if (registered_) {
      bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    QDBusConnection::disconnectFromBus(connectionName_);
  }
  bool registered() const { return registered_; }

 public slots:
  QStringList GetCapabilities() {
    return markup ? QStringList{QStringLiteral("body"), QStringLiteral("body-markup")} : QStringList{QStringLiteral("body")};
  }
  uint Notify(const QString& appName, uint replacesId, const QString& /*icon*/, const QString& summary, const QString& body,
              const QStringList& /*actions*/, const QVariantMap& hints, int /*timeout*/) {
    calls.append({appName, summary, body, replacesId, hints.value(QStringLiteral("desktop-entry")).toString()});
    if (!answers) setDelayedReply(true);  // and never sent
    return static_cast<uint>(calls.size());
  }

 private:
  static int& instances() {
    static int count = 0;
    return count;
  }
  QString connectionName_;
  QDBusConnection bus_;
  bool registered_ = false;
};

}  // namespace veltrune::testing
