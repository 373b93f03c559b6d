#include "TunnelCore/TunnelSession.h"

#include <algorithm>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "TunnelCore/Handshake.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelCipher.h"

namespace veltrune {

namespace {

class ConnectionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ConnectionError"; }
  // The case names are what the log lines show.
  std::string message(int value) const override {
    switch (static_cast<ConnectionError>(value)) {
      case ConnectionError::connectionFailed: return "connectionFailed";
      case ConnectionError::sessionInitializationFailed: return "sessionInitializationFailed";
      case ConnectionError::handshakeFailed: return "handshakeFailed";
      case ConnectionError::streamInitializationFailed: return "streamInitializationFailed";
    }
    return "unknown";
  }
};

// Packets written into the interface at once at most; a socket read of small frames holds more.
constexpr std::size_t kDownlinkBatch = 64;
constexpr std::size_t kKeptDownlinkBuffer = 4096;

}  // namespace

std::string_view tunnelStateName(TunnelState state) {
  switch (state) {
    case TunnelState::stateInitialize: return "stateInitialize";
    case TunnelState::stateConnecting: return "stateConnecting";
    case TunnelState::stateConnected: return "stateConnected";
    case TunnelState::stateDisconnect: return "stateDisconnect";
    case TunnelState::stateReconnect: return "stateReconnect";
  }
  return "unknown";
}

const std::error_category& connectionCategory() {
  static const ConnectionCategory category;
  return category;
}

std::error_code make_error_code(ConnectionError e) { return {static_cast<int>(e), connectionCategory()}; }

TunnelSessionOptions TunnelSessionOptions::scaled(double timeScale, int socketMark) {
  using mux::scaleDuration;
  TunnelSessionOptions o;
  o.multiplexer = o.multiplexer.scaled(timeScale);
  o.connectTimeout = scaleDuration(o.connectTimeout, timeScale);
  o.relayFirstRetry = scaleDuration(o.relayFirstRetry, timeScale);
  o.relayMaxRetry = scaleDuration(o.relayMaxRetry, timeScale);
  o.directFirstRetry = scaleDuration(o.directFirstRetry, timeScale);
  o.directMaxRetry = scaleDuration(o.directMaxRetry, timeScale);
  o.queueWait = scaleDuration(o.queueWait, timeScale);
  o.handshakeGrace = scaleDuration(o.handshakeGrace, timeScale);
  o.socketMark = socketMark;
  return o;
}

std::shared_ptr<TunnelSession> TunnelSession::create(asio::io_context& io, SessionParameters parameters,
                                                     platform::PacketFlow& flow, TrafficCounter& counter,
                                                     RateLimiter& limiter, TunnelSessionOptions options) {
  return std::shared_ptr<TunnelSession>(
      new TunnelSession(io, std::move(parameters), flow, counter, limiter, options));
}

TunnelSession::TunnelSession(asio::io_context& io, SessionParameters parameters, platform::PacketFlow& flow,
                             TrafficCounter& counter, RateLimiter& limiter, TunnelSessionOptions options)
    : strand_(asio::make_strand(io)),
      parameters_(std::move(parameters)),
      chachaKey_(makeDataKey(parameters_.cipher, parameters_.clusterID, parameters_.identity,
                             parameters_.internalIP)),
      flow_(flow),
      counter_(counter),
      limiter_(limiter),
      options_(options),
      retryDelayMs_((parameters_.kind == SessionKind::relay ? options.relayFirstRetry : options.directFirstRetry).count()),
      connectTimer_(strand_),
      retryTimer_(strand_),
      rateTimer_(strand_),
      graceTimer_(strand_) {}

TunnelSession::~TunnelSession() = default;

LogLevel TunnelSession::connectionLevel(LogLevel relayLevel) const {
  return parameters_.kind == SessionKind::relay ? relayLevel : LogLevel::debug;
}

std::chrono::milliseconds TunnelSession::retryDelay() const {
  return std::chrono::milliseconds(retryDelayMs_.load());
}

void TunnelSession::run(ReadyHandler onReady) {
  asio::dispatch(strand_, [self = shared_from_this(), onReady = std::move(onReady)]() mutable {
    self->onReady_ = std::move(onReady);
    const int port = self->parameters_.serverPort;
    if (port < 0 || port > 65535) {
      TunnelLog::error(TunnelLog::Category::session, "Invalid port number: " + std::to_string(port));
      if (self->onReady_) self->onReady_(std::string("Invalid port"));
      return;
    }
    self->doConnect();
  });
}

