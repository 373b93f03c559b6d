/*
 * Runs a framed message channel over one non-blocking TCP socket, from connecting or adopting an
 * accepted descriptor to a single close. Both ways in meet in adoptDescriptor, which makes the
 * QTcpSocket and sets ready_; until then sent frames gather in pending_. Incoming bytes pass
 * through onReadyRead, which cuts them into frames, and deliver, which posts the decoded messages
 * to the event loop. Outgoing frames go from sendFrame through flushPending to the socket, and
 * onBytesWritten counts them off. The mutex covers only what other threads touch; sockets, timers
 * and read state belong to the owner's thread, so calls from elsewhere are posted there. Each
 * closing path ends in cancel, whose first caller alone brings about closeNow.
 */
#include "App/RemoteDesktop/TavrelleConnection.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "App/RemoteDesktop/RemoteLog.h"
#include "Shared/AcknowledgedBytes.h"

namespace veltrune::rd {

namespace {

// Qt's own read buffer stays small; the frame being assembled is ours and bounded by the limit.
constexpr qint64 kSocketReadBuffer = 256 * 1024;
// A body grows in steps as its bytes arrive, never past its announced length.
constexpr std::size_t kBodyStep = 64 * 1024;

// Return values are ignored: if the kernel refuses an option, the connection still works with that
// option's default. An outgoing socket gets these before connect, so they already hold during the
// handshake.
void setTcpOptions(int fd) {
  const int on = 1;
  const int idle = TavrelleConnection::kKeepAliveIdleSeconds;
  const int interval = TavrelleConnection::kKeepAliveIntervalSeconds;
  const int probes = TavrelleConnection::kKeepAliveProbes;
  const unsigned userTimeout = TavrelleConnection::kUserTimeoutMs;
  // Small frames (input, pings) leave at once. A vanished peer is noticed by keep-alive while
  // nothing waits for it, and by the user time-out while something does; either way the socket
  // then fails with ETIMEDOUT and the owner hears of it as of any lost connection.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

QString describePeer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return QStringLiteral("?");
  QHostAddress address(reinterpret_cast<const sockaddr*>(&ss));
  // A dual-stack listener takes IPv4 peers as IPv4-mapped IPv6 addresses; they are named as the
  // IPv4 address they are, in notes, on the page and in the log.
  bool mapped = false;
  // The flag is also true for a plain IPv4 address, which the conversion then leaves as it was.
  // The port below is still read by the family in ss, because a mapped peer's port lies in the
  // IPv6 structure.
  const quint32 ipv4 = address.toIPv4Address(&mapped);
  if (mapped) address = QHostAddress(ipv4);
  const quint16 port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.protocol() == QAbstractSocket::IPv6Protocol) return QStringLiteral("[%1]:%2").arg(address.toString()).arg(port);
  return QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

}  // namespace

TavrelleConnection::TavrelleConnection(const QString& host, std::uint16_t port, QObject* parent)
    : QObject(parent),
      label_("client"),
      peerDescription_(QStringLiteral("%1:%2").arg(host).arg(port)),
      host_(host),
      port_(port),
      isClient_(true),
      maxFrameBytes_(TavrelleProtocol::maxFrameBytes) {}

// The descriptor stays in acceptedFd_ until start() adopts it; if that never happens, closeNow or
// the destructor closes it.
TavrelleConnection::TavrelleConnection(qintptr acceptedDescriptor, QObject* parent)
    : QObject(parent),
      label_("host"),
      peerDescription_(describePeer(static_cast<int>(acceptedDescriptor))),
      isClient_(false),
      maxFrameBytes_(TavrelleProtocol::unauthenticatedFrameBytes),
      acceptedFd_(acceptedDescriptor) {}

TavrelleConnection::~TavrelleConnection() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
  // The notifier goes before its descriptor is closed, so it never watches a number the kernel may
  // already have given to another file.
  delete connectNotifier_;
  if (connectingFd_ >= 0) ::close(connectingFd_);
  if (acceptedFd_ >= 0) ::close(static_cast<int>(acceptedFd_));
  if (socket_) {
    // Cut the signals first: deleting a connected socket closes it, and its signals would reach a
    // half-destroyed object.
    socket_->disconnect(this);
    delete socket_;
  }
}

