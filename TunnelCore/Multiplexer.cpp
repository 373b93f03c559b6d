#include "TunnelCore/Multiplexer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "Shared/TunnelLog.h"

namespace veltrune::mux {

namespace {

constexpr std::size_t kReceiveSize = 64 * 1024;
constexpr std::size_t kMaxBatchBytes = 128 * 1024;

// A frame was queued; it goes out in order behind everything queued before it.
void logSended(Command cmd) {
  TunnelLog::debug(TunnelLog::Category::mux, [cmd] { return "sended " + std::to_string(static_cast<int>(cmd)); });
}

}  // namespace

std::chrono::milliseconds scaleDuration(std::chrono::milliseconds d, double factor) {
  const auto scaled = static_cast<std::int64_t>(static_cast<double>(d.count()) * factor);
  return std::chrono::milliseconds(scaled < 1 ? 1 : scaled);
}

SessionConfiguration SessionConfiguration::scaled(double factor) const {
  SessionConfiguration c = *this;
  c.readTimeout = scaleDuration(readTimeout, factor);
  c.writeTimeout = scaleDuration(writeTimeout, factor);
  c.keepAliveInterval = scaleDuration(keepAliveInterval, factor);
  c.deadPeerTimeout = scaleDuration(deadPeerTimeout, factor);
  c.deadPeerCheckInterval = scaleDuration(deadPeerCheckInterval, factor);
  return c;
}

std::error_code Stream::write(std::span<const std::uint8_t> data) const {
  return session_->writeInternal(Command::psh, streamID_, data);
}

std::error_code Stream::writeOwned(std::vector<std::uint8_t>& frame) const {
  return session_->writeOwned(Command::psh, streamID_, frame);
}

std::shared_ptr<Session> Session::create(asio::ip::tcp::socket socket, bool isClient,
                                         SessionConfiguration configuration, std::string label,
                                         bool isPrimary) {
  return std::shared_ptr<Session>(
      new Session(std::move(socket), isClient, configuration, std::move(label), isPrimary));
}

Session::Session(asio::ip::tcp::socket socket, bool isClient, SessionConfiguration configuration,
                 std::string label, bool isPrimary)
    : socket_(std::move(socket)),
      isClient_(isClient),
      isPrimary_(isPrimary),
      label_(std::move(label)),
      config_(configuration),
      nextStreamID_(isClient ? 1 : 0),
      readBuffer_(kReceiveSize),
      lastActiveTime_(std::chrono::steady_clock::now()),
      heartbeatTimer_(socket_.get_executor()),
      checkTimer_(socket_.get_executor()),
      writeTimer_(socket_.get_executor()),
      writeScheduler_(socket_.get_executor()) {
  const asio::any_io_executor executor = socket_.get_executor();  // target() points into it
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    writeScheduler_ = strand->get_inner_executor();
  }
  // Batches are first written without waiting (see doWrite), which needs the socket to say
  // would_block rather than block the session's thread.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  if (config_.keepAliveInterval.count() <= 0) config_.keepAliveInterval = std::chrono::seconds(5);
  if (config_.deadPeerCheckInterval.count() <= 0) config_.deadPeerCheckInterval = std::chrono::seconds(5);
}

Session::~Session() = default;

void Session::start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    TunnelLog::debug(TunnelLog::Category::mux, [&] { return self->label_ + " 读循环启动"; });
    self->lastActiveTime_ = std::chrono::steady_clock::now();
    self->doRead();
    self->doHeartbeat();
    self->doCheckActive();
  });
}

std::shared_ptr<Stream> Session::openStream() {
  std::lock_guard lock(streamsMutex_);
  if (isClosed()) return nullptr;
  if (nextStreamID_ > UINT32_MAX - 2) return nullptr;  // ids are never reused or wrapped
  nextStreamID_ += 2;
  const std::uint32_t id = nextStreamID_;
  if (writeInternal(Command::syn, id, {})) return nullptr;
  auto stream = std::make_shared<Stream>(shared_from_this(), id);
  streams_[id] = stream;
  return stream;
}

std::error_code Session::writeInternal(Command cmd, std::uint32_t streamID,
                                       std::span<const std::uint8_t> data) {
  if (isClosed()) return make_error_code(MuxError::closed);
  if (data.size() > kMaxPayload) return make_error_code(MuxError::payloadTooLarge);
  std::vector<std::uint8_t> frame = takeFrameBuffer();
  frame.resize(kHeaderSize);
  frame.insert(frame.end(), data.begin(), data.end());
  return writeOwned(cmd, streamID, frame);
}

