#pragma once
// Desktop notifications through org.freedesktop.Notifications, an optional service: where no
// session bus or no notification server is there, notify() writes the text to the app log
// instead, and nothing fails.

#include <QObject>
#include <QString>
#include <memory>

namespace veltrune {

class AppSettings;

// Where notifications go. Called on the main thread.
class NotificationPoster {
 public:
  virtual ~NotificationPoster() = default;
  // Whether a notification server can be reached now; `reason` says why not.
  virtual bool isAvailable(QString* reason = nullptr) = 0;
  // Posts one notification (a new one every call, never replacing an earlier one). Failures are
  // not reported.
  virtual void post(const QString& title, const QString& body) = 0;
};

// The notification server on the session bus. Texts are sent as plain text: where the server
// reads markup, they are escaped first.
class DBusNotificationPoster final : public NotificationPoster {
 public:
  bool isAvailable(QString* reason = nullptr) override;
  void post(const QString& title, const QString& body) override;

 private:
  enum class Markup { unknown, plain, markup };
  Markup markup_ = Markup::unknown;
};

// The process-wide poster; the D-Bus one unless the program or a test installed another.
NotificationPoster& notificationPoster();
void installNotificationPoster(std::unique_ptr<NotificationPoster> poster);

// Callable from any thread; the work runs on the main thread: with the system-notifications
// setting of `settings` on and a server reachable, a notification is posted; else (settings
// gone by then included) the info entry title + "：" + body goes to the app log.
void notify(AppSettings& settings, const QString& title, const QString& body);

// The answer to the start-up check that notifications can be shown (what a permission request
// is elsewhere): only logs, at debug level. Any thread.
void notificationPermissionResult(bool granted, const QString& error);

// The start-up check: asks notificationPoster() whether a server is there and reports through
// notificationPermissionResult(). Main thread.
void requestNotificationPermission();

}  // namespace veltrune