void TavrelleConnection::report(StateChange change) {
  // States and messages are posted to the same object and so run in posting order: messages read
  // before a close reach the owner before cancelled does.
  QMetaObject::invokeMethod(
      this,
      [this, change = std::move(change)] {
        if (auto handler = onStateChange) handler(change);
      },
      Qt::QueuedConnection);
}

void TavrelleConnection::log(RemoteLogLevel level, const std::string& line) {
  if (auto handler = onLog) {
    handler(level, line);
    return;
  }
  remoteLog(level, line);
}

void TavrelleConnection::deliver(Message message, std::size_t bytes) {
  // Counted before posting, so the next turn of the loop in onReadyRead already sees this message
  // against the limits.
  deliveriesQueued_ += 1;
  deliveryBytesQueued_ += bytes;
  QMetaObject::invokeMethod(
      this,
      [this, bytes, message = std::move(message)] {
        deliveriesQueued_ -= 1;
        deliveryBytesQueued_ -= bytes;
        // The handler may destroy this connection, so members are touched afterwards only if the
        // pointer still holds. Calling a copy of the handler lets it replace or clear onMessage
        // while it runs.
        QPointer<TavrelleConnection> self(this);
        if (auto handler = onMessage) handler(message);
        // Reading waited for the owner to take what was queued; what arrived meanwhile is read now.
        if (self && readPaused_ && deliveriesQueued_ == 0) {
          readPaused_ = false;
          onReadyRead();
        }
      },
      Qt::QueuedConnection);
}

void TavrelleConnection::start() {
  if (started_ || isClosed()) return;
  started_ = true;
  report({State::preparing, 0, {}});
  if (!isClient_) {
    // The exchange hands the descriptor over, so that no later close finds it in acceptedFd_ and
    // closes it a second time.
    const int fd = static_cast<int>(std::exchange(acceptedFd_, -1));
    adoptDescriptor(fd);
    return;
  }
  connectTimer_.setSingleShot(true);
  connect(&connectTimer_, &QTimer::timeout, this, &TavrelleConnection::connectTimedOut);
  // Started once and not per attempt: the limit covers all lookups, addresses and retries
  // together.
  connectTimer_.start(kConnectTimeoutMs);
  retryTimer_.setSingleShot(true);
  connect(&retryTimer_, &QTimer::timeout, this, &TavrelleConnection::resolveAndConnect);
  resolveAndConnect();
}

// ---- client connect ----

void TavrelleConnection::resolveAndConnect() {
  // The retry timer comes here too, so a name is looked up afresh on each round and a changed
  // address is picked up.
  if (isClosed() || ready_) return;
  QHostAddress literal;
  if (literal.setAddress(host_)) {
    addresses_ = {literal.toString()};
    addressIndex_ = 0;
    tryConnect();
    return;
  }
  // Passing this as context brings the result to the owner's thread and drops it if the object is
  // gone. The id is kept so that a close or the time-out can abort the lookup.
  lookupId_ = QHostInfo::lookupHost(host_, this, [this](const QHostInfo& info) { onResolved(info); });
}

void TavrelleConnection::onResolved(const QHostInfo& info) {
  lookupId_ = -1;
  if (isClosed() || ready_) return;
  addresses_.clear();
  for (const QHostAddress& a : info.addresses())
    if (a.protocol() == QAbstractSocket::IPv4Protocol || a.protocol() == QAbstractSocket::IPv6Protocol)
      addresses_.push_back(a.toString());
  if (info.error() != QHostInfo::NoError || addresses_.isEmpty()) {
    // A failed lookup has no errno, hence 0; the text carries the reason.
    connectAttemptFailed(0, info.errorString());
    return;
  }
  addressIndex_ = 0;
  tryConnect();
}

