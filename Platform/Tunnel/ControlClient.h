#pragma once
// A typed, blocking client of the daemon's control socket (protocol: ControlProtocol.h). Calls
// block their caller until the reply arrives or the timeout passes; a reading thread owned by
// the client matches replies to calls and hands status events to the event handler.
//
// Every message from the daemon is decoded strictly (ControlProtocol.h); a malformed one ends the
// connection with the error "malformed" for the calls waiting on it, never an exception.
//
// The daemon closes an idle connection that has not subscribed; the next call on it connects
// again by itself (a subscribed connection that ends is reported and left to the owner).
//
// Threads: calls may come from several threads at once. The event and disconnect handlers run
// on the reading thread and must not call close() or make blocking calls on this client.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Tunnel/ControlProtocol.h"

namespace veltrune::platform::control {

struct ControlError {
  std::string code;  // one of the kError* codes
  std::string message;
};

template <class T>
struct ControlResult {
  std::optional<T> value;
  std::optional<ControlError> error;
  bool ok() const { return !error.has_value(); }
};

class ControlClient {
 public:
  explicit ControlClient(std::string socketPath = kDefaultSocketPath,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
  ~ControlClient();  // close()
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Set before connect().
  void setEventHandler(std::function<void(const StatusEvent&)> handler);
  void setDisconnectHandler(std::function<void(const ControlError&)> handler);

  // Error text when the socket cannot be reached.
  std::optional<std::string> connect();
  // Fails pending calls with "unavailable" and joins the reading thread. Idempotent.
  void close();
  bool isConnected() const;

  // The daemon's credentials as the kernel recorded them for this connection (SO_PEERCRED), so
  // the caller can check whom it talks to before it trusts the socket; none while not connected.
  struct PeerCredentials {
    int pid = 0;
    unsigned uid = 0;
    unsigned gid = 0;
  };
  std::optional<PeerCredentials> peerCredentials() const;

  std::optional<ControlError> saveProfile(const TunnelProfile& profile);
  ControlResult<std::optional<TunnelProfile>> loadProfile();  // none: no profile saved
  ControlResult<TunnelStatus> start();
  ControlResult<TunnelStatus> stop(int reason = 0);
  ControlResult<TunnelStatus> status();
  // The same request, with what the daemon says of itself (ControlProtocol.h).
  ControlResult<DaemonStatus> daemonStatus();
  // Events follow on the event handler, the first one the current state.
  ControlResult<TunnelStatus> subscribe();
  // A provider message; the reply bytes, or none when the provider answered without bytes.
  ControlResult<std::optional<std::vector<std::uint8_t>>> sendProviderMessage(const std::vector<std::uint8_t>& message);

  // Any request; the reply's "result" object.
  ControlResult<nlohmann::json> call(std::string_view method, nlohmann::json params = nlohmann::json::object());

 private:
  ControlResult<TunnelStatus> statusCall(std::string_view method, nlohmann::json params = nlohmann::json::object());
  void readLoop(int fd);
  void failAll(const ControlError& error);

  const std::string socketPath_;
  const std::chrono::milliseconds timeout_;
  std::function<void(const StatusEvent&)> eventHandler_;
  std::function<void(const ControlError&)> disconnectHandler_;

  std::mutex connectMutex_;  // one connect() at a time; taken before writeMutex_
  std::mutex writeMutex_;  // one frame at a time on the socket; taken before mutex_
  mutable std::mutex mutex_;  // guards fd_, nextId_, pending_, closing_, closedReason_ and the flags
  std::condition_variable replied_;
  int fd_ = -1;
  bool closing_ = false;
  bool closedByOwner_ = false;  // close() was called: no call reconnects
  bool subscribed_ = false;     // this connection carries status events
  std::optional<ControlError> closedReason_;  // why the reading thread ended
  std::uint64_t nextId_ = 1;
  struct Pending {
    std::optional<Reply> reply;
  };
  std::map<std::uint64_t, Pending> pending_;
  std::thread reader_;
};

}  // namespace veltrune::platform::control