std::error_code Session::writeOwned(Command cmd, std::uint32_t streamID, std::vector<std::uint8_t>& frame) {
  if (isClosed()) return make_error_code(MuxError::closed);
  if (frame.size() < kHeaderSize) return make_error_code(MuxError::payloadTooLarge);
  const std::size_t payloadSize = frame.size() - kHeaderSize;
  if (payloadSize > kMaxPayload) return make_error_code(MuxError::payloadTooLarge);
  std::array<std::uint8_t, kHeaderSize> header{};
  encodeHeader(cmd, streamID, payloadSize, header);
  std::memcpy(frame.data(), header.data(), kHeaderSize);
  return enqueue(cmd, frame);
}

std::error_code Session::enqueue(Command cmd, std::vector<std::uint8_t>& frame) {
  {
    std::lock_guard lock(queueMutex_);
    if (isClosed()) return make_error_code(MuxError::closed);
    if (cmd == Command::psh && queuedBytes_ + frame.size() > config_.maxQueuedBytes && queuedBytes_ > 0) {
      return make_error_code(MuxError::queueFull);
    }
    queuedBytes_ += frame.size();
    pending_.push_back(std::move(frame));
    if (cmd == Command::psh) dataQueued_ = true;
    if (writeScheduled_) {
      logSended(cmd);
      return {};
    }
    writeScheduled_ = true;
  }
  logSended(cmd);
  // Only the first frame after an idle spell posts; the rest ride along in the same batch. The
  // post goes to the io_context, not into the strand: a strand with work waiting cannot run a
  // later flush() inline, and flush() is what sends a batch in the wake-up that queued it.
  asio::post(writeScheduler_, [self = shared_from_this()] { self->flush(); });
  return {};
}

std::vector<std::uint8_t> Session::takeFrameBuffer() {
  std::vector<std::uint8_t> buffer;
  std::lock_guard lock(queueMutex_);
  if (spareFrames_.empty()) return buffer;
  buffer.swap(spareFrames_.back());
  spareFrames_.pop_back();
  spareBytes_ -= buffer.capacity();
  buffer.clear();
  return buffer;
}

void Session::whenRoom(std::function<void()> handler) {
  {
    std::lock_guard lock(queueMutex_);
    if (!isClosed() && queuedBytes_ > config_.maxQueuedBytes / 2) {
      roomWaiters_.push_back(std::move(handler));
      return;
    }
  }
  asio::post(socket_.get_executor(), std::move(handler));
}

void Session::postRoomWaiters(std::vector<std::function<void()>> waiters) {
  // Posted, not called: a waiter usually writes to this session again, which must not happen
  // inside the write completion that made the room.
  for (auto& waiter : waiters) asio::post(socket_.get_executor(), std::move(waiter));
}

std::size_t Session::queuedBytes() const {
  std::lock_guard lock(queueMutex_);
  return queuedBytes_;
}

void Session::flush() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->doWrite(); });
}

void Session::doWrite() {
  while (!writing_ && !isClosed()) {
    inflightBytes_ = 0;
    {
      // Batches are capped: the queue is only credited when a whole batch is written, so a large
      // batch would make the queue look fuller than it is while the peer is already reading it.
      std::lock_guard lock(queueMutex_);
      while (pendingHead_ < pending_.size() &&
             (inflight_.empty() || inflightBytes_ + pending_[pendingHead_].size() <= kMaxBatchBytes)) {
        inflightBytes_ += pending_[pendingHead_].size();
        inflight_.push_back(std::move(pending_[pendingHead_++]));
      }
      // The taken slots are dropped once they are the larger part, so the vector neither grows
      // without end under a steady backlog nor moves its rest for every batch.
      if (pendingHead_ == pending_.size()) {
        pending_.clear();
        pendingHead_ = 0;
      } else if (pendingHead_ > pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_));
        pendingHead_ = 0;
      }
      writeScheduled_ = pendingHead_ < pending_.size();  // the rest goes out in the next round
    }
    if (inflight_.empty()) return;
    inflightBuffers_.clear();
    for (const auto& frame : inflight_) inflightBuffers_.emplace_back(asio::buffer(frame));
    std::span<asio::const_buffer> buffers(inflightBuffers_);
    // Most batches fit in the socket's buffer: written here, they leave in the wake-up that
    // queued them, with no further turn of the event loop and no deadline to arm and cancel.
    if (writeNow(buffers)) {
      finishBatch();
      continue;
    }
    // The rest waits for room (or reports the socket's error) through the reactor. The span is
    // copied into the operation, not the buffer list behind it (which stays until onWrite).
    writing_ = true;
    writeTimer_.expires_after(config_.writeTimeout);
    writeTimer_.async_wait([self = shared_from_this()](std::error_code ec) { self->onWriteDeadline(ec); });
    asio::async_write(socket_, std::span<const asio::const_buffer>(buffers),
                      [self = shared_from_this()](std::error_code ec, std::size_t) { self->onWrite(ec); });
    return;
  }
}