void TavrelleConnection::tryConnect() {
  const QHostAddress address(addresses_.at(addressIndex_));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port_);
    const Q_IPV6ADDR raw = address.toIPv6Address();
    std::memcpy(&sin6->sin6_addr, raw.c, 16);
    // A link-local IPv6 address is reachable only through a given interface. A numeric scope such
    // as "3" is used as the index itself; a name is looked up.
    const QString scope = address.scopeId();
    bool numeric = false;
    const uint index = scope.toUInt(&numeric);
    sin6->sin6_scope_id = numeric ? index : static_cast<uint32_t>(QNetworkInterface::interfaceIndexFromName(scope));
    len = sizeof *sin6;
  } else {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    sin->sin_addr.s_addr = htonl(address.toIPv4Address());
    len = sizeof *sin;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    connectAttemptFailed(errno, QString::fromStdString(errnoText(errno)));
    return;
  }
  setTcpOptions(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) {
    adoptDescriptor(fd);
    return;
  }
  // Saved at once, because close and the calls after it may overwrite errno.
  const int err = errno;
  if (err != EINPROGRESS) {
    ::close(fd);
    connectAttemptFailed(err, QString::fromStdString(errnoText(err)));
    return;
  }
  connectingFd_ = fd;
  // The kernel makes the socket writable when the connect has settled, whether it succeeded or
  // failed; onConnectWritable finds out which.
  connectNotifier_ = new QSocketNotifier(fd, QSocketNotifier::Write, this);
  connect(connectNotifier_, &QSocketNotifier::activated, this, &TavrelleConnection::onConnectWritable);
}

void TavrelleConnection::onConnectWritable() {
  connectNotifier_->setEnabled(false);
  // This runs inside the notifier's own signal, so it is only disabled now and deleted once
  // control is back in the event loop.
  connectNotifier_->deleteLater();
  connectNotifier_ = nullptr;
  const int fd = std::exchange(connectingFd_, -1);
  int err = 0;
  socklen_t len = sizeof err;
  // SO_ERROR holds the result of the connect: 0 means connected, otherwise it is the errno. If the
  // query itself fails, its own error counts instead.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err == 0) {
    adoptDescriptor(fd);
    return;
  }
  ::close(fd);
  connectAttemptFailed(err, QString::fromStdString(errnoText(err)));
}

// Moves to the next address at once and pauses only after the last. With three addresses, failures
// at index 0 and 1 lead straight to 1 and 2; the failure at 2 is reported as waiting, with that
// last error, and a new round starts a second later.
void TavrelleConnection::connectAttemptFailed(int err, const QString& text) {
  if (isClosed()) return;
  if (addressIndex_ + 1 < addresses_.size()) {
    ++addressIndex_;
    tryConnect();
    return;
  }
  report({State::waiting, err, text});
  retryTimer_.start(1000);
}

void TavrelleConnection::connectTimedOut() {
  if (ready_ || isClosed()) return;
  retryTimer_.stop();
  if (lookupId_ >= 0) QHostInfo::abortHostLookup(std::exchange(lookupId_, -1));
  delete connectNotifier_;
  connectNotifier_ = nullptr;
  if (connectingFd_ >= 0) ::close(std::exchange(connectingFd_, -1));
  report({State::failed, ETIMEDOUT, QString::fromStdString(errnoText(ETIMEDOUT))});
}

// Takes over fd, which from here belongs to the QTcpSocket or, if that refuses it, is closed
// below.
void TavrelleConnection::adoptDescriptor(int fd) {
  connectTimer_.stop();
  retryTimer_.stop();
  watchWriteStall();
  setTcpOptions(fd);
  socket_ = new QTcpSocket(this);
  // Without a bound Qt would go on reading from the kernel while onReadyRead is paused, and the
  // peer would never be held back.
  socket_->setReadBufferSize(kSocketReadBuffer);
  connect(socket_, &QTcpSocket::readyRead, this, &TavrelleConnection::onReadyRead);
  connect(socket_, &QTcpSocket::disconnected, this, &TavrelleConnection::onDisconnected);
  connect(socket_, &QTcpSocket::errorOccurred, this, &TavrelleConnection::onSocketError);
  connect(socket_, &QTcpSocket::bytesWritten, this, &TavrelleConnection::onBytesWritten);
  if (!socket_->setSocketDescriptor(fd)) {
    ::close(fd);
    report({State::failed, 0, socket_->errorString()});
    cancel();
    return;
  }
  // Must be set before flushPending, which does nothing until then. As the report is only queued,
  // frames that waited for the connection are written before the owner hears of ready.
  ready_ = true;
  report({State::ready, 0, {}});
  flushPending();
  if (socket_->bytesAvailable() > 0) onReadyRead();
}

// ---- reading ----