void TunnelSession::setOnRefused(std::function<void()> onRefused) {
  asio::dispatch(strand_, [self = shared_from_this(), onRefused = std::move(onRefused)]() mutable {
    self->onRefused_ = std::move(onRefused);
  });
}

void TunnelSession::doConnect() {
  if (isClosed_.load()) return;
  TunnelLog::log(connectionLevel(LogLevel::info), TunnelLog::Category::session,
                 [&] { return "正在连接" + parameters_.label; });
  TunnelLog::debug(TunnelLog::Category::session, [&] { return parameters_.label + "连接状态变为 preparing"; });
  dropConnection();  // a new attempt replaces whatever the previous one left behind
  const std::uint64_t attempt = attempt_;
  resolver_ = std::make_unique<asio::ip::tcp::resolver>(strand_);
  socket_ = std::make_unique<asio::ip::tcp::socket>(strand_);
  connectTimer_.expires_after(options_.connectTimeout);
  connectTimer_.async_wait(
      [self = shared_from_this(), attempt](std::error_code ec) { self->onConnectDeadline(attempt, ec); });
  resolver_->async_resolve(parameters_.serverIP, std::to_string(parameters_.serverPort),
                           asio::ip::tcp::resolver::numeric_service,
                           [self = shared_from_this(), attempt](std::error_code ec, auto results) {
                             self->onResolve(attempt, ec, std::move(results));
                           });
}

void TunnelSession::onResolve(std::uint64_t attempt, std::error_code ec,
                              asio::ip::tcp::resolver::results_type results) {
  if (attempt != attempt_ || isClosed_.load()) return;
  if (!ec && results.empty()) ec = asio::error::host_not_found;
  if (ec) {
    connectFailed(attempt, ec.message(), true);
    return;
  }
  const asio::ip::tcp::endpoint endpoint = results.begin()->endpoint();
  socket_->open(endpoint.protocol(), ec);
  if (ec) {
    connectFailed(attempt, ec.message(), false);
    return;
  }
  mux::applySocketMark(*socket_, options_.socketMark);
  socket_->async_connect(endpoint, [self = shared_from_this(), attempt](std::error_code connectError) {
    self->onConnect(attempt, connectError);
  });
}

void TunnelSession::onConnect(std::uint64_t attempt, std::error_code ec) {
  if (attempt != attempt_ || isClosed_.load()) return;
  connectTimer_.cancel();
  if (ec) {
    connectFailed(attempt, ec.message(), true);
    return;
  }
  onReadyConnection(attempt);
}

void TunnelSession::onConnectDeadline(std::uint64_t attempt, std::error_code ec) {
  if (ec || attempt != attempt_ || isClosed_.load()) return;
  if (!socket_) return;  // already connected: the deadline lost the race
  connectFailed(attempt, "timed out", true);
}

void TunnelSession::connectFailed(std::uint64_t attempt, const std::string& what, bool waiting) {
  if (attempt != attempt_) return;
  const char* fallback = parameters_.kind == SessionKind::direct ? "，将回退服务器中继" : "";
  TunnelLog::log(connectionLevel(LogLevel::error), TunnelLog::Category::session, [&] {
    return parameters_.label + (waiting ? "连接等待中" : "连接失败") + fallback + "：" + what;
  });
  // Every failed attempt, the first or a retry, schedules the next one.
  reconnect();
}