bool Session::writeNow(std::span<asio::const_buffer>& buffers) {
  while (!buffers.empty()) {
    std::error_code ec;
    std::size_t written = socket_.write_some(buffers, ec);
    // would_block and real errors alike go to the asynchronous write, which reports the latter.
    if (ec) return false;
    std::size_t done = 0;
    while (done < buffers.size() && written >= buffers[done].size()) {
      written -= buffers[done].size();
      ++done;
    }
    buffers = buffers.subspan(done);
    if (written > 0) buffers.front() += written;
  }
  return true;
}

void Session::finishBatch() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(queueMutex_);
    if (!isClosed()) queuedBytes_ -= inflightBytes_;
    // The sent frames' buffers are kept for the next frames: up to a full queue's worth, which is
    // what a writer that waited for room takes again at once.
    for (auto& frame : inflight_) {
      if (spareBytes_ + frame.capacity() > config_.maxQueuedBytes) break;
      spareBytes_ += frame.capacity();
      spareFrames_.push_back(std::move(frame));
    }
    if (queuedBytes_ <= config_.maxQueuedBytes / 2) waiters.swap(roomWaiters_);
  }
  inflight_.clear();
  inflightBytes_ = 0;
  postRoomWaiters(std::move(waiters));
}

void Session::onWrite(std::error_code ec) {
  writing_ = false;
  writeTimer_.cancel();
  finishBatch();
  if (ec) {
    if (!isClosed()) {
      close(ec);
      TunnelLog::debug(TunnelLog::Category::mux, "Error sending data: " + ec.message());
    }
    return;
  }
  doWrite();
}

void Session::onWriteDeadline(std::error_code ec) {
  if (ec || !writing_ || isClosed()) return;
  TunnelLog::debug(TunnelLog::Category::mux, [&] { return label_ + " send timed out"; });
  close(make_error_code(MuxError::writeTimedOut));
}

void Session::doRead() {
  if (reading_ || paused_ || isClosed()) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(readBuffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
    self->onRead(ec, n);
  });
}

void Session::onRead(std::error_code ec, std::size_t n) {
  reading_ = false;
  if (isClosed()) return;
  if (ec == asio::error::eof) {
    // The peer ended the stream: nothing more will arrive, so waiting for the dead-peer check
    // would only black-hole traffic for half a minute.
    TunnelLog::debug(TunnelLog::Category::mux, [&] { return label_ + " peer closed the connection"; });
    close(make_error_code(MuxError::peerClosed));
    return;
  }
  if (ec) {
    TunnelLog::debug(TunnelLog::Category::mux, "Error while receiving data: " + ec.message());
    close(ec);
    return;
  }
  reader_.append(std::span<const std::uint8_t>(readBuffer_.data(), n));
  processFrames();
  doRead();
}

void Session::processFrames() {
  FrameHeader header;
  std::span<const std::uint8_t> payload;
  bool handled = false;
  while (!paused_ && !isClosed() && reader_.next(header, payload)) {
    dispatch(header, payload);
    handled = true;
  }
  if (handled && onFramesHandledCallback_) onFramesHandledCallback_();
}

void Session::dispatch(const FrameHeader& header, std::span<const std::uint8_t> payload) {
  TunnelLog::debug(TunnelLog::Category::mux,
                   [&] { return "[Session] Processing " + std::to_string(header.command) + " command"; });
  switch (header.command) {
    case static_cast<std::uint8_t>(Command::syn): {
      TunnelLog::debug(TunnelLog::Category::mux, "[Session] Processing SYN command");
      if (!config_.acceptPeerStreams) return;
      std::shared_ptr<Stream> stream;
      {
        std::lock_guard lock(streamsMutex_);
        auto& slot = streams_[header.streamID];
        if (!slot) slot = std::make_shared<Stream>(shared_from_this(), header.streamID);
        stream = slot;
      }
      if (onAcceptCallback_) onAcceptCallback_(stream);
      return;
    }
    case static_cast<std::uint8_t>(Command::fin):
      TunnelLog::debug(TunnelLog::Category::mux, "[Session] Processing FIN command");
      handleFin(header.streamID);
      return;
    case static_cast<std::uint8_t>(Command::psh): {
      TunnelLog::debug(TunnelLog::Category::mux, "[Session] Processing PSH command");
      std::shared_ptr<Stream> stream;
      {
        std::lock_guard lock(streamsMutex_);
        auto it = streams_.find(header.streamID);
        if (it != streams_.end()) stream = it->second;
      }
      if (stream && onStreamCallback_ && !onStreamCallback_(stream, payload)) paused_ = true;
      return;
    }
    case static_cast<std::uint8_t>(Command::nop):
      lastActiveTime_ = std::chrono::steady_clock::now();
      TunnelLog::debug(TunnelLog::Category::mux, "[Session] Processing NOP command");
      return;
    case 4:
      return;
    default:
      TunnelLog::debug(TunnelLog::Category::mux, "[Session] Unknown command");
      return;
  }
}

