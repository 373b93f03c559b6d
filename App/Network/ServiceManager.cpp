/*
 * Two managers answer the same four requests, one by asynchronous D-Bus calls to systemd and one
 * by looking for a socket file. Both answer later from the event loop, never inside the request
 * itself, so callers see one order of events in success and failure. Completions are tied to the
 * manager object and are dropped when it is destroyed first.
 */
#include "App/Network/ServiceManager.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QFileInfo>
#include <QTimer>

namespace veltrune::network {
namespace {

const QString kService = QStringLiteral("org.freedesktop.systemd1");
const QString kPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");

std::optional<ServiceFailure> noBus() {
  auto bus = QDBusConnection::systemBus();
  if (bus.isConnected()) return std::nullopt;
  return ServiceFailure{kNoSystemBusError, QStringLiteral("没有系统总线，无法管理隧道服务 packetmoor.service")};
}

// Sends `message` and hands its reply to `done` on this thread.
void callAsync(QObject* context, const QDBusMessage& message, std::function<void(const QDBusMessage&)> done) {
  // The limit is 120000 ms, two minutes, because a call can stay open while the user types a
  // password. The context owns the watcher, which goes away with it if no reply has come.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(message, 120000), context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
    // The watcher is still emitting its signal here, so it is deleted later and its reply can be
    // read below.
    watcher->deleteLater();
    done(watcher->reply());
  });
}

}  // namespace

bool UnitState::isRunning() const {
  return activeState == QLatin1String("active") || activeState == QLatin1String("reloading");
}

// "inactive" and "failed" need a start; "activating" does not, as a start is already under way.
bool UnitState::needsStarting() const { return !isRunning() && activeState != QLatin1String("activating"); }

// The prefix test takes in both "linked" and "linked-runtime". "static" and "masked" give false.
bool UnitState::needsEnabling() const {
  return unitFileState == QLatin1String("disabled") || unitFileState.startsWith(QLatin1String("linked"));
}

SystemdServiceManager::SystemdServiceManager(QString unit, QObject* parent) : ServiceManager(parent), unit_(std::move(unit)) {}

// Takes two calls: LoadUnit turns the unit's name into an object path, then GetAll reads the
// properties at that path. An unknown unit is reported as neither state nor failure, so callers
// must check for both being empty.
void SystemdServiceManager::queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) {
  if (auto failure = noBus()) {
    QTimer::singleShot(0, this, [done, failure] { done(std::nullopt, failure); });
    return;
  }
  // LoadUnit answers for a unit that is not running too; "not-found" tells it is unknown.
  auto load = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("LoadUnit"));
  load << unit_;
  callAsync(this, load, [this, done](const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
      if (reply.errorName() == QLatin1String(kNoSuchUnitError)) return done(std::nullopt, std::nullopt);
      return done(std::nullopt, ServiceFailure{reply.errorName(), reply.errorMessage()});
    }
    const auto path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    auto get = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("GetAll"));
    // Names the interface whose properties are wanted; the three read below belong to it.
    get << QStringLiteral("org.freedesktop.systemd1.Unit");
    callAsync(this, get, [done](const QDBusMessage& reply) {
      if (reply.type() == QDBusMessage::ErrorMessage) return done(std::nullopt, ServiceFailure{reply.errorName(), reply.errorMessage()});
      const auto properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
      // A property absent from the reply becomes an empty string, and an empty activeState counts
      // as needing a start.
      UnitState state{properties.value("LoadState").toString(), properties.value("ActiveState").toString(),
                      properties.value("UnitFileState").toString()};
      if (state.loadState == QLatin1String("not-found")) return done(std::nullopt, std::nullopt);
      done(state, std::nullopt);
    });
  });
}

void SystemdServiceManager::authorizedCall(const QString& method, const QVariantList& arguments, Done done) {
  if (auto failure = noBus()) {
    QTimer::singleShot(0, this, [done, failure] { done(failure); });
    return;
  }
  auto call = QDBusMessage::createMethodCall(kService, kPath, kManager, method);
  call.setArguments(arguments);
  // Without this flag the call is refused when authorization needs the user, instead of polkit
  // asking.
  call.setInteractiveAuthorizationAllowed(true);
  callAsync(this, call, [done](const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) return done(ServiceFailure{reply.errorName(), reply.errorMessage()});
    // No failure means that systemd accepted the request. StartUnit replies once its job is
    // queued, so the unit may still be starting; queryUnit tells its state.
    done(std::nullopt);
  });
}

// Enabling only sets up the links used at boot; a stopped unit stays stopped until startUnit.
void SystemdServiceManager::enableUnit(Done done) {
  // runtime false (for good, not until reboot), force false (never over another unit's link).
  authorizedCall(QStringLiteral("EnableUnitFiles"), {QStringList{unit_}, false, false}, std::move(done));
}

void SystemdServiceManager::startUnit(Done done) {
  // "replace" lets this job take the place of a conflicting one already queued for the unit.
  authorizedCall(QStringLiteral("StartUnit"), {unit_, QStringLiteral("replace")}, std::move(done));
}

void SystemdServiceManager::tryRestartUnit(Done done) {
  // A unit that is not running is left stopped, and the call still succeeds.
  authorizedCall(QStringLiteral("TryRestartUnit"), {unit_, QStringLiteral("replace")}, std::move(done));
}

SocketDaemonManager::SocketDaemonManager(QString socketPath, QObject* parent)
    : ServiceManager(parent), socketPath_(std::move(socketPath)) {}

// Looks only for the path and opens no connection, so a file left behind by a daemon that has
// ended also counts.
std::optional<ServiceFailure> SocketDaemonManager::missing() const {
  if (QFileInfo(socketPath_).exists()) return std::nullopt;
  return ServiceFailure{QString::fromLatin1(kNoDaemonSocketError),
                        QStringLiteral("隧道服务 packetmoor 没有在 %1 上运行").arg(socketPath_)};
}

void SocketDaemonManager::queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) {
  // The check runs when the timer fires, so the answer reflects the socket at that moment and not
  // at the call.
  QTimer::singleShot(0, this, [this, done] {
    if (auto failure = missing()) return done(std::nullopt, failure);
    // These fixed values make isRunning true and needsEnabling false, so a caller going by them
    // has nothing to enable or start.
    done(UnitState{QStringLiteral("loaded"), QStringLiteral("active"), QStringLiteral("static")}, std::nullopt);
  });
}

void SocketDaemonManager::enableUnit(Done done) {
  // Nothing is changed: the request succeeds if the socket exists and fails otherwise, as
  // startUnit does below.
  QTimer::singleShot(0, this, [this, done] { done(missing()); });
}

void SocketDaemonManager::startUnit(Done done) {
  QTimer::singleShot(0, this, [this, done] { done(missing()); });
}

void SocketDaemonManager::tryRestartUnit(Done done) {
  QTimer::singleShot(0, this, [this, done] {
    // Fails whether or not the socket exists, so a caller cannot take the old daemon for a
    // restarted one.
    done(ServiceFailure{QString::fromLatin1(kNoDaemonSocketError),
                        QStringLiteral("隧道服务 packetmoor 由启动它的人重启，不经 systemd（%1）").arg(socketPath_)});
  });
}

}  // namespace veltrune::network