void TunnelSession::onReadyConnection(std::uint64_t attempt) {
  TunnelLog::log(connectionLevel(LogLevel::info), TunnelLog::Category::session,
                 [&] { return "已连上" + parameters_.label + "，正在握手"; });
  std::error_code ignored;
  socket_->set_option(asio::ip::tcp::no_delay(true), ignored);
  auto multiplexer = mux::Session::create(std::move(*socket_), true, options_.multiplexer, parameters_.label,
                                          parameters_.kind == SessionKind::relay);
  socket_.reset();
  if (!multiplexer) {
    TunnelLog::log(connectionLevel(LogLevel::error), TunnelLog::Category::session,
                   [&] { return parameters_.label + "的多路复用会话建不起来"; });
    reconnect();
    return;
  }
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  multiplexer->setOnStream([weak, attempt](const std::shared_ptr<mux::Stream>&, std::span<const std::uint8_t> payload) {
    auto self = weak.lock();
    return self ? self->readServer(attempt, payload) : true;
  });
  multiplexer->setOnFin([weak, attempt](const std::shared_ptr<mux::Stream>& stream) {
    // The peer ended our only stream: nothing more will come on it, so start over rather than
    // keep writing into a stream nobody reads.
    if (auto self = weak.lock(); self && attempt == self->attempt_) {
      TunnelLog::log(self->connectionLevel(LogLevel::info), TunnelLog::Category::session,
                     [&] { return self->parameters_.label + " stream finished by the peer"; });
      stream->session()->close();
    }
  });
  // Written once the frames of a read are handled; also when reading pauses or the connection
  // ends on a bad frame, so nothing opened waits for a later read.
  multiplexer->setOnFramesHandled([weak] {
    if (auto self = weak.lock()) self->flushDownlink();
  });
  multiplexer->setOnClosed([weak, attempt](std::error_code reason) {
    if (auto self = weak.lock()) self->onMultiplexerClosed(attempt, reason);
  });
  {
    std::lock_guard lock(connectionMutex_);
    multiplexer_ = multiplexer;
  }
  multiplexer->start();

  auto stream = handshakeStream(multiplexer);
  if (!stream) {
    reconnect();
    return;
  }
  {
    std::lock_guard lock(connectionMutex_);
    stream_ = stream;
  }
  // Connected only now: a handshake that did not go out leaves the session reconnecting.
  state_.store(TunnelState::stateConnected);
  handshakeSent_ = true;
  // The wait before a retry goes back to its start only once the peer shows it took the
  // handshake (handshakeAccepted): a peer that refuses every one must not be retried at the
  // first wait for ever.
  graceTimer_.expires_after(options_.handshakeGrace);
  graceTimer_.async_wait([self = shared_from_this(), attempt](std::error_code ec) {
    if (!ec) self->handshakeAccepted(attempt);
  });
  if (parameters_.kind == SessionKind::relay) {
    TunnelLog::info(TunnelLog::Category::session,
                    [&] { return "已连接" + parameters_.label + "，本机 " + parameters_.internalIP; });
  } else {
    TunnelLog::info(TunnelLog::Category::session, [&] { return "已" + parameters_.label; });
  }
  // While refusals go on, readiness waits until a handshake is seen to be good.
  if (!refused_ && onReady_) onReady_(std::nullopt);
}

void TunnelSession::handshakeAccepted(std::uint64_t attempt) {
  if (attempt != attempt_ || accepted_ || isClosed_.load()) return;
  accepted_ = true;
  graceTimer_.cancel();
  retryDelayMs_.store((parameters_.kind == SessionKind::relay ? options_.relayFirstRetry : options_.directFirstRetry).count());
  if (!refused_) return;
  refused_ = false;
  if (onReady_) onReady_(std::nullopt);
}

std::shared_ptr<mux::Stream> TunnelSession::handshakeStream(const std::shared_ptr<mux::Session>& multiplexer) {
  const LogLevel level = connectionLevel(LogLevel::error);
  std::error_code failure;
  auto stream = multiplexer->openStream();
  if (!stream) {
    TunnelLog::log(level, TunnelLog::Category::session, [&] { return parameters_.label + "握手开流失败"; });
    failure = make_error_code(ConnectionError::streamInitializationFailed);
  } else {
    std::vector<std::uint8_t> frame;
    const Handshake record = makeHandshake(parameters_.identity, parameters_.internalIP, parameters_.clusterID);
    if (const std::error_code ec = appendHandshakeFrame(record, parameters_.cipher, frame)) {
      // Never send an unsealed handshake as if it had worked.
      TunnelLog::error(TunnelLog::Category::session, "encrypt handshake fail " + ec.message());
      failure = make_error_code(ConnectionError::handshakeFailed);
    } else if (stream->write(frame)) {
      failure = make_error_code(ConnectionError::handshakeFailed);
    } else {
      TunnelLog::debug(TunnelLog::Category::session, "握手 nonce " + std::to_string(kFrameNonceSize) + " 字节");
      return stream;
    }
  }
  TunnelLog::log(level, TunnelLog::Category::session,
                 [&] { return parameters_.label + "握手失败：" + failure.message(); });
  return nullptr;
}

