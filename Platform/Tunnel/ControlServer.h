#pragma once
// The daemon's end of the control socket (protocol: ControlProtocol.h). Listens on a Unix
// socket, checks each peer's credentials (root, the allowed user, or the allowed group among the
// peer's groups, supplementary ones included) before anything else, reads length-prefixed
// requests, dispatches them through the table of handlers and writes one reply per request.
// Status events go to subscribers.
//
// Threads: the server runs on the io_context given, which any number of threads may run (the
// acceptor and each connection keep to a strand of their own); handlers are called on it, or on
// the server's worker thread (HandlerThread), and may answer later from any thread through their
// Responder. publish() may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "Platform/Tunnel/ControlProtocol.h"
#include "Platform/Tunnel/SerialWorker.h"

namespace veltrune::platform::control {

struct ControlServerOptions {
  std::string socketPath = kDefaultSocketPath;
  std::optional<gid_t> allowedGroup;  // none: root only
  // One user let in besides root and the group (a local run's desktop user, who started the
  // daemon through sudo). The socket file then belongs to that user (start() sets its owner when
  // it runs as root), so its folder must be root's alone: a folder the user may write in would let
  // a program of the user's swap the socket for a link to any file just before the owner is set.
  std::optional<uid_t> allowedUser;
  mode_t socketMode = 0660;
  // Places for the connections of peers other than root (root is never turned away), in all and
  // per user. A user who holds no connection still gets in when every place is taken, as long as
  // some user holds more than one: the connection idle longest among those of the users who hold
  // the most gives way. Nobody's only connection is closed to make room; when every place is
  // some user's only one, the newcomer is refused ("too many connections"). A connection whose
  // peer has gone is forgotten before a newcomer is judged, even while the I/O thread has not
  // read its end yet. The total is large beside the group's users: it takes 32 users holding 8
  // each to fill it.
  std::size_t maxConnections = 256;
  std::size_t maxConnectionsPerUser = 8;
  // A connection that has not subscribed must send each whole request within this time, its
  // header included, or it is closed; a subscriber may idle, but a request it began must be
  // complete within it too.
  std::chrono::milliseconds messageTimeout{5000};
  // Requests of one connection waiting for their replies; past it the connection is not read
  // until replies went out (a pipelining peer cannot queue work without bound).
  std::size_t maxPendingRequests = 16;
  // Bytes one connection may have waiting to be written to it, replies and events. Each request
  // still unanswered counts as a reply of the largest size (which also covers the request while
  // it waits for the worker), and the next request is read only
  // while such a reply would fit: a peer that pipelines requests and reads nothing costs the
  // daemon this much at most (but always one request at a time), so all places together cost at
  // most maxConnections times it. A message that would go past it by more than one message
  // (events piling up for a subscriber that does not read) closes the connection.
  std::size_t maxQueuedBytes = 256 * 1024;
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

// Where a handler runs. `io`: on the connection's strand, for handlers that answer at once or
// hand the work on. `worker`: on the server's one worker thread, in the order the requests
// arrived, for handlers whose replies are large to build, so that the I/O thread (which also
// carries the tunnel) stays free to read and answer the other connections. A request whose
// connection has closed by its turn is dropped without calling the handler.
enum class HandlerThread { io, worker };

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
  void handle(std::string method, Handler handler, HandlerThread thread = HandlerThread::io);
  void setSnapshot(Snapshot snapshot);

  // Binds (replacing a stale socket file), sets the owner (root, or the allowed user) and the
  // group, and the mode, and listens. With an allowed user, as root, it refuses a socket folder
  // that is not root's alone (owned by root, written by nobody else, not a link).
  std::optional<std::string> start();
  // Stops accepting, closes every connection, drops the requests still waiting for the worker
  // (waiting for the handler it runs, if any) and removes the socket file; no handler runs on the
  // worker after it. Any thread but the worker's.
  void stop();

  void publish(const StatusEvent& event);

  struct Core;  // the listening state, shared with the connections

 private:
  std::shared_ptr<Core> core_;  // shared with the connections, which may outlive the server
  // Owned here, not by the core: the core may be released on the worker's own thread.
  std::unique_ptr<SerialWorker> worker_;
};

}  // namespace veltrune::platform::control
