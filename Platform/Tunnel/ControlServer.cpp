#include "Platform/Tunnel/ControlServer.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <set>

#include <asio/bind_executor.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

namespace veltrune::platform::control {

using Socket = asio::local::stream_protocol::socket;

namespace {
// What one queued message costs besides its bytes (its string and its place in the queue), so
// that many small events count for what they hold.
constexpr std::size_t kMessageOverhead = 64;
// The most that one message can take in a queue.
constexpr std::size_t kLargestMessage = kHeaderSize + kMaxMessageSize + kMessageOverhead;
// How long the listener rests after an accept failed for want of descriptors or memory.
constexpr auto kAcceptRest = std::chrono::milliseconds(250);

std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Why nobody but root could swap the entries of `folder` (a socket about to be given to a user
// among them): each folder on its real path is root's and written by nobody else, or sticky (like
// /tmp, where only an entry's owner may remove or rename it). None when that holds.
std::optional<std::string> notRootsAlone(const std::filesystem::path& folder) {
  std::error_code error;
  const auto real = std::filesystem::canonical(folder, error);
  if (error) return "cannot resolve the socket's folder " + folder.string() + ": " + error.message();
  for (auto at = real;; at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0)) {
      return "the socket's folder " + folder.string() + " is not root's alone (" + at.string() +
             " may be changed by others than root): a socket given to a user needs one";
    }
    if (at == at.root_path()) return std::nullopt;
  }
}

// Why a peer is turned away: the error reply it gets before the connection closes.
struct Refusal {
  const char* code;
  std::string message;
};
}  // namespace

Responder::Responder(std::uint64_t id, std::function<void(nlohmann::json)> send)
    : id_(id), send_(std::make_shared<std::function<void(nlohmann::json)>>(std::move(send))),
      mutex_(std::make_shared<std::mutex>()) {}

void Responder::answer(nlohmann::json reply) const {
  std::function<void(nlohmann::json)> send;
  {
    std::lock_guard lock(*mutex_);
    send.swap(*send_);
  }
  if (send) send(std::move(reply));
}

void Responder::ok(nlohmann::json result) const { answer(makeReply(id_, std::move(result))); }

void Responder::fail(std::string_view code, std::string_view message) const {
  answer(makeErrorReply(id_, code, message));
}

class Connection;

struct ControlServer::Core : std::enable_shared_from_this<Core> {
  Core(asio::io_context& io, ControlServerOptions options)
      : io(io), options(std::move(options)), acceptStrand(asio::make_strand(io)), acceptor(acceptStrand),
        acceptRest(acceptStrand) {}

  struct Route {
    Handler handler;
    HandlerThread thread = HandlerThread::io;
  };

  void accept();
  void admit(Socket socket);
  std::optional<Refusal> placeLocked(uid_t uid, std::vector<std::shared_ptr<Connection>>& dropped);
  void forgetHungUpLocked(std::vector<std::shared_ptr<Connection>>& dropped);
  std::shared_ptr<Connection> takeRoomLocked();
  void dispatch(const std::shared_ptr<Connection>& connection, Request request);
  void forget(const std::shared_ptr<Connection>& connection);
  void eraseLocked(const std::shared_ptr<Connection>& connection);
  bool peerAllowed(int fd, const ucred& credentials) const;

  asio::io_context& io;
  ControlServerOptions options;
  // The acceptor's handlers run on this strand, and so does everything else that touches it once
  // it listens (the next accept, its close in stop()), so that however many threads run the
  // io_context, a close never overlaps an accept being armed.
  asio::strand<asio::io_context::executor_type> acceptStrand;
  asio::local::stream_protocol::acceptor acceptor;
  // After an accept failed for want of descriptors or memory, the listening socket stays
  // readable: accepting again at once would spin. The next accept waits on this (on the strand;
  // stop() cancels it).
  asio::steady_timer acceptRest;
  std::map<std::string, Route, std::less<>> handlers;  // fixed once started
  Snapshot snapshot;

  std::mutex mutex;  // guards the fields below; taken before the snapshot's and the worker's locks
  // While a connection is in here its descriptor stays open (it leaves before it closes), so the
  // descriptors of these may be looked at under the lock.
  std::set<std::shared_ptr<Connection>> connections;
  std::set<std::shared_ptr<Connection>> subscribers;
  std::size_t unprivileged = 0;        // connections of peers other than root
  std::map<uid_t, std::size_t> perUser;  // the same, by user
  SerialWorker* worker = nullptr;      // the server's, from start() until stop()
  bool stopped = false;
};

