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
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(message, 120000), context);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context, [watcher, done] {
    watcher->deleteLater();
    done(watcher->reply());
  });
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(QString unit, QObject* parent) : ServiceManager(parent), unit_(std::move(unit)) {}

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
      if (reply.errorName() == QLatin1String("org.freedesktop.systemd1.NoSuchUnit")) return done(std::nullopt, std::nullopt);
      return done(std::nullopt, ServiceFailure{reply.errorName(), reply.errorMessage()});
    }
    const auto path = reply.arguments().value(0).value<QDBusObjectPath>().path();
    auto get = QDBusMessage::createMethodCall(kService, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                              QStringLiteral("GetAll"));
    get << QStringLiteral("org.freedesktop.systemd1.Unit");
    callAsync(this, get, [done](const QDBusMessage& reply) {
      if (reply.type() == QDBusMessage::ErrorMessage) return done(std::nullopt, ServiceFailure{reply.errorName(), reply.errorMessage()});
      const auto properties = qdbus_cast<QVariantMap>(reply.arguments().value(0));
      UnitState state{properties.value("LoadState").toString(), properties.value("ActiveState").toString(),
                      properties.value("UnitFileState").toString()};
      if (state.loadState == QLatin1String("not-found")) return done(std::nullopt, std::nullopt);
      done(state, std::nullopt);
    });
  });
}

void SystemdServiceManager::enableAndStart(std::function<void(std::optional<ServiceFailure>)> done) {
  if (auto failure = noBus()) {
    QTimer::singleShot(0, this, [done, failure] { done(failure); });
    return;
  }
  auto enable = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("EnableUnitFiles"));
  enable << QStringList{unit_} << false << false;
  enable.setInteractiveAuthorizationAllowed(true);
  callAsync(this, enable, [this, done](const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ErrorMessage) return done(ServiceFailure{reply.errorName(), reply.errorMessage()});
    auto start = QDBusMessage::createMethodCall(kService, kPath, kManager, QStringLiteral("StartUnit"));
    start << unit_ << QStringLiteral("replace");
    start.setInteractiveAuthorizationAllowed(true);
    callAsync(this, start, [done](const QDBusMessage& reply) {
      if (reply.type() == QDBusMessage::ErrorMessage) return done(ServiceFailure{reply.errorName(), reply.errorMessage()});
      done(std::nullopt);
    });
  });
}

SocketDaemonManager::SocketDaemonManager(QString socketPath, QObject* parent)
    : ServiceManager(parent), socketPath_(std::move(socketPath)) {}

std::optional<ServiceFailure> SocketDaemonManager::missing() const {
  if (QFileInfo(socketPath_).exists()) return std::nullopt;
  return ServiceFailure{QString::fromLatin1(kNoDaemonSocketError),
                        QStringLiteral("隧道服务 packetmoor 没有在 %1 上运行").arg(socketPath_)};
}

void SocketDaemonManager::queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) {
  QTimer::singleShot(0, this, [this, done] {
    if (auto failure = missing()) return done(std::nullopt, failure);
    done(UnitState{QStringLiteral("loaded"), QStringLiteral("active"), QStringLiteral("static")}, std::nullopt);
  });
}

void SocketDaemonManager::enableAndStart(std::function<void(std::optional<ServiceFailure>)> done) {
  QTimer::singleShot(0, this, [this, done] { done(missing()); });
}

}  // namespace veltrune::network
