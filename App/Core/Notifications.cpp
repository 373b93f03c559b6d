#include "App/Core/Notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QMetaObject>
#include <QPointer>
#include <QVariantMap>

#include "App/Core/AppLog.h"
#include "App/Core/AppSettings.h"
#include "App/Core/ProductName.h"

namespace veltrune {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

std::unique_ptr<NotificationPoster>& posterStorage() {
  static std::unique_ptr<NotificationPoster> poster = std::make_unique<DBusNotificationPoster>();
  return poster;
}

void notifyOnMainThread(const AppSettings* settings, const QString& title, const QString& body) {
  QString reason;
  auto& poster = notificationPoster();
  if (settings != nullptr && settings->systemNotifications() && poster.isAvailable(&reason)) {
    poster.post(title, body);
    return;
  }
  appLog(LogEntry::Level::info, title + QStringLiteral("：") + body);
}

}  // namespace

bool DBusNotificationPoster::isAvailable(QString* reason) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    if (reason) *reason = QStringLiteral("没有会话总线");
    return false;
  }
  QDBusConnectionInterface* daemon = bus.interface();
  if (daemon == nullptr) {
    if (reason) *reason = QStringLiteral("没有会话总线");
    return false;
  }
  if (daemon->isServiceRegistered(kService).value()) return true;
  const QStringList activatable = daemon->activatableServiceNames().value();
  if (activatable.contains(kService)) return true;
  if (reason) *reason = QStringLiteral("没有桌面通知服务");
  return false;
}

void DBusNotificationPoster::post(const QString& title, const QString& body) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (markup_ == Markup::unknown) {
    const QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    const QDBusReply<QStringList> capabilities = bus.call(ask, QDBus::Block, 2000);
    markup_ = capabilities.isValid() && capabilities.value().contains(QStringLiteral("body-markup"))
                  ? Markup::markup
                  : Markup::plain;
  }
  // Texts may come from peers: never let them become markup.
  const QString shownBody = markup_ == Markup::markup ? body.toHtmlEscaped() : body;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  // Shown under the product's name; the hint names the menu entry, whose icon servers may use.
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("veltrune"));
  call << QString::fromLatin1(kProductName) << 0u << QStringLiteral("veltrune") << title << shownBody
       << QStringList() << hints << -1;
  // Fire and forget: each call makes a new notification (replaces_id 0).
  bus.asyncCall(call);
}

NotificationPoster& notificationPoster() { return *posterStorage(); }

void installNotificationPoster(std::unique_ptr<NotificationPoster> poster) {
  posterStorage() = std::move(poster);
}

void notify(AppSettings& settings, const QString& title, const QString& body) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  // Read on the main thread, where the settings live; this call may come from any thread.
  QMetaObject::invokeMethod(
      app,
      [settings = QPointer<AppSettings>(&settings), title, body] { notifyOnMainThread(settings, title, body); },
      Qt::QueuedConnection);
}

void notificationPermissionResult(bool granted, const QString& error) {
  if (!error.isEmpty()) {
    appLog(LogEntry::Level::debug, QStringLiteral("申请通知权限失败：") + error);
  } else if (!granted) {
    appLog(LogEntry::Level::debug, "用户未授予通知权限");
  }
}

void requestNotificationPermission() {
  QString reason;
  const bool available = notificationPoster().isAvailable(&reason);
  notificationPermissionResult(available, available ? QString() : reason);
}

}  // namespace veltrune