// One client: reads requests one after another, writes replies and events in order. Everything
// runs on its strand; the connection keeps itself alive through its pending operations.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<ControlServer::Core> core, Socket socket, uid_t uid)
      : core_(std::move(core)), strand_(asio::make_strand(core_->io)), socket_(std::move(socket)),
        timer_(strand_), writeTimer_(strand_), uid_(uid), fd_(socket_.native_handle()) {}

  uid_t uid() const { return uid_; }
  // The socket's descriptor, fixed at the start; open for as long as the core counts the
  // connection. Any thread.
  int descriptor() const { return fd_; }
  // When the peer last sent a request or took a message; any thread.
  std::int64_t lastActive() const { return lastActive_.load(std::memory_order_relaxed); }

  void start() {
    asio::post(strand_, [self = shared_from_this()] { self->doReadHeader(); });
  }

  // Queues a message; any thread. Messages that cannot be framed become an error reply.
  void send(const nlohmann::json& message, bool closeAfter = false) {
    auto frame = encodeFrame(message);
    if (!frame) {
      std::optional<std::uint64_t> id;
      if (message.contains("id") && message["id"].is_number_unsigned()) id = message["id"].get<std::uint64_t>();
      frame = encodeFrame(makeErrorReply(id, kErrorTooLarge, "the reply exceeds the message size limit"));
    }
    asio::post(strand_, [self = shared_from_this(), frame = std::move(*frame), closeAfter]() mutable {
      if (self->closed_) return;
      // Replies fit in the room their requests reserved; what goes past it by more than a message
      // is events piling up for a peer that does not read them, which is not buffered for.
      const std::size_t cost = frame.size() + kMessageOverhead;
      if (self->queuedBytes_ + cost > self->queueLimit() + kLargestMessage) return self->closeNow();
      self->queue_.push_back(std::move(frame));
      self->queuedBytes_ += cost;
      self->closeAfterWrite_ = self->closeAfterWrite_ || closeAfter;
      if (self->queue_.size() == 1) self->doWrite();
    });
  }

  // The reply to a dispatched request; any thread. Reading resumes once there is room for
  // another request again.
  void sendReply(const nlohmann::json& reply) {
    send(reply);
    asio::post(strand_, [self = shared_from_this()] {
      if (self->inFlight_ > 0) --self->inFlight_;
      self->resumeReading();
    });
  }

  // On the strand (dispatch runs there): from now on the peer may idle between requests.
  void markSubscribed() { subscribed_ = true; }

  // Any thread; from now on nothing more is done for it (its requests still waiting for the
  // worker are dropped).
  void close() {
    open_ = false;
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
  }
  bool open() const { return open_; }

 private:
  std::size_t queueLimit() const { return std::max(core_->options.maxQueuedBytes, kLargestMessage); }

  // Whether another request may be read: fewer than the bound wait for their replies, and a reply
  // of the largest size to it would still fit beside what is queued and what the others may bring.
  bool roomForRequest() const {
    if (inFlight_ >= core_->options.maxPendingRequests) return false;
    return queuedBytes_ + (inFlight_ + 1) * kLargestMessage <= queueLimit();
  }

  void resumeReading() {
    if (readPaused_ && !closed_ && roomForRequest()) {
      readPaused_ = false;
      doReadHeader();
    }
  }

  void doReadHeader() {
    // Until it subscribes, a peer holds its slot only while it is busy sending a request.
    if (!subscribed_) armDeadline();
    asio::async_read(socket_, asio::buffer(header_), asio::bind_executor(strand_, [self = shared_from_this()](auto error, std::size_t) {
      self->onReadHeader(error);
    }));
  }

  void onReadHeader(const std::error_code& error) {
    if (error) return closeNow();
    const auto length = decodeLength(std::span<const std::uint8_t, kHeaderSize>(header_));
    if (!length) {
      // The stream cannot be resynchronised after an oversized frame, so the connection ends.
      send(makeErrorReply(std::nullopt, kErrorTooLarge, "the message exceeds the size limit"), true);
      return;
    }
    body_.assign(*length, '\0');
    if (subscribed_) armDeadline();
    asio::async_read(socket_, asio::buffer(body_), asio::bind_executor(strand_, [self = shared_from_this()](auto error, std::size_t) {
      self->onReadBody(error);
    }));
  }

  void armDeadline() {
    timer_.expires_after(core_->options.messageTimeout);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->closeNow();  // a stalled sender holds no slot forever
    });
  }

  void onReadBody(const std::error_code& error) {
    timer_.cancel();
    if (error) return closeNow();
    lastActive_ = now();
    auto parsed = parseRequest(body_);
    body_ = std::string();
    if (auto* failure = std::get_if<ProtocolError>(&parsed)) {
      send(makeErrorReply(failure->id, failure->code, failure->message));
    } else {
      ++inFlight_;
      core_->dispatch(shared_from_this(), std::move(std::get<Request>(parsed)));
    }
    // A peer that pipelines requests faster than it takes their replies is not read on
    // meanwhile; its requests wait in its own socket buffer, not in the daemon.
    if (!roomForRequest()) {
      readPaused_ = true;
      return;
    }
    doReadHeader();
  }

  void doWrite() {
    // A peer that leaves its socket full for this long is gone: the write made no progress.
    writeTimer_.expires_after(core_->options.writeTimeout);
    writeTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      // A later write re-arms the timer; only an expiry that still stands counts.
      if (!error && self->writing_ && self->writeTimer_.expiry() <= std::chrono::steady_clock::now()) self->closeNow();
    });
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()), asio::bind_executor(strand_, [self = shared_from_this()](auto error, std::size_t) {
      self->onWrite(error);
    }));
  }

  void onWrite(const std::error_code& error) {
    writing_ = false;
    if (closed_) return;  // the queue's buffers stay alive until the connection goes
    if (error) return closeNow();
    lastActive_ = now();
    const std::size_t cost = queue_.front().size() + kMessageOverhead;
    queue_.pop_front();
    queuedBytes_ -= cost;
    if (!queue_.empty()) {
      doWrite();
    } else {
      writeTimer_.cancel();
      if (closeAfterWrite_) return closeNow();
    }
    resumeReading();
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    open_ = false;
    // Off the books before the descriptor goes, so that the admission never looks at a number
    // that the kernel may already have given to another socket.
    core_->forget(shared_from_this());
    std::error_code ignored;
    timer_.cancel();
    writeTimer_.cancel();
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  std::shared_ptr<ControlServer::Core> core_;
  asio::strand<asio::io_context::executor_type> strand_;
  Socket socket_;
  asio::steady_timer timer_;       // the deadline of a request being read
  asio::steady_timer writeTimer_;  // the deadline of the write under way
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::string body_;
  // Its buffers live until the connection goes: a write cut short by a close still refers to them.
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;  // what queue_ costs
  const uid_t uid_;
  const int fd_;
  std::atomic<std::int64_t> lastActive_{now()};
  std::size_t inFlight_ = 0;  // dispatched requests not answered yet
  bool readPaused_ = false;   // reading waits for room for another request
  bool subscribed_ = false;
  bool writing_ = false;
  bool closeAfterWrite_ = false;
  bool closed_ = false;
  std::atomic<bool> open_{true};  // false once closed or about to be; any thread
};

