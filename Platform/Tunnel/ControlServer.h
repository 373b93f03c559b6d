#pragma once
// The daemon's end of the control socket (protocol: ControlProtocol.h). Listens on a Unix
// socket, checks each peer's credentials (root, or the allowed group among the peer's groups,
// supplementary ones included) before anything else, reads length-prefixed requests, dispatches them through the
// table of handlers and writes one reply per request. Status events go to subscribers.
//
// Threads: the server runs on the io_context given; handlers are called on it and may answer
// later from any thread through their Responder. publish() may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "Platform/Tunnel/ControlProtocol.h"

namespace veltrune::platform::control {

struct ControlServerOptions {
  std::string socketPath = kDefaultSocketPath;
  std::optional<gid_t> allowedGroup;  // none: root only
  mode_t socketMode = 0660;
  // Connections of peers other than root, in all and per user; root is never turned away. A user
  // who holds no connection is always let in: when all places are taken, the user who holds the
  // most gives up the connection idle longest, so a few members cannot lock the others out.
  std::size_t maxConnections = 32;
  std::size_t maxConnectionsPerUser = 8;
  // A connection that has not subscribed must send each whole request within this time, its
  // header included, or it is closed; a subscriber may idle, but a request it began must be
  // complete within it too.
  std::chrono::milliseconds messageTimeout{5000};
  // Requests of one connection waiting for their replies; past it the connection is not read
  // until replies went out (a pipelining peer cannot queue work without bound).
  std::size_t maxPendingRequests = 16;
  // Bytes one connection may have waiting to be written to it, replies and events. Each request
  // still unanswered counts as a reply of the largest size, and the next request is read only
  // while such a reply would fit: a peer that pipelines requests and reads nothing costs the
  // daemon this much at most (but always one request at a time). A message that would go past it
  // by more than one message (events piling up for a subscriber that does not read) closes the
  // connection.
  std::size_t maxQueuedBytes = 1024 * 1024;
  // A connection whose pending write makes no progress for this long (its peer leaves its socket
  // full) is closed, subscribers included.
  std::chrono::milliseconds writeTimeout{5000};
};

// Answers one request, once; later calls are ignored. Any thread.
class Responder {
 public:
  Responder(std::uint64_t id, std::function<void(nlohmann::json)> send);
  void ok(nlohmann::json result = nlohmann::json::object()) const;
  void fail(std::string_view code, std::string_view message) const;

 private:
  void answer(nlohmann::json reply) const;
  std::uint64_t id_;
  std::shared_ptr<std::function<void(nlohmann::json)>> send_;  // emptied by the first answer
  std::shared_ptr<std::mutex> mutex_;
};

class ControlServer {
 public:
  using Handler = std::function<void(const Request& request, Responder responder)>;
  // Current state for a new subscriber; called with the subscriber lock held, so no event can
  // slip in between the snapshot and the subscription.
  using Snapshot = std::function<StatusEvent()>;

  ControlServer(asio::io_context& io, ControlServerOptions options);
  ~ControlServer();  // stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Before start(): one handler per method; "subscribe" is built in and uses `snapshot`.
  void handle(std::string method, Handler handler);
  void setSnapshot(Snapshot snapshot);

  // Binds (replacing a stale socket file), sets owner root:group and the mode, and listens.
  std::optional<std::string> start();
  // Stops accepting, closes every connection and removes the socket file. Any thread.
  void stop();

  void publish(const StatusEvent& event);

  // What waits to be written: bytes queued now over all connections, and the most that one
  // connection ever had queued. Any thread.
  struct QueueFigures {
    std::size_t queuedBytes = 0;
    std::size_t largestQueue = 0;
  };
  QueueFigures queueFigures() const;

  struct Core;  // the listening state, shared with the connections

 private:
  std::shared_ptr<Core> core_;  // shared with the connections, which may outlive the server
};

}  // namespace veltrune::platform::control