void TavrelleConnection::onReadyRead() {
  if (draining_) {
    if (socket_) socket_->skip(socket_->bytesAvailable());
    return;
  }
  // Each turn takes what it can of a header or body and leaves when the socket runs dry;
  // headerGot_ and body_ keep the place for the next call. The condition is tested anew because
  // cancel() clears socket_.
  while (socket_ && !isClosed()) {
    // A peer that sends faster than its owner takes the messages waits: the socket's bounded
    // buffer fills, then the kernel's, and the peer is held back.
    if (!ending_ && (deliveriesQueued_ >= kMaxQueuedDeliveries || deliveryBytesQueued_ >= kMaxQueuedDeliveryBytes)) {
      readPaused_ = true;
      return;
    }
    if (headerGot_ < 4) {
      const qint64 n = socket_->read(reinterpret_cast<char*>(header_) + headerGot_, 4 - headerGot_);
      if (n <= 0) return;
      headerGot_ += static_cast<int>(n);
      if (headerGot_ < 4) return;
      ByteReader reader(header_);
      bodyLength_ = reader.u32();
      // Checked before any body memory is taken. The stream cannot be picked up again after a
      // refused length, so the connection closes.
      if (bodyLength_ == 0 || bodyLength_ > maxFrameBytes_) {
        log(RemoteLogLevel::error, "rejecting frame of " + std::to_string(bodyLength_) + " bytes");
        cancel();
        return;
      }
      body_.clear();
    }
    const qint64 available = socket_->bytesAvailable();
    if (available <= 0) return;
    const std::size_t have = body_.size();
    // Never reads past this frame. With a length of 100000, 65536 bytes held and 50000 available,
    // it takes 34464 and leaves the next header in the socket.
    const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(available), bodyLength_ - have);
    // Memory follows the bytes received, not the length claimed: if 1000 bytes of a 200000-byte
    // body have come, 65536 are reserved.
    if (have + take > body_.capacity())
      body_.reserve(std::min<std::size_t>(bodyLength_, std::max(have + take, have + kBodyStep)));
    body_.resize(have + take);
    const qint64 n = socket_->read(reinterpret_cast<char*>(body_.data() + have), static_cast<qint64>(take));
    if (n <= 0) {
      // body_.size() is the count of bytes received, so the room made for this read is given back
      // when nothing came.
      body_.resize(have);
      return;
    }
    body_.resize(have + static_cast<std::size_t>(n));
    if (body_.size() < bodyLength_) continue;
    headerGot_ = 0;
    try {
      deliver(Message::decode(body_), body_.size());
    } catch (const WireError& e) {
      log(RemoteLogLevel::error, "decode failed: " + e.description());
      cancel();
      return;
    }
    // A big frame's buffer is not kept for the small ones that follow.
    if (body_.capacity() > kBodyStep) Bytes().swap(body_);
  }
}

void TavrelleConnection::onDisconnected() {
  // Whole frames that arrived before the end are still delivered (all of them: what is left is
  // within the socket's bounded buffer); a frame cut short by the end of the stream is not, and
  // the connection closes either way.
  ending_ = true;
  if (socket_ && socket_->bytesAvailable() > 0) onReadyRead();
  cancel();
}

void TavrelleConnection::onSocketError() {
  if (!socket_ || isClosed()) return;
  const auto error = socket_->error();
  // A peer that closes in the ordinary way is no failure: the owner gets cancelled without a
  // failed before it.
  if (error == QAbstractSocket::RemoteHostClosedError) {
    onDisconnected();
    return;
  }
  if (inFlightSends() > 0)
    log(RemoteLogLevel::error, "send failed: " + socket_->errorString().toStdString());
  report({State::failed, 0, socket_->errorString()});
  cancel();
}

// ---- writing ----

bool TavrelleConnection::sendFrame(Bytes body) {
  {
    std::lock_guard guard(lock_);
    // Tested under the same lock that adds the frame, so none can enter after cancel() has cleared
    // the queue or after closeGracefully has placed its last frame.
    if (closed_ || closing_) return false;
    ++inFlight_;
    pending_.push_back(std::move(body));
  }
  if (QThread::currentThread() == thread()) {
    // On the owner's thread the frame is written at once. From other threads one posted flush
    // serves all frames added before it runs.
    flushPending();
  } else if (!flushPosted_.exchange(true)) {
    QMetaObject::invokeMethod(this, [this] { flushPending(); }, Qt::QueuedConnection);
  }
  return true;
}