bool ControlServer::Core::peerAllowed(int fd, const ucred& credentials) const {
  if (credentials.uid == 0) return true;
  if (options.allowedUser && credentials.uid == *options.allowedUser) return true;
  if (!options.allowedGroup) return false;
  const gid_t group = *options.allowedGroup;
  if (credentials.gid == group) return true;
  // The peer's supplementary groups as they were when it connected.
  std::vector<gid_t> groups(64);
  socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(size / sizeof(gid_t));
    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  }
  if (rc == 0) {
    groups.resize(size / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  }
  // Kernels without SO_PEERGROUPS: the user database's membership of the peer's user.
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(credentials.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  int count = 256;
  std::vector<gid_t> member(static_cast<std::size_t>(count));
  if (::getgrouplist(found->pw_name, found->pw_gid, member.data(), &count) < 0) return false;
  member.resize(static_cast<std::size_t>(count));
  return std::find(member.begin(), member.end(), group) != member.end();
}

// On the accept strand; so is the handler (the acceptor's executor).
void ControlServer::Core::accept() {
  if (!acceptor.is_open()) return;  // stop() came first
  acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](const std::error_code& error, Socket socket) {
    if (error) {
      if (error == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      self->acceptRest.expires_after(kAcceptRest);
      self->acceptRest.async_wait([self](const std::error_code& cancelled) {
        if (!cancelled) self->accept();
      });
      return;
    }
    self->admit(std::move(socket));
    self->accept();
  });
}