void Session::handleFin(std::uint32_t streamID) {
  if (isClosed()) return;
  std::shared_ptr<Stream> removed;
  {
    std::lock_guard lock(streamsMutex_);
    auto it = streams_.find(streamID);
    if (it == streams_.end()) return;
    removed = std::move(it->second);
    streams_.erase(it);
  }
  if (onFinCallback_) onFinCallback_(removed);
}

void Session::resumeReading() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (!self->paused_ || self->isClosed()) return;
    self->paused_ = false;
    self->processFrames();
    self->doRead();
  });
}

void Session::doHeartbeat() {
  if (isClosed()) {
    TunnelLog::debug(TunnelLog::Category::mux, [&] { return label_ + " 心跳已停"; });
    return;
  }
  releaseIdleBuffers();
  if (!heartbeatsPaused_.load()) {
    TunnelLog::debug(TunnelLog::Category::mux, [&] { return label_ + " 发送心跳"; });
    writeInternal(Command::nop, 0, {});
  }
  heartbeatTimer_.expires_after(config_.keepAliveInterval);
  heartbeatTimer_.async_wait([self = shared_from_this()](std::error_code ec) { self->onHeartbeat(ec); });
}

void Session::releaseIdleBuffers() {
  std::vector<std::vector<std::uint8_t>> released;
  {
    std::lock_guard lock(queueMutex_);
    if (!std::exchange(dataQueued_, false)) {
      released.swap(spareFrames_);
      spareBytes_ = 0;
    }
  }
  // Freed here, outside the lock.
}

void Session::onHeartbeat(std::error_code ec) {
  if (ec && !isClosed()) return;
  doHeartbeat();
}

void Session::doCheckActive() {
  if (isClosed()) return;
  if (std::chrono::steady_clock::now() - lastActiveTime_ > config_.deadPeerTimeout) {
    TunnelLog::log(isPrimary_ ? LogLevel::error : LogLevel::debug, TunnelLog::Category::mux,
                   [&] { return label_ + " 30 秒没有收到任何数据，判定已掉线，正在重连"; });
    close(make_error_code(MuxError::peerDead));
    return;
  }
  checkTimer_.expires_after(config_.deadPeerCheckInterval);
  checkTimer_.async_wait([self = shared_from_this()](std::error_code ec) { self->onCheckActive(ec); });
}

void Session::onCheckActive(std::error_code ec) {
  if (ec) return;
  doCheckActive();
}

void Session::close(std::error_code reason) {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(queueMutex_);
    pending_.clear();
    pendingHead_ = 0;
    queuedBytes_ = 0;
    waiters.swap(roomWaiters_);
  }
  postRoomWaiters(std::move(waiters));
  // Posted, never run inline: close() may be called from inside a callback of this session
  // (a stream handler that finds the peer out of step), and onClose() drops those callbacks.
  asio::post(socket_.get_executor(), [self = shared_from_this(), reason] { self->onClose(reason); });
}

void Session::onClose(std::error_code reason) {
  TunnelLog::log(isPrimary_ ? LogLevel::info : LogLevel::debug, TunnelLog::Category::mux,
                 [&] { return "已断开" + label_; });
  std::error_code ignored;
  // Closing the socket aborts the pending read and any send in progress.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  heartbeatTimer_.cancel();
  checkTimer_.cancel();
  writeTimer_.cancel();
  {
    // Streams hold the session; forgetting them here breaks that cycle.
    std::lock_guard lock(streamsMutex_);
    streams_.clear();
  }
  CloseHandler onClosed = std::move(onClosedCallback_);
  onClosedCallback_ = nullptr;
  onStreamCallback_ = nullptr;
  onFinCallback_ = nullptr;
  onAcceptCallback_ = nullptr;
  onFramesHandledCallback_ = nullptr;
  if (onClosed) onClosed(reason);
}

void applySocketMark(asio::ip::tcp::socket& socket, int mark) {
  if (mark == 0) return;
  static std::atomic<bool> warned{false};
  const int value = mark;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) {
    const int err = errno;
    if (!warned.exchange(true)) {
      TunnelLog::info(TunnelLog::Category::mux,
                      std::string("cannot mark the tunnel's own socket (SO_MARK): ") + std::strerror(err));
    }
  }
}

}  // namespace veltrune::mux
