#pragma once
// The daemon's systemd unit, as the extension installer sees it: query its state; enable and
// start it, with polkit asking the user where the policy wants it. Never copies or installs a
// program: the unit and the binary come with the package.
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

struct UnitState {
  QString loadState;      // "loaded", "not-found", "masked", ...
  QString activeState;    // "active", "activating", "inactive", "failed", ...
  QString unitFileState;  // "enabled", "disabled", "static", ...
  bool operator==(const UnitState&) const = default;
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
  // None: the unit is unknown to systemd.
  virtual void queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) = 0;
  // Enables the unit and starts it; the user may be asked through polkit.
  virtual void enableAndStart(std::function<void(std::optional<ServiceFailure>)> done) = 0;
};

// systemd over the system bus (org.freedesktop.systemd1). Without a system bus every call fails
// with kNoSystemBusError.
class SystemdServiceManager : public ServiceManager {
  Q_OBJECT
 public:
  explicit SystemdServiceManager(QString unit = kDaemonUnit, QObject* parent = nullptr);
  void queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) override;
  void enableAndStart(std::function<void(std::optional<ServiceFailure>)> done) override;

 private:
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
  void enableAndStart(std::function<void(std::optional<ServiceFailure>)> done) override;

 private:
  std::optional<ServiceFailure> missing() const;
  QString socketPath_;
};

}  // namespace veltrune::network