// Credentials come first: who the peer is decides whether a full server still lets it in.
void ControlServer::Core::admit(Socket socket) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  const bool known = ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0;
  const uid_t uid = known ? credentials.uid : static_cast<uid_t>(-1);
  auto connection = std::make_shared<Connection>(shared_from_this(), std::move(socket), uid);
  std::optional<Refusal> refusal;
  if (!known || !peerAllowed(connection->descriptor(), credentials)) {
    refusal = Refusal{kErrorForbidden, options.allowedUser ? "not permitted: root, the daemon's user or its group only"
                                                          : "not permitted: root or the daemon's group only"};
  }
  std::vector<std::shared_ptr<Connection>> dropped;  // gone peers, and the connection that gave way
  if (!refusal) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    if (uid != 0) refusal = placeLocked(uid, dropped);
    if (!refusal) connections.insert(connection);
  }
  for (const auto& other : dropped) other->close();
  if (refusal) {
    // Refused before it is counted: forget() finds nothing of it to give back.
    connection->send(makeErrorReply(std::nullopt, refusal->code, refusal->message), true);
    return;
  }
  connection->start();
}

// Under the lock: counts a place for a connection of `uid` (not root), or says why there is
// none. When places look short, connections whose peers have gone are forgotten first; they and
// the connection that gives way to a user who holds none join `dropped`, to be closed after the
// lock.
std::optional<Refusal> ControlServer::Core::placeLocked(uid_t uid, std::vector<std::shared_ptr<Connection>>& dropped) {
  auto held = [&] {
    const auto it = perUser.find(uid);
    return it == perUser.end() ? std::size_t{0} : it->second;
  };
  if (held() >= options.maxConnectionsPerUser || unprivileged >= options.maxConnections) forgetHungUpLocked(dropped);
  if (held() >= options.maxConnectionsPerUser) {
    return Refusal{kErrorUnavailable, "too many connections: this user holds " +
                                               std::to_string(held()) + ", the most one user may"};
  }
  if (unprivileged >= options.maxConnections) {
    if (held() > 0) return Refusal{kErrorUnavailable, "too many connections: every place is taken"};
    auto victim = takeRoomLocked();
    if (!victim) {
      return Refusal{kErrorUnavailable, "too many connections: every place is taken, each by a user's only connection"};
    }
    dropped.push_back(std::move(victim));
  }
  ++unprivileged;
  ++perUser[uid];
  return std::nullopt;
}

// Under the lock: a peer that closed its end (or shut it down both ways) may not have been read
// yet while the I/O thread serves others, but the kernel already says so (POLLHUP, or POLLERR
// when it left requests unread), so its place is given back now rather than when its turn comes.
void ControlServer::Core::forgetHungUpLocked(std::vector<std::shared_ptr<Connection>>& dropped) {
  std::vector<std::shared_ptr<Connection>> counted;
  std::vector<pollfd> polled;
  for (const auto& connection : connections) {
    if (connection->uid() == 0) continue;
    counted.push_back(connection);
    polled.push_back({connection->descriptor(), 0, 0});
  }
  if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    if ((polled[i].revents & (POLLHUP | POLLERR)) == 0) continue;
    eraseLocked(counted[i]);
    dropped.push_back(counted[i]);
  }
}

// Under the lock: the connection idle longest among those of the users who hold the most places
// is taken off the books, so that a user without one can come in; none when nobody holds more
// than one, since closing a user's only connection would shut that user out instead.
std::shared_ptr<Connection> ControlServer::Core::takeRoomLocked() {
  std::size_t most = 0;
  for (const auto& entry : perUser) most = std::max(most, entry.second);
  if (most < 2) return nullptr;
  std::shared_ptr<Connection> victim;
  for (const auto& connection : connections) {
    const auto it = perUser.find(connection->uid());
    if (connection->uid() == 0 || it == perUser.end() || it->second != most) continue;
    if (!victim || connection->lastActive() < victim->lastActive()) victim = connection;
  }
  if (victim) eraseLocked(victim);
  return victim;
}

