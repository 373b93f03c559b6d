#pragma once
// Desktop notifications through org.freedesktop.Notifications, an optional service: where no
// session bus or no notification server is there, notify() writes the text to the app log
// instead, and nothing fails. Nothing here waits for the bus: whether a server is there is asked
// once, without waiting, and followed from then on as its name comes and goes, and every call to
// it is asynchronous, with bounded numbers in flight and waiting.

#include <QString>
#include <cstddef>
#include <functional>
#include <memory>

namespace veltrune {

class AppSettings;

// Where notifications go. Called on the main thread.
class NotificationPoster {
 public:
  virtual ~NotificationPoster() = default;
  // Whether a notification server can be reached, as far as known now (false while not yet
  // known); `reason` says why not. Never waits.
  virtual bool isAvailable(QString* reason = nullptr) = 0;
  // Runs `then` on the main thread once isAvailable() gives a known answer: at once when it does
  // already, else when the bus has answered.
  virtual void whenKnown(std::function<void()> then) { then(); }
  // Posts one notification (a new one every call, never replacing an earlier one). Never waits;
  // failures are not reported.
  virtual void post(const QString& title, const QString& body) = 0;
};

// The notification server on the session bus. Texts are sent as plain text: where the server
// reads markup (asked once per server, before its first notification), they are escaped first.
// At most kMaxInFlight notifications wait for the server's answer and kMaxWaiting more for their
// turn; one past those goes to the app log instead, so a server that stops answering costs a
// bounded few. The bus is first asked on first use, on the main thread of a running application;
// what it watches lives as long as that application.
class DBusNotificationPoster final : public NotificationPoster {
 public:
  static constexpr int kMaxInFlight = 8;
  static constexpr std::size_t kMaxWaiting = 32;
  static constexpr std::size_t kMaxWhenKnown = 64;

  DBusNotificationPoster();
  ~DBusNotificationPoster() override;
  DBusNotificationPoster(const DBusNotificationPoster&) = delete;
  DBusNotificationPoster& operator=(const DBusNotificationPoster&) = delete;

  bool isAvailable(QString* reason = nullptr) override;
  void whenKnown(std::function<void()> then) override;
  void post(const QString& title, const QString& body) override;

  // Calls to the server not yet answered, and notifications waiting for their turn (tests).
  int inFlight() const;
  std::size_t waiting() const;

 private:
  struct Bus;
  std::shared_ptr<Bus> bus_;
};

// The process-wide poster; the D-Bus one unless the program or a test installed another.
NotificationPoster& notificationPoster();
void installNotificationPoster(std::unique_ptr<NotificationPoster> poster);

// Callable from any thread; the work runs on the main thread, once the poster knows whether a
// server is there: with the system-notifications setting of `settings` on and a server
// reachable, a notification is posted; else (settings gone by then included) the info entry
// title + "：" + body goes to the app log.
void notify(AppSettings& settings, const QString& title, const QString& body);

// The answer to the start-up check that notifications can be shown (what a permission request
// is elsewhere): only logs, at debug level. Any thread.
void notificationPermissionResult(bool granted, const QString& error);

// The start-up check: once notificationPoster() knows whether a server is there, reports it
// through notificationPermissionResult(). Main thread; does not wait.
void requestNotificationPermission();

}  // namespace veltrune