void TavrelleConnection::flushPending() {
  // Cleared before the queue is taken: a frame added after the swap then posts a new flush.
  // Cleared afterwards, such a frame could be left lying with no flush to come.
  flushPosted_ = false;
  if (!ready_ || !socket_) return;
  std::deque<Bytes> frames;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    // Swapping keeps the lock short, so senders on other threads do not wait while the socket is
    // written.
    frames.swap(pending_);
  }
  for (const Bytes& body : frames) {
    std::uint8_t header[4];
    const auto length = static_cast<std::uint32_t>(body.size());
    header[0] = static_cast<std::uint8_t>(length >> 24);
    header[1] = static_cast<std::uint8_t>(length >> 16);
    header[2] = static_cast<std::uint8_t>(length >> 8);
    header[3] = static_cast<std::uint8_t>(length);
    // QTcpSocket buffers whatever the kernel does not take yet, so a short count here means an
    // error and not a slow peer.
    if (socket_->write(reinterpret_cast<const char*>(header), 4) != 4 ||
        socket_->write(reinterpret_cast<const char*>(body.data()), static_cast<qint64>(body.size())) !=
            static_cast<qint64>(body.size())) {
      log(RemoteLogLevel::error, "send failed: " + socket_->errorString().toStdString());
      cancel();
      return;
    }
    bytesQueued_ += 4 + body.size();
    // Ends are running offsets that include the headers: bodies of 100 and 50 bytes end at 104 and
    // 158. Once 120 bytes are written, the first frame is done and the second still in flight.
    frameEnds_.push_back(bytesQueued_);
  }
}

void TavrelleConnection::onBytesWritten(qint64 bytes) {
  bytesWritten_ += static_cast<std::uint64_t>(bytes);
  if (draining_) shutWritingWhenFlushed();
  int done = 0;
  while (!frameEnds_.empty() && frameEnds_.front() <= bytesWritten_) {
    frameEnds_.pop_front();
    ++done;
  }
  if (done == 0) return;
  std::lock_guard guard(lock_);
  inFlight_ -= done;
}

int TavrelleConnection::inFlightSends() const {
  std::lock_guard guard(lock_);
  return inFlight_;
}

bool TavrelleConnection::isClosed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// ---- closing ----

void TavrelleConnection::cancel() {
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    // Set before the close itself, which may be posted, so that other threads see the connection
    // as closed at once.
    closed_ = true;
    pending_.clear();
  }
  if (QThread::currentThread() == thread()) {
    closeNow();
  } else {
    QMetaObject::invokeMethod(this, [this] { closeNow(); }, Qt::QueuedConnection);
  }
}

void TavrelleConnection::closeGracefully(std::chrono::milliseconds deadline, std::optional<Bytes> lastFrame) {
  {
    std::lock_guard guard(lock_);
    if (closed_ || closing_) return;
    closing_ = true;
    if (lastFrame) {
      ++inFlight_;
      pending_.push_back(std::move(*lastFrame));
    }
  }
  if (QThread::currentThread() == thread()) {
    beginClosing(deadline);
  } else {
    QMetaObject::invokeMethod(this, [this, deadline] { beginClosing(deadline); }, Qt::QueuedConnection);
  }
}

void TavrelleConnection::beginClosing(std::chrono::milliseconds deadline) {
  // A cancel() may have run between the call to closeGracefully and this posted step.
  if (isClosed()) return;
  if (!ready_ || !socket_) {
    cancel();
    return;
  }
  closeDeadline_.setSingleShot(true);
  connect(&closeDeadline_, &QTimer::timeout, this, &TavrelleConnection::cancel);
  closeDeadline_.start(deadline);
  // Set before the flush, so that from here on incoming data is dropped and each onBytesWritten
  // checks whether the sending side can be shut.
  draining_ = true;
  flushPending();  // frames queued from other threads before the close still leave
  if (socket_->bytesAvailable() > 0) onReadyRead();
  shutWritingWhenFlushed();
}

