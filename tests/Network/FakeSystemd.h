#pragma once
// A stand-in for systemd's manager on a private bus: org.freedesktop.systemd1 with the calls the
// extension installer makes, one unit whose state the test sets, and a record of every call. The
// calls that real systemd lets through only after polkit agreed (enable, start, restart) are
// counted apart, with whether the caller allowed polkit to ask the user.

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace veltrune::testing {

class FakeSystemdUnit : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Unit")
  Q_PROPERTY(QString LoadState MEMBER loadState)
  Q_PROPERTY(QString ActiveState MEMBER activeState)
  Q_PROPERTY(QString UnitFileState MEMBER unitFileState)
  Q_PROPERTY(QString Id MEMBER id)
 public:
  QString loadState = QStringLiteral("loaded");
  QString activeState = QStringLiteral("inactive");
  QString unitFileState = QStringLiteral("disabled");
  QString id = QStringLiteral("packetmoor.service");
};

class FakeSystemdManager : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
 public:
  static constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/packetmoor_2eservice";

  explicit FakeSystemdManager(FakeSystemdUnit& unit) : unit_(unit) {}

  QStringList calls;            // every method, in order
  int authorizingCalls = 0;     // enable, start, restart
  bool allInteractive = true;   // each of those allowed polkit to ask
  std::optional<QString> refuseWith;  // an error name for the next authorizing call
  bool refuseAlways = false;          // ... and every one after it
  bool installed = true;        // false: LoadUnit answers NoSuchUnit

 public slots:
  QDBusObjectPath LoadUnit(const QString& name) {
    calls << QStringLiteral("LoadUnit ") + name;
    if (!installed || name != unit_.id) {
      sendErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"), QStringLiteral("Unit %1 not found.").arg(name));
      return {};
    }
    return QDBusObjectPath(QString::fromLatin1(kUnitPath));
  }
  bool EnableUnitFiles(const QStringList& files, bool runtime, bool force) {
    calls << QStringLiteral("EnableUnitFiles %1 %2 %3").arg(files.join(','), runtime ? "runtime" : "persistent",
                                                            force ? "force" : "noforce");
    if (refused()) return false;
    unit_.unitFileState = QStringLiteral("enabled");
    return true;
  }
  QDBusObjectPath StartUnit(const QString& name, const QString& mode) {
    calls << QStringLiteral("StartUnit %1 %2").arg(name, mode);
    if (refused()) return {};
    unit_.activeState = QStringLiteral("active");
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/1"));
  }
  QDBusObjectPath TryRestartUnit(const QString& name, const QString& mode) {
    calls << QStringLiteral("TryRestartUnit %1 %2").arg(name, mode);
    if (refused()) return {};
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/2"));
  }

 private:
  bool refused() {
    ++authorizingCalls;
    if (!message().isInteractiveAuthorizationAllowed()) allInteractive = false;
    if (!refuseWith) return false;
    sendErrorReply(*refuseWith, QStringLiteral("Access denied"));
    if (!refuseAlways) refuseWith.reset();
    return true;
  }
  FakeSystemdUnit& unit_;
};

}  // namespace veltrune::testing
