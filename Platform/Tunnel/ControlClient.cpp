/*
 * Sends numbered JSON requests over a Unix stream socket and pairs each reply with its waiting
 * caller. call() puts an empty slot into pending_, writes the frame and sleeps on replied_;
 * readLoop(), on its own thread, fills the slot and wakes the sleepers. The typed methods wrap
 * call() and decode its result. When the stream ends, the reading thread marks the connection as
 * closing and fails the waiting calls; the descriptor itself is closed later, by connect() or
 * close(), once that thread has been joined.
 */
#include "Platform/Tunnel/ControlClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrune::platform::control {

namespace {

// Reads exactly size bytes, since a stream may deliver a message in pieces. End of stream counts
// as failure, even halfway through; a size of zero succeeds without reading.
bool readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const auto n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // by default end the process.
    const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ControlError unavailable(std::string message) { return {kErrorUnavailable, std::move(message)}; }

}  // namespace

ControlClient::ControlClient(std::string socketPath, std::chrono::milliseconds timeout)
    : socketPath_(std::move(socketPath)), timeout_(timeout) {}

ControlClient::~ControlClient() { close(); }

void ControlClient::setEventHandler(std::function<void(const StatusEvent&)> handler) { eventHandler_ = std::move(handler); }

void ControlClient::setDisconnectHandler(std::function<void(const ControlError&)> handler) {
  disconnectHandler_ = std::move(handler);
}

std::optional<std::string> ControlClient::connect() {
  std::lock_guard connectLock(connectMutex_);
  if (isConnected()) return std::nullopt;
  // Joined before writeMutex_ and mutex_ are taken: the thread needs mutex_ to finish, so joining
  // under it would deadlock.
  if (reader_.joinable()) reader_.join();  // an earlier connection that ended by itself
  {
    // The descriptor of that connection goes only now, under both locks, so that no call writes
    // to a number the kernel may already have handed out again.
    std::lock_guard writeLock(writeMutex_);
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the copy below includes.
  if (socketPath_.size() >= sizeof address.sun_path) return "socket path too long";
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may change errno.
    const int saved = errno;
    ::close(fd);
    return "cannot reach " + socketPath_ + ": " + std::strerror(saved);
  }
  {
    // The state of the earlier connection is cleared before the new reading thread starts, so that
    // an immediate end of the new one is not overwritten.
    std::lock_guard lock(mutex_);
    fd_ = fd;
    closing_ = false;
    closedByOwner_ = false;
    subscribed_ = false;
    closedReason_.reset();
  }
  reader_ = std::thread([this, fd] { readLoop(fd); });
  return std::nullopt;
}

void ControlClient::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    closedByOwner_ = true;
    // Only shut down here, not closed: the reading thread still uses the number until it has been
    // joined below.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the reading thread
  }
  std::lock_guard connectLock(connectMutex_);
  if (reader_.joinable()) reader_.join();
  std::lock_guard writeLock(writeMutex_);
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ControlClient::isConnected() const {
  std::lock_guard lock(mutex_);
  // fd_ stays set after the reading thread has ended by itself, so it does not prove a live
  // connection without closing_.
  return fd_ >= 0 && !closing_;
}

std::optional<ControlClient::PeerCredentials> ControlClient::peerCredentials() const {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || closing_) return std::nullopt;
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

// Gives every call still waiting an error reply. A slot that already holds its real reply keeps
// it, and the slots are left for call() to erase.
void ControlClient::failAll(const ControlError& error) {
  std::lock_guard lock(mutex_);
  for (auto& [id, pending] : pending_)
    if (!pending.reply) pending.reply = Reply{id, false, nlohmann::json::object(), error.code, error.message};
  replied_.notify_all();
}

