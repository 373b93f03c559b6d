#include "App/Core/Notifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QVariantMap>

#include <deque>
#include <optional>
#include <utility>
#include <vector>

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

void logInstead(const QString& title, const QString& body) {
  appLog(LogEntry::Level::info, title + QStringLiteral("：") + body);
}

void notifyNow(const AppSettings* settings, const QString& title, const QString& body) {
  auto& poster = notificationPoster();
  if (settings != nullptr && settings->systemNotifications() && poster.isAvailable()) {
    poster.post(title, body);
    return;
  }
  logInstead(title, body);
}

}  // namespace

// What the poster knows of the bus and what it has handed it. Main thread only. The watchers live
// under `context`, a child of the application, and reach this through weak pointers, so neither
// the poster's end nor the application's leaves anything calling into what is gone.
struct DBusNotificationPoster::Bus : std::enable_shared_from_this<Bus> {
  enum class Markup { unknown, asking, plain, markup };

  bool started = false;
  bool connected = false;
  std::optional<bool> owned;        // the server's name has an owner
  std::optional<bool> activatable;  // the bus can start a server under that name
  Markup markup = Markup::unknown;
  std::uint64_t server = 0;         // counts the name's new owners; a late answer of another is ignored
  int inFlight = 0;
  std::deque<std::pair<QString, QString>> waiting;
  std::vector<std::function<void()>> whenKnown;
  QPointer<QObject> context;

  bool known() const { return started && (!connected || (owned && activatable)); }
  bool available() const { return connected && (owned.value_or(false) || activatable.value_or(false)); }

  // The first use on the main thread of a running application asks the bus, without waiting:
  // whether the name has an owner and whether it can be started; a watcher follows the owner
  // from then on.
  void start() {
    QCoreApplication* app = QCoreApplication::instance();
    if (started || app == nullptr || QThread::currentThread() != app->thread()) return;
    started = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    connected = bus.isConnected();
    if (!connected) {
      settle();
      return;
    }
    context = new QObject(app);
    const std::weak_ptr<Bus> weak = weak_from_this();
    // The watcher's match rule goes to the bus before the question below, so no change of owner
    // falls between the answer and the first signal.
    auto* watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, context);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, context,
                     [weak](const QString&, const QString&, const QString& newOwner) {
                       if (auto self = weak.lock()) self->ownerChanged(!newOwner.isEmpty());
                     });
    askBus(QStringLiteral("NameHasOwner"), {kService}, [weak](const QDBusMessage& reply) {
      auto self = weak.lock();
      if (!self) return;
      self->owned = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
      self->settle();
    });
    askBus(QStringLiteral("ListActivatableNames"), {}, [weak](const QDBusMessage& reply) {
      auto self = weak.lock();
      if (!self) return;
      self->activatable =
          reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toStringList().contains(kService);
      self->settle();
    });
  }

  void askBus(const QString& method, const QVariantList& arguments, std::function<void(const QDBusMessage&)> done) {
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), method);
    ask.setArguments(arguments);
    call(ask, std::move(done));
  }

  // One asynchronous call; `done` gets its reply (an error message when it failed or timed out).
  void call(const QDBusMessage& message, std::function<void(const QDBusMessage&)> done) {
    if (!context) return;
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done = std::move(done)] {
      watcher->deleteLater();
      done(watcher->reply());
    });
  }

  void ownerChanged(bool hasOwner) {
    owned = hasOwner;
    // Another server may read markup where the last one did not: ask it before its first.
    server += 1;
    markup = Markup::unknown;
    settle();
  }

  void settle() {
    if (!known()) return;
    std::vector<std::function<void()>> ready;
    ready.swap(whenKnown);
    for (auto& then : ready) then();
    pump();
  }

  void pump() {
    if (!known()) return;
    if (!available()) {
      // The server went away with notifications still waiting: the log keeps them.
      std::deque<std::pair<QString, QString>> left;
      left.swap(waiting);
      for (const auto& [title, body] : left) logInstead(title, body);
      return;
    }
    if (waiting.empty()) return;
    if (markup == Markup::unknown) {
      askCapabilities();
      return;
    }
    if (markup == Markup::asking) return;
    while (inFlight < kMaxInFlight && !waiting.empty()) {
      auto [title, body] = std::move(waiting.front());
      waiting.pop_front();
      send(title, body);
    }
  }

  void askCapabilities() {
    markup = Markup::asking;
    const std::uint64_t asked = server;
    const std::weak_ptr<Bus> weak = weak_from_this();
    // Where the server is started on demand, this is what starts it.
    call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")),
         [weak, asked](const QDBusMessage& reply) {
           auto self = weak.lock();
           if (!self || self->markup != Markup::asking) return;
           if (asked != self->server) {
             self->markup = Markup::unknown;  // a new server came meanwhile: ask it
           } else {
             const bool readsMarkup = reply.type() == QDBusMessage::ReplyMessage &&
                                      reply.arguments().value(0).toStringList().contains(QStringLiteral("body-markup"));
             self->markup = readsMarkup ? Markup::markup : Markup::plain;
           }
           self->pump();
         });
  }

  void send(const QString& title, const QString& body) {
    // Texts may come from peers: never let them become markup.
    const QString shownBody = markup == Markup::markup ? body.toHtmlEscaped() : body;
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Shown under the product's name; the hint names the menu entry, whose icon servers may use.
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("veltrune"));
    notify << QString::fromLatin1(kProductName) << 0u << QStringLiteral("veltrune") << title << shownBody << QStringList()
           << hints << -1;
    // Each call makes a new notification (replaces_id 0); the answer only frees its place.
    inFlight += 1;
    const std::weak_ptr<Bus> weak = weak_from_this();
    call(notify, [weak](const QDBusMessage&) {
      auto self = weak.lock();
      if (!self) return;
      self->inFlight -= 1;
      self->pump();
    });
  }
};

DBusNotificationPoster::DBusNotificationPoster() : bus_(std::make_shared<Bus>()) {}

DBusNotificationPoster::~DBusNotificationPoster() {
  // Ends the watchers and the calls' watchers; none of them calls back.
  delete bus_->context.data();
}

bool DBusNotificationPoster::isAvailable(QString* reason) {
  bus_->start();
  if (bus_->available()) return true;
  if (reason != nullptr) {
    *reason = bus_->started && !bus_->connected ? QStringLiteral("没有会话总线") : QStringLiteral("没有桌面通知服务");
  }
  return false;
}

void DBusNotificationPoster::whenKnown(std::function<void()> then) {
  bus_->start();
  // Nothing is known without a running application; and past a few, callers wait no longer.
  if (bus_->known() || !bus_->started || bus_->whenKnown.size() >= kMaxWhenKnown) {
    then();
    return;
  }
  bus_->whenKnown.push_back(std::move(then));
}

void DBusNotificationPoster::post(const QString& title, const QString& body) {
  bus_->start();
  if (bus_->waiting.size() >= kMaxWaiting || !bus_->started) {
    logInstead(title, body);
    return;
  }
  bus_->waiting.emplace_back(title, body);
  bus_->pump();
}

int DBusNotificationPoster::inFlight() const { return bus_->inFlight; }

std::size_t DBusNotificationPoster::waiting() const { return bus_->waiting.size(); }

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
      [settings = QPointer<AppSettings>(&settings), title, body] {
        notificationPoster().whenKnown([settings, title, body] { notifyNow(settings, title, body); });
      },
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
  notificationPoster().whenKnown([] {
    QString reason;
    const bool available = notificationPoster().isAvailable(&reason);
    notificationPermissionResult(available, available ? QString() : reason);
  });
}

}  // namespace veltrune