void TavrelleConnection::shutWritingWhenFlushed() {
  // Shutting earlier would cut off frames still in Qt's buffer. If some remain, onBytesWritten
  // calls this again as they drain.
  if (writingShut_ || !socket_ || isClosed() || socket_->bytesToWrite() > 0) return;
  writingShut_ = true;
  // Qt has no half close; the kernel sends the end of the stream after the bytes it holds.
  ::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR);
}

void TavrelleConnection::setWriteStallTimeout(std::chrono::milliseconds timeout) {
  writeStallTimeout_ = timeout;
  // Before the connection is ready the value is only stored; adoptDescriptor starts the watch.
  if (ready_ && socket_ && !isClosed()) watchWriteStall();
}

// The interval is a quarter of the time-out, held between 25 ms and 1 s: 2 s gives 500 ms, 10 s
// gives 1 s and 60 ms gives 25 ms. It may run again on a live connection, so the signal is
// connected uniquely and the measured time starts afresh.
void TavrelleConnection::watchWriteStall() {
  if (writeStallTimeout_.count() <= 0) {
    writeStall_.stop();
    return;
  }
  // Checked a few times per time-out, so a stall is caught within a quarter of it.
  writeStall_.setInterval(std::clamp<std::chrono::milliseconds>(writeStallTimeout_ / 4, std::chrono::milliseconds(25),
                                                               std::chrono::milliseconds(1000)));
  connect(&writeStall_, &QTimer::timeout, this, &TavrelleConnection::checkWriteStall, Qt::UniqueConnection);
  writeProgressAt_ = stallClock_();
  acknowledgedAtCheck_ = bytesWritten_;
  writeStall_.start();
}

void TavrelleConnection::checkWriteStall() {
  if (!socket_ || isClosed()) return;
  // Judged by what the peer has acknowledged. The kernel wakes a writer only once a good part of
  // its buffer is free, so the bytes Qt hands it would move in coarse steps on a slow link;
  // acknowledgements move with every read. Where the kernel cannot tell, all counts as taken.
  const std::uint64_t acknowledged =
      acknowledgedBytes(static_cast<int>(socket_->socketDescriptor()), bytesWritten_).value_or(bytesWritten_);
  const std::uint64_t queued = bytesWritten_ - acknowledged;
  // Adds what Qt still buffers to what the kernel holds unacknowledged: with 10000 bytes written,
  // 7000 acknowledged and 5000 in Qt, 8000 are waiting.
  const qint64 waiting = socket_->bytesToWrite() + static_cast<qint64>(queued);
  // An empty queue counts as progress too, so a quiet spell is not held against the peer when the
  // next frame is sent.
  if (waiting == 0 || acknowledged != acknowledgedAtCheck_) {
    acknowledgedAtCheck_ = acknowledged;
    writeProgressAt_ = stallClock_();
    return;
  }
  const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(stallClock_() - writeProgressAt_);
  if (still < writeStallTimeout_) return;
  log(RemoteLogLevel::error, "closing " + peerDescription_.toStdString() + ": it has read nothing for " +
                                       std::to_string(still.count()) + " ms (" + std::to_string(waiting) +
                                       " bytes waiting)");
  cancel();
}

void TavrelleConnection::closeNow() {
  connectTimer_.stop();
  retryTimer_.stop();
  closeDeadline_.stop();
  writeStall_.stop();
  if (lookupId_ >= 0) QHostInfo::abortHostLookup(std::exchange(lookupId_, -1));
  delete connectNotifier_;
  connectNotifier_ = nullptr;
  if (connectingFd_ >= 0) ::close(std::exchange(connectingFd_, -1));
  if (acceptedFd_ >= 0) ::close(static_cast<int>(std::exchange(acceptedFd_, -1)));
  if (socket_) {
    // Signals are cut before flush and abort, which would otherwise call back into onBytesWritten
    // and onDisconnected in the middle of closing.
    socket_->disconnect(this);
    // What was sent before the close (a goodbye) still goes out if the kernel takes it now.
    socket_->flush();
    socket_->abort();
    // Closing may have begun inside one of the socket's own signals, so it is deleted later; the
    // null pointer tells the loops above to stop.
    socket_->deleteLater();
    socket_ = nullptr;
  }
  ready_ = false;
  report({State::cancelled, 0, {}});
}

}  // namespace veltrune::rd
