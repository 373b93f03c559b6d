#pragma once
// ProfileControl over packetmoor's control socket, served from the main thread's event loop: the
// socket is non-blocking, requests are written as they are made (several may be on their way at
// once, matched to their replies by id), and the loop reads replies and status events when the
// socket is readable. No thread of its own: an idle program polling the running tunnel wakes
// once for each reply and for nothing else.
//
// Trust: after each connect the socket's peer credentials (SO_PEERCRED) must name the expected
// uid (root; tests name their own) before anything is sent: a profile carries the login token
// and the relay key. A refused peer is dropped and tried again later like a lost daemon.
//
// A lost connection reads as disconnected and is retried every reconnectDelay; the status
// stream of the new connection starts with the daemon's current state. A call that has no reply
// within callTimeout fails as unavailable (the connection stays).

#include <QByteArray>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "App/Network/ProfileControl.h"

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
  struct CallError {
    std::string code;
    std::string message;
  };
  // The reply's result object, or why there is none.
  using Answer = std::function<void(const nlohmann::json* result, const CallError* error)>;
  struct Pending {
    Answer answer;
    std::chrono::steady_clock::time_point deadline;
  };

  void connectNow();
  void scheduleReconnect();
  // Sends a request on the trusted connection; `answer` runs once on this thread (never from
  // within this call), unless this object goes first.
  void call(std::string_view method, nlohmann::json params, Answer answer);
  void flushWrites();
  void onReadable();
  void onMessage(std::string_view body);
  void drop(const CallError& reason);
  void failAll(const CallError& reason);
  void armDeadline();
  void onDeadline();
  void onSubscribed(quint64 generation, TunnelStatus status);
  void applyStatus(TunnelStatus status);

  DaemonProfileControlOptions options_;
  int fd_ = -1;
  bool trusted_ = false;
  quint64 generation_ = 0;  // counts trusted connections
  std::unique_ptr<QSocketNotifier> readNotifier_;
  std::unique_ptr<QSocketNotifier> writeNotifier_;
  QByteArray in_;   // bytes read and not yet a whole message
  QByteArray out_;  // bytes of requests not yet written
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  QTimer deadline_;   // the earliest pending call's time-out
  QTimer reconnect_;  // the next connect after a failed or lost one
  TunnelStatus status_ = TunnelStatus::invalid;
  // The connection whose event stream has spoken: its events are newer than the answer to its
  // subscription.
  quint64 streamGeneration_ = 0;
  QString instance_;
  DaemonFacts facts_;
  QString lastProblem_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The identity of a process: "pid:start time" from /proc, or "pid" where /proc says nothing.
QString processInstance(int pid);

}  // namespace veltrune::network