bool TunnelSession::readServer(std::uint64_t attempt, std::span<const std::uint8_t> payload) {
  if (attempt != attempt_) return true;
  if (!accepted_) handshakeAccepted(attempt);  // a peer that refused us would send nothing
  double wait = 0;
  const std::error_code ec = frameReader_.feed(payload, [&](const FrameView& frame) {
    if (spareDownlink_.empty()) spareDownlink_.emplace_back().reserve(platform::kPacketBufferCapacity);
    platform::Packet& plaintext = spareDownlink_.back();
    if (openFrame(frame, chachaKey_, plaintext)) return;  // not ours or altered: dropped
    wait = limiter_.consumeDown(plaintext.size());
    if (plaintext.empty()) return;
    counter_.addDownload(static_cast<std::int64_t>(plaintext.size()));
    downlink_.push_back(std::move(plaintext));
    spareDownlink_.pop_back();
    if (downlink_.size() >= kDownlinkBatch) flushDownlink();
  });
  if (ec) {
    // The byte stream is out of step with the frames; only a new connection brings it back.
    if (ec == FrameError::badMagic) {
      TunnelLog::error(TunnelLog::Category::session, "Invalid packet header");
    } else {
      TunnelLog::error(TunnelLog::Category::session, "Invalid packet length: " + ec.message());
    }
    if (auto current = multiplexer()) current->close();
    return false;
  }
  if (wait > 0) {
    // The download limit slows this connection's reading, as a sleeping reader would, without
    // holding an I/O thread.
    rateTimer_.expires_after(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
    rateTimer_.async_wait([self = shared_from_this(), attempt](std::error_code timerError) {
      self->onRateWait(attempt, timerError);
    });
    return false;
  }
  return true;
}

void TunnelSession::flushDownlink() {
  if (downlink_.empty()) return;
  downlinkProtocols_.resize(downlink_.size(), 2);
  flow_.writePackets(downlink_, downlinkProtocols_);
  // Buffers of interface-sized packets are kept; a rare large one is not held for ever.
  for (auto& packet : downlink_)
    if (packet.capacity() <= kKeptDownlinkBuffer) spareDownlink_.push_back(std::move(packet));
  downlink_.clear();
}

void TunnelSession::onRateWait(std::uint64_t attempt, std::error_code ec) {
  if (ec || attempt != attempt_) return;
  if (auto current = multiplexer()) current->resumeReading();
}

void TunnelSession::onMultiplexerClosed(std::uint64_t attempt, std::error_code reason) {
  if (attempt != attempt_ || isClosed_.load()) return;
  TunnelLog::log(connectionLevel(LogLevel::info), TunnelLog::Category::session,
                 [&] { return parameters_.label + "的连接已取消：" + reason.message(); });
  if (handshakeSent_ && !accepted_) {
    // Ended before anything came after the handshake: the peer refused it.
    TunnelLog::log(connectionLevel(LogLevel::error), TunnelLog::Category::session, [&] {
      return parameters_.label + "握手失败：" + make_error_code(ConnectionError::handshakeFailed).message();
    });
    if (!refused_) {
      refused_ = true;
      if (onRefused_) onRefused_();
    }
  }
  reconnect();
}

void TunnelSession::reconnect() {
  if (isClosed_.load() || retryPending_) return;  // one retry at a time
  retryPending_ = true;
  state_.store(TunnelState::stateReconnect);
  dropConnection();
  const std::int64_t waitMs = retryDelayMs_.load();
  const auto cap = parameters_.kind == SessionKind::relay ? options_.relayMaxRetry : options_.directMaxRetry;
  retryDelayMs_.store(std::min<std::int64_t>(waitMs * 2, cap.count()));
  TunnelLog::log(connectionLevel(LogLevel::info), TunnelLog::Category::session,
                 [&] { return std::to_string(waitMs / 1000) + " 秒后重试" + parameters_.label + "。"; });
  retryTimer_.expires_after(std::chrono::milliseconds(waitMs));
  std::weak_ptr<TunnelSession> weak = weak_from_this();
  retryTimer_.async_wait([weak](std::error_code ec) {
    if (auto self = weak.lock()) self->onRetry(ec);
  });
}

void TunnelSession::onRetry(std::error_code ec) {
  retryPending_ = false;
  if (ec || isClosed_.load()) return;
  doConnect();
}

void TunnelSession::dropConnection() {
  ++attempt_;  // late events of the replaced connection are ignored from here on
  connectTimer_.cancel();
  rateTimer_.cancel();
  graceTimer_.cancel();
  handshakeSent_ = false;
  accepted_ = false;
  std::error_code ignored;
  if (resolver_) resolver_->cancel();
  if (socket_) socket_->close(ignored);
  socket_.reset();
  if (auto previous = multiplexer()) previous->close();
  frameReader_.reset();  // bytes of the old connection must not prefix the new one's frames
}

int TunnelSession::writePacket(const platform::Packet& packet) {
  std::shared_ptr<mux::Stream> stream;
  {
    std::lock_guard lock(connectionMutex_);
    if (!multiplexer_ || !stream_) return -1;
    stream = stream_;
  }
  const TunnelState state = state_.load();
  if (state != TunnelState::stateConnected) {
    TunnelLog::debug(TunnelLog::Category::session,
                     [&] { return "session state " + std::string(tunnelStateName(state)); });
    return -1;
  }
  // The multiplexer header and the tunnel frame are built in one buffer that the queue takes over:
  // the buffer of a frame the multiplexer already sent, so a steady flow allocates nothing here.
  std::vector<std::uint8_t> frame = stream->session()->takeFrameBuffer();
  frame.reserve(mux::kHeaderSize + kFrameOverhead + std::max(packet.size(), platform::kPacketBufferCapacity));
  frame.resize(mux::kHeaderSize);
  if (const std::error_code ec = appendPacketFrame(packet, chachaKey_, frame)) {
    TunnelLog::error(TunnelLog::Category::session,
                     "encrypt fail " + ec.message());  // dropped: an empty frame helps nobody
    return -1;
  }
  const std::error_code ec = stream->writeOwned(frame);
  if (ec == mux::MuxError::queueFull) return kSendQueueFull;
  return ec ? -1 : 0;
}

std::shared_ptr<mux::Session> TunnelSession::multiplexer() const {
  std::lock_guard lock(connectionMutex_);
  return multiplexer_;
}

void TunnelSession::flush() {
  if (auto current = multiplexer()) current->flush();
}

// One whenWritable() call. Strand-only.
struct TunnelSession::WritableWait {
  explicit WritableWait(asio::strand<asio::io_context::executor_type>& strand, std::function<void()> resume)
      : timer(strand), resume(std::move(resume)) {}
  asio::steady_timer timer;
  std::function<void()> resume;  // empty once called

  void finish() {
    if (!resume) return;
    timer.cancel();
    auto call = std::move(resume);
    resume = nullptr;
    call();
  }
};

void TunnelSession::whenWritable(std::chrono::nanoseconds delay, std::function<void()> resume) {
  auto wait = std::make_shared<WritableWait>(strand_, std::move(resume));
  asio::post(strand_, [self = shared_from_this(), wait, delay] {
    if (delay <= std::chrono::nanoseconds::zero()) return self->awaitRoom(wait);
    wait->timer.expires_after(delay);
    wait->timer.async_wait([self, wait](std::error_code) { self->awaitRoom(wait); });
  });
}

void TunnelSession::awaitRoom(const std::shared_ptr<WritableWait>& wait) {
  const auto current = multiplexer();
  if (!current || current->isClosed() || current->queuedBytes() <= options_.multiplexer.maxQueuedBytes / 2) {
    return wait->finish();
  }
  // Whichever comes first: room (the multiplexer's executor is this strand) or the bounded wait.
  wait->timer.expires_after(options_.queueWait);
  wait->timer.async_wait([wait](std::error_code ec) {
    if (!ec) wait->finish();
  });
  current->whenRoom([wait] { wait->finish(); });
}

void TunnelSession::stop() {
  if (isClosed_.exchange(true)) return;
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->retryTimer_.cancel();
    self->dropConnection();
    self->onReady_ = nullptr;  // it may hold the owner; a stopped session reports nothing more
    self->onRefused_ = nullptr;
    std::lock_guard lock(self->connectionMutex_);
    self->multiplexer_.reset();
    self->stream_.reset();
  });
}

std::shared_ptr<PeerSession> TunnelSessionFactory::makeSession(const SessionParameters& parameters,
                                                                 platform::PacketFlow& flow) {
  return TunnelSession::create(io_, parameters, flow, counter_, limiter_, options_);
}

}  // namespace veltrune
