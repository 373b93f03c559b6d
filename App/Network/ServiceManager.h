#pragma once
// The daemon's systemd unit, as the extension installer sees it: query its state (no
// authorization needed), and enable, start or restart it, each of which may make polkit ask the
// user for an administrator's password. Never copies or installs a program: the unit and the
// binary come with the package.
//
// Threads: main thread; completions run there, once each.

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace veltrune::network {

inline constexpr const char* kDaemonUnit = "packetmoor.service";
inline constexpr const char* kNoSystemBusError = "veltrune.NoSystemBus";
inline constexpr const char* kNoDaemonSocketError = "veltrune.NoDaemonSocket";
inline constexpr const char* kNoSuchUnitError = "org.freedesktop.systemd1.NoSuchUnit";
inline constexpr const char* kUnitMaskedError = "org.freedesktop.systemd1.UnitMasked";

struct UnitState {
  QString loadState;      // "loaded", "not-found", "masked", ...
  QString activeState;    // "active", "activating", "inactive", "failed", ...
  QString unitFileState;  // "enabled", "disabled", "static", ...
  bool operator==(const UnitState&) const = default;

  bool isRunning() const;  // active (or reloading)
  // Neither running nor on its way there ("activating"): it needs a start.
  bool needsStarting() const;
  // Switched off for good by an administrator: neither enabling nor starting can work.
  bool isMasked() const { return loadState == QLatin1String("masked"); }
  // Not set to start with the system: "disabled", or only linked into place.
  bool needsEnabling() const;
};

struct ServiceFailure {
  QString name;     // the D-Bus error name, kNoSystemBusError or kNoDaemonSocketError
  QString message;  // its description
  bool operator==(const ServiceFailure&) const = default;
};

class ServiceManager : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  using Done = std::function<void(std::optional<ServiceFailure>)>;
  // None: the unit is unknown to systemd. Never asks the user anything.
  virtual void queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) = 0;
  // Each of these may make polkit ask the user (an administrator's password by the stock policy).
  virtual void enableUnit(Done done) = 0;      // start with the system from now on
  virtual void startUnit(Done done) = 0;
  virtual void tryRestartUnit(Done done) = 0;  // restarts it if it runs, so the installed program runs
};

// systemd over the system bus (org.freedesktop.systemd1). Without a system bus every call fails
// with kNoSystemBusError.
class SystemdServiceManager : public ServiceManager {
  Q_OBJECT
 public:
  explicit SystemdServiceManager(QString unit = kDaemonUnit, QObject* parent = nullptr);
  void queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) override;
  void enableUnit(Done done) override;
  void startUnit(Done done) override;
  void tryRestartUnit(Done done) override;

 private:
  // Calls a method of the manager that needs authorization, letting polkit ask the user.
  void authorizedCall(const QString& method, const QVariantList& arguments, Done done);
  QString unit_;
};

// A daemon started by someone else and named by its control socket (VELTRUNE_CONTROL_SOCKET, the
// local run): systemd has nothing to enable or start for it, so it counts as running while its
// socket exists. Asking systemd instead would start the system's own unit, or refuse to connect
// where none is installed.
class SocketDaemonManager : public ServiceManager {
  Q_OBJECT
 public:
  explicit SocketDaemonManager(QString socketPath, QObject* parent = nullptr);
  void queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) override;
  void enableUnit(Done done) override;
  void startUnit(Done done) override;
  // Whoever started that daemon restarts it: this fails, saying so.
  void tryRestartUnit(Done done) override;

 private:
  std::optional<ServiceFailure> missing() const;
  QString socketPath_;
};

}  // namespace veltrune::network
