#pragma once
// ProfileControl over packetmoor's control socket. The blocking control client runs on two
// worker threads of its own (profile calls; provider messages), so neither waits behind the
// other and the main thread never blocks.
//
// Trust: after each connect the socket's peer credentials (SO_PEERCRED) must name the expected
// uid (root; tests name their own) before anything is sent: a profile carries the login token
// and the relay key. A refused peer is dropped and tried again later like a lost daemon.
//
// A lost connection reads as disconnected and is retried every reconnectDelay; the status
// stream of the new connection starts with the daemon's current state.

#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>

#include "App/Network/ProfileControl.h"
#include "Platform/Tunnel/ControlClient.h"

namespace veltrune::network {

struct DaemonProfileControlOptions {
  std::string socketPath = platform::control::kDefaultSocketPath;
  unsigned trustedUid = 0;  // root; tests set their own uid
  std::chrono::milliseconds reconnectDelay{1000};
  std::chrono::milliseconds callTimeout{15000};
};

class DaemonProfileControl : public ProfileControl {
  Q_OBJECT
 public:
  explicit DaemonProfileControl(DaemonProfileControlOptions options = {}, QObject* parent = nullptr);
  ~DaemonProfileControl() override;

  void load(Loaded done) override;
  void save(const platform::control::TunnelProfile& profile, Done done) override;
  void start(Done done) override;
  void stop(Done done) override;
  void sendProviderMessage(const QByteArray& message, Replied done) override;
  TunnelStatus status() const override { return status_; }
  QString instance() const override { return instance_; }
  DaemonFacts daemonFacts() const override { return facts_; }

  // Why the last connect failed or was refused ("" after a good one).
  QString lastConnectProblem() const { return lastProblem_; }

 private:
  struct Link;  // shared with the worker and reader threads; outlives this object if it must
  void connectNow();
  void onTrusted(QString instance);
  void onConnected(quint64 generation, QString instance, TunnelStatus status, std::optional<DaemonFacts> facts);
  void onConnectFailed(QString problem);
  void onLost(quint64 generation);
  void onEvent(quint64 generation, TunnelStatus status);
  void applyStatus(TunnelStatus status);

  DaemonProfileControlOptions options_;
  std::shared_ptr<Link> link_;
  QThread controlThread_;
  QThread messageThread_;
  QObject* controlWorker_ = nullptr;
  QObject* messageWorker_ = nullptr;
  TunnelStatus status_ = TunnelStatus::invalid;
  // The connection whose event stream has spoken: its events are newer than the answer to its
  // subscription, which may reach this thread after them.
  quint64 streamGeneration_ = 0;
  QString instance_;
  DaemonFacts facts_;
  QString lastProblem_;
  bool reconnectPending_ = false;
};

// The identity of a process: "pid:start time" from /proc, or "pid" where /proc says nothing.
QString processInstance(int pid);

}  // namespace veltrune::network