void ControlServer::Core::dispatch(const std::shared_ptr<Connection>& connection, Request request) {
  std::weak_ptr<Connection> weak = connection;
  Responder responder(request.id, [weak](nlohmann::json reply) {
    if (auto c = weak.lock()) c->sendReply(reply);
  });
  if (request.method == kMethodSubscribe) {
    connection->markSubscribed();
    std::lock_guard lock(mutex);
    const StatusEvent state = snapshot ? snapshot() : StatusEvent{};
    responder.ok({{"status", static_cast<int>(state.status)}});
    connection->send(makeStatusEvent(state));
    subscribers.insert(connection);
    return;
  }
  auto route = handlers.find(request.method);
  if (route == handlers.end()) return responder.fail(kErrorUnknownMethod, "unknown method");
  if (route->second.thread == HandlerThread::worker) {
    bool posted = false;
    {
      std::lock_guard lock(mutex);
      // The table is fixed once started, and stop() drains the worker before the server goes. A
      // request whose peer is gone by its turn costs nothing more.
      if (worker) {
        worker->post([handler = &route->second.handler, weak, request = std::move(request), responder] {
          if (auto c = weak.lock(); c && c->open()) (*handler)(request, responder);
        });
        posted = true;
      }
    }
    if (!posted) responder.fail(kErrorUnavailable, "the daemon is stopping");
    return;
  }
  route->second.handler(request, std::move(responder));
}

void ControlServer::Core::forget(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex);
  eraseLocked(connection);
}

void ControlServer::Core::eraseLocked(const std::shared_ptr<Connection>& connection) {
  if (connections.erase(connection) == 0) return;
  subscribers.erase(connection);
  if (connection->uid() == 0) return;
  --unprivileged;
  if (auto it = perUser.find(connection->uid()); it != perUser.end() && --it->second == 0) perUser.erase(it);
}

ControlServer::ControlServer(asio::io_context& io, ControlServerOptions options)
    : core_(std::make_shared<Core>(io, std::move(options))) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::handle(std::string method, Handler handler, HandlerThread thread) {
  core_->handlers[std::move(method)] = {std::move(handler), thread};
}

void ControlServer::setSnapshot(Snapshot snapshot) { core_->snapshot = std::move(snapshot); }

std::optional<std::string> ControlServer::start() {
  namespace fs = std::filesystem;
  const fs::path path = core_->options.socketPath;
  std::error_code error;
  if (path.has_parent_path() && !fs::exists(path.parent_path(), error)) {
    fs::create_directories(path.parent_path(), error);
    if (error) return "cannot create " + path.parent_path().string() + ": " + error.message();
    // The group's members must be able to reach the socket inside; the socket's own mode guards it.
    ::chmod(path.parent_path().c_str(), 0755);
  }
  struct stat info {};
  const bool root = ::geteuid() == 0;
  if (root && core_->options.allowedUser) {
    if (auto problem = notRootsAlone(path.has_parent_path() ? path.parent_path() : fs::path("."))) return problem;
  }
  if (::lstat(path.c_str(), &info) == 0) {
    // Only a stale socket is replaced; anything else at that path is left alone.
    if (!S_ISSOCK(info.st_mode)) return path.string() + " exists and is not a socket";
    ::unlink(path.c_str());
  }
  auto& acceptor = core_->acceptor;
  asio::local::stream_protocol::endpoint endpoint(path.string());
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (error) return "cannot bind " + path.string() + ": " + error.message();
  // Permissions are set before listen(): until then nobody can connect.
  const auto& options = core_->options;
  const uid_t owner = options.allowedUser.value_or(0);
  const gid_t group = options.allowedGroup.value_or(static_cast<gid_t>(-1));  // -1: left as it is
  if (root && (options.allowedUser || options.allowedGroup) && ::chown(path.c_str(), owner, group) != 0) {
    acceptor.close(error);
    return "cannot set the socket's owner";
  }
  if (::chmod(path.c_str(), core_->options.socketMode) != 0) {
    acceptor.close(error);
    return "cannot set the socket's mode";
  }
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return "cannot listen on " + path.string() + ": " + error.message();
  worker_ = std::make_unique<SerialWorker>();
  {
    std::lock_guard lock(core_->mutex);
    core_->worker = worker_.get();
  }
  asio::post(core_->acceptStrand, [core = core_] { core->accept(); });
  return std::nullopt;
}

void ControlServer::stop() {
  std::set<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopped) return;
    core_->stopped = true;
    connections.swap(core_->connections);
    core_->subscribers.clear();
    core_->worker = nullptr;
  }
  asio::post(core_->acceptStrand, [core = core_] {
    std::error_code ignored;
    core->acceptor.close(ignored);
    core->acceptRest.cancel();
  });
  for (const auto& connection : connections) connection->close();
  worker_.reset();
  ::unlink(core_->options.socketPath.c_str());
}

void ControlServer::publish(const StatusEvent& event) {
  const auto message = makeStatusEvent(event);
  std::lock_guard lock(core_->mutex);
  for (const auto& subscriber : core_->subscribers) subscriber->send(message);
}

}  // namespace veltrune::platform::control
