#pragma once
// The program's side of the tunnel profile: load, save, start and stop the daemon's one profile,
// follow its status, and pass provider messages to the running tunnel.
//
// Threads: made, used and answered on the main thread. Every completion runs exactly once on
// that thread, unless the control object is destroyed first. statusChanged is emitted there too.

#include <QByteArray>
#include <QObject>

#include <functional>
#include <optional>
#include <string>

#include "Platform/Tunnel/ControlProtocol.h"

namespace veltrune::network {

using platform::control::TunnelStatus;

struct ProfileError {
  std::string domain;  // "VPN" for the road's own errors, "packetmoor" for the daemon's
  int code = 0;
  // The localized description shown to the user: one of our fixed Chinese sentences, never a
  // text that came from the daemon.
  std::string message;
  // What actually happened (the daemon's own words), for the log only; may be empty.
  std::string detail;
  bool operator==(const ProfileError&) const = default;
};

// What the daemon behind the connection said of itself when it answered.
struct DaemonFacts {
  QString interfaceName;         // its tunnel device ("" until a daemon says)
  bool programReplaced = false;  // its program file was replaced since it started
  bool operator==(const DaemonFacts&) const = default;
};

class ProfileControl : public QObject {
  Q_OBJECT
 public:
  using Done = std::function<void(std::optional<ProfileError>)>;
  using Loaded = std::function<void(std::optional<platform::control::TunnelProfile>, std::optional<ProfileError>)>;
  // The reply's bytes (none: answered without bytes), or the error; `instance` names the daemon
  // process that answered, so a reply from an earlier daemon can be told apart.
  using Replied = std::function<void(std::optional<QByteArray> reply, std::optional<ProfileError> error, QString instance)>;

  using QObject::QObject;
  ~ProfileControl() override = default;

  // The saved profile (none when nothing is saved) and the tunnel's status as last known.
  virtual void load(Loaded done) = 0;
  virtual void save(const platform::control::TunnelProfile& profile, Done done) = 0;
  virtual void start(Done done) = 0;
  virtual void stop(Done done) = 0;
  virtual void sendProviderMessage(const QByteArray& message, Replied done) = 0;

  // invalid while no daemon answers, disconnected after the connection to it was lost.
  virtual TunnelStatus status() const = 0;
  // The daemon process behind the connection ("" while there is none).
  virtual QString instance() const = 0;
  // As the daemon last said on a connection (empty before any did).
  virtual DaemonFacts daemonFacts() const { return {}; }

 signals:
  void statusChanged(veltrune::platform::control::TunnelStatus status);
  void instanceChanged(const QString& instance);
  // A daemon answered on a new connection, and daemonFacts() holds what it said: it may have been
  // started (or upgraded) since the last one.
  void daemonAnswered();
};

}  // namespace veltrune::network