void ControlClient::readLoop(int fd) {
  // The reason that stands when a read simply fails; the branches below replace it when they know
  // more.
  ControlError reason = unavailable("the daemon closed the connection");
  for (;;) {
    std::array<std::uint8_t, kHeaderSize> header{};
    if (!readAll(fd, header.data(), header.size())) break;
    const auto length = decodeLength(header);
    if (!length) {
      reason = {kErrorTooLarge, "the daemon sent an oversized message"};
      break;
    }
    std::string body(*length, '\0');
    if (!readAll(fd, body.data(), body.size())) break;
    auto message = parseServerMessage(body);
    if (!message) {
      // Whatever sent it cannot be trusted to frame the rest of the stream either.
      reason = {kErrorMalformed, "the daemon sent a malformed message"};
      break;
    }
    if (auto* event = std::get_if<StatusEvent>(&*message)) {
      if (eventHandler_) eventHandler_(*event);
      continue;
    }
    auto& reply = std::get<Reply>(*message);
    if (reply.id) {
      std::lock_guard lock(mutex_);
      // A reply whose call has timed out finds no slot and is dropped, as is a second reply to the
      // same id.
      if (auto it = pending_.find(*reply.id); it != pending_.end() && !it->second.reply) it->second.reply = std::move(reply);
      // All waiters share one condition variable, so each is woken to check its own slot.
      replied_.notify_all();
    } else if (!reply.ok) {
      // A reply to no request: the daemon refused the connection or the stream; it closes next.
      reason = {reply.errorCode, reply.errorMessage};
      failAll(reason);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Set before failAll(): a call that registered earlier gets its error from there, and a later
    // one sees closing_ and is refused. In the other order a call could slip in between and wait
    // out its whole timeout.
    closing_ = true;
    closedReason_ = reason;
  }
  ::shutdown(fd, SHUT_RDWR);  // a connection given up here is given up on both ends
  failAll(reason);
  if (disconnectHandler_) disconnectHandler_(reason);
}

ControlResult<nlohmann::json> ControlClient::call(std::string_view method, nlohmann::json params) {
  bool reconnect = false;
  {
    std::lock_guard lock(mutex_);
    // The daemon closes idle connections that have not subscribed: such a call connects again.
    reconnect = fd_ >= 0 && closing_ && !closedByOwner_ && !subscribed_ &&
                (!closedReason_ || closedReason_->code == kErrorUnavailable);
  }
  // The result is not needed: a failed connect leaves fd_ negative, which the next check reports.
  // Of several threads arriving here, the later ones find the connection already up.
  if (reconnect) connect();

  std::uint64_t id = 0;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (fd_ < 0 || closing_) return {std::nullopt, closedReason_.value_or(unavailable("not connected"))};
    fd = fd_;
    id = nextId_++;
    // The slot must exist before the frame is sent, or a fast reply would find nobody waiting and
    // be dropped.
    pending_[id];
  }
  auto frame = encodeFrame(makeRequest(id, method, std::move(params)));
  bool sent = false;
  if (frame) {
    std::lock_guard writeLock(writeMutex_);
    bool same = false;
    {
      std::lock_guard lock(mutex_);
      // The connection may have been replaced since fd was copied. While writeMutex_ is held,
      // neither connect() nor close() can close the descriptor, so the number stays valid during
      // the write; mutex_ is released so that replies can still be delivered meanwhile.
      same = fd_ == fd;
    }
    sent = same && writeAll(fd, *frame);
  }
  std::unique_lock lock(mutex_);
  if (!frame || !sent) {
    pending_.erase(id);
    if (!frame) return {std::nullopt, ControlError{kErrorTooLarge, "the request exceeds the message size limit"}};
    // The daemon may have refused the connection and closed it: its reason is worth more than
    // the broken pipe, and the reading thread is about to have it.
    replied_.wait_for(lock, timeout_, [&] { return closing_; });
    return {std::nullopt, closedReason_.value_or(unavailable("the connection is gone"))};
  }
  const bool answered = replied_.wait_for(lock, timeout_, [&] { return pending_[id].reply.has_value(); });
  // Also reached on a timeout, where the slot is empty; erasing it makes a late reply harmless.
  auto reply = std::move(pending_[id].reply);
  pending_.erase(id);
  // From here on, call() no longer reconnects by itself when this connection ends.
  if (answered && reply && reply->ok && method == kMethodSubscribe) subscribed_ = true;
  lock.unlock();
  if (!answered || !reply) return {std::nullopt, unavailable("no reply from the daemon in time")};
  if (reply->ok) return {std::move(reply->result), std::nullopt};
  return {std::nullopt, ControlError{reply->errorCode, reply->errorMessage}};
}

// A successful reply without a usable status becomes a kErrorMalformed result for this call alone;
// the connection stays up.
ControlResult<TunnelStatus> ControlClient::statusCall(std::string_view method, nlohmann::json params) {
  auto result = call(method, std::move(params));
  if (!result.ok()) return {std::nullopt, result.error};
  auto status = statusFromResult(*result.value);
  if (!status) return {std::nullopt, ControlError{kErrorMalformed, "the reply carries no status"}};
  return {*status, std::nullopt};
}

std::optional<ControlError> ControlClient::saveProfile(const TunnelProfile& profile) {
  return call(kMethodSaveProfile, {{"profile", toJson(profile)}}).error;
}

ControlResult<std::optional<TunnelProfile>> ControlClient::loadProfile() {
  auto result = call(kMethodLoadProfile);
  if (!result.ok()) return {std::nullopt, result.error};
  auto decoded = profileFromResult(*result.value);
  // The text alternative says why the profile was refused. An empty profile is a success: value is
  // then set and holds an empty optional.
  if (auto* text = std::get_if<std::string>(&decoded)) return {std::nullopt, ControlError{kErrorMalformed, *text}};
  return {std::move(std::get<std::optional<TunnelProfile>>(decoded)), std::nullopt};
}

ControlResult<TunnelStatus> ControlClient::start() { return statusCall(kMethodStart); }
ControlResult<TunnelStatus> ControlClient::stop(int reason) { return statusCall(kMethodStop, {{"reason", reason}}); }
ControlResult<TunnelStatus> ControlClient::status() { return statusCall(kMethodStatus); }
ControlResult<TunnelStatus> ControlClient::subscribe() { return statusCall(kMethodSubscribe); }

ControlResult<DaemonStatus> ControlClient::daemonStatus() {
  auto result = call(kMethodStatus);
  if (!result.ok()) return {std::nullopt, result.error};
  auto status = daemonStatusFromResult(*result.value);
  if (!status) return {std::nullopt, ControlError{kErrorMalformed, "the status reply is malformed"}};
  return {std::move(*status), std::nullopt};
}

ControlResult<std::optional<std::vector<std::uint8_t>>> ControlClient::sendProviderMessage(const std::vector<std::uint8_t>& message) {
  auto result = call(kMethodMessage, {{"data", base64Encode(message)}});
  if (!result.ok()) return {std::nullopt, result.error};
  auto data = messageDataFromResult(*result.value);
  // Tests the outer optional only, which is empty for undecodable data; an empty inner one means
  // an answer without bytes and is passed on as success.
  if (!data) return {std::nullopt, ControlError{kErrorMalformed, "the reply's data is not base64"}};
  return {std::move(*data), std::nullopt};
}

}  // namespace veltrune::platform::control
