#include "App/RemoteDesktop/HostServer.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "App/RemoteDesktop/InputInjector.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/TavrelleConnection.h"
#include "Platform/Capture/X11ScreenCapturer.h"

namespace veltrune::rd {

namespace {

void logInfo(const std::string& text) { remoteLog(RemoteLogLevel::info, text); }
void logError(const std::string& text) { remoteLog(RemoteLogLevel::error, text); }

// Connections are QObjects of the control thread; whoever lets go last (the capture thread too)
// leaves their deletion to that thread.
std::shared_ptr<TavrelleConnection> shareConnection(TavrelleConnection* connection) {
  return std::shared_ptr<TavrelleConnection>(connection, [](TavrelleConnection* c) { c->deleteLater(); });
}

const std::string kStopReason = "对方关闭了远程桌面";
constexpr int kMaxUnauthenticated = 16;
constexpr int kBusyInFlight = 3;
constexpr std::chrono::milliseconds kRejectCloseDelay{300};

}  // namespace

HostDependencies HostDependencies::system() {
  HostDependencies d;
  d.makeCapturer = [] {
    X11CaptureOptions options = X11CaptureOptions::fromEnvironment();
    options.log = [](int level, const std::string& text) { remoteLog(static_cast<RemoteLogLevel>(level), text); };
    return makeX11ScreenCapturer(std::move(options));
  };
  d.makeEncoder = [](const EncoderSettings& settings) {
    H264Options options;
    // One thread keeps 1080p at 30 frames a second; bigger screens get a few more, so a 4K
    // display still streams at a usable rate.
    if (static_cast<std::int64_t>(settings.width) * settings.height > 1920 * 1200) {
      options.threads = static_cast<int>(std::clamp(QThread::idealThreadCount() / 2, 2, 4));
    }
    options.log = [](int level, const std::string& text) { remoteLog(static_cast<RemoteLogLevel>(level), text); };
    return makeH264Encoder(settings, options);
  };
  d.makeInputSink = [] { return makeXTestInputSink(); };
  return d;
}

// ---------------------------------------------------------------------------------------------

class HostServer::Engine : public std::enable_shared_from_this<HostServer::Engine> {
 public:
  Engine(HostSettings settings, HostDependencies deps, HostServer* owner)
      : settings_(std::move(settings)), deps_(std::move(deps)), owner_(owner), lockout_(deps_.clock) {
    thread_.setObjectName(QStringLiteral("tavrelle.host.control"));
    ctx_ = new QObject;
    ctx_->moveToThread(&thread_);
    pool_.setMaxThreadCount(2);
    thread_.start();
  }
  ~Engine() { shutdown(); }

  // Owner's thread.
  void start() { post([self = shared_from_this()] { self->doStart(); }); }
  void stop(std::function<void()> completion) {
    post([self = shared_from_this(), completion = std::move(completion)]() mutable { self->doStop(std::move(completion)); });
  }
  void shutdown();

 private:
  struct Client {
    std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    std::shared_ptr<TavrelleConnection> connection;
    std::string peer;
    // Guarded by Engine::lock_.
    bool authenticated = false;
    bool streamReady = false;  // its helloAck (accepted) has been queued: video may follow
    bool needsConfig = true;
    bool closing = false;      // refused or said goodbye to; waiting for its close
    std::string name = "viewer";
    // Sizes of the frames handed to the connection, oldest first, trimmed to those still in
    // flight (the connection completes frames in order). Guarded by sendMutex.
    std::mutex sendMutex;
    std::deque<std::size_t> inFlightSizes;
    std::size_t inFlightBytes = 0;
  };
  using ClientPtr = std::shared_ptr<Client>;

  // Runs `job` on the control thread unless the engine is shutting down.
  void post(std::function<void()> job) {
    std::lock_guard guard(postMutex_);
    if (shut_) return;
    QMetaObject::invokeMethod(ctx_, std::move(job), Qt::QueuedConnection);
  }
  // Runs `job` with the owner on the owner's thread, unless the owner is going away.
  void toOwner(std::function<void(HostServer&)> job) {
    std::lock_guard guard(postMutex_);
    if (shut_) return;
    HostServer* owner = owner_;
    QMetaObject::invokeMethod(owner, [owner, job = std::move(job)] { job(*owner); }, Qt::QueuedConnection);
  }
  void setStatus(HostStatus status) {
    toOwner([status](HostServer& o) {
      if (auto f = o.onStatusChange) f(status);
    });
  }

  // control thread
  void doStart();
  void doStop(std::function<void()> completion);
  void finishStop();
  void accept(qintptr descriptor);
  void handle(const ClientPtr& client, const Message& message);
  void hello(const ClientPtr& client, const Hello& hello);
  void reject(const ClientPtr& client, const std::string& reason);
  void closeSoon(const ClientPtr& client);
  void removeClient(const ClientPtr& client);
  void publishClients();
  bool send(const ClientPtr& client, Bytes body);

  // streaming, control thread
  void startStreaming(const ClientPtr& client);
  void captureStartFinished(std::uint64_t generation, std::shared_ptr<ScreenCapturer> capturer,
                            std::optional<HostError> error);
  void captureStarted(const std::optional<HostError>& error, const ClientPtr& client);
  void stopCaptureIfIdle();
  void refreshTick();
  void statsTick();
  void resetStats();
  void stopRefresh();
  // streaming, capture thread (and control thread for refreshes)
  void frameCaptured(std::uint64_t generation, VideoFramePtr frame, std::int64_t pts);
  void encodeFrame(std::uint64_t generation, std::uint64_t sequence, const VideoFramePtr& frame, std::int64_t pts);
  void distribute(const EncodedFrame& frame);

  const HostSettings settings_;
  const HostDependencies deps_;
  HostServer* const owner_;

  QThread thread_;
  QObject* ctx_;  // lives on the control thread; context of everything posted there
  QThreadPool pool_;  // blocking capture starts and stops
  std::mutex postMutex_;  // guards shut_ against posts racing the shutdown
  bool shut_ = false;

  // Guards listenerOpen_, stopCompletion_, clients_ and lockout_, and the Client flags. Nothing
  // that sends, logs or calls out runs under it.
  std::mutex lock_;
  bool listenerOpen_ = false;
  std::function<void()> stopCompletion_;
  std::vector<ClientPtr> clients_;
  PinLockout lockout_;

  // control thread only
  QTcpServer* listener_ = nullptr;
  std::shared_ptr<ScreenCapturer> capturer_;
  bool capturing_ = false;                  // capturer_ has started
  std::vector<std::weak_ptr<Client>> waitingForCapture_;  // authenticated while it was starting
  std::unique_ptr<InputInjector> injector_;
  QTimer* refreshTimer_ = nullptr;
  QTimer* statsTimer_ = nullptr;

  // The capture a frame belongs to; a new value on every capture start and stop, so frames that
  // arrive after their capture ended create nothing. Written under encodeMutex_.
  std::atomic<std::uint64_t> captureGeneration_{0};

  // One encode at a time, from either thread: the check of the encoder's size, its replacement,
  // the encode itself and the fan-out of its output form one critical section. Guards encoder_,
  // lastConfig_ and refresh_.admit.
  std::mutex encodeMutex_;
  std::shared_ptr<VideoEncoder> encoder_;
  std::optional<VideoConfig> lastConfig_;

  // Guards refresh_ (all but admit) between the capture thread, the timer and joining viewers.
  std::mutex frameMutex_;
  StillScreenRefresh refresh_{settings_.fps};

  std::atomic<int> encodedWidth_{0};   // the current encoder's size, 0 without one
  std::atomic<int> encodedHeight_{0};
  std::atomic<int> framesSinceTick_{0};
  std::atomic<std::int64_t> droppedTotal_{0};
  std::atomic<std::int64_t> currentBitrate_{0};
};

// A listener that hands accepted descriptors to the engine, on the control thread.
class HostListener : public QTcpServer {
 public:
  HostListener(std::function<void(qintptr)> onAccept, QObject* parent) : QTcpServer(parent), onAccept_(std::move(onAccept)) {}

 protected:
  void incomingConnection(qintptr descriptor) override { onAccept_(descriptor); }

 private:
  std::function<void(qintptr)> onAccept_;
};

// ---- server ----

void HostServer::Engine::doStart() {
  setStatus({HostStatus::Kind::starting, 0, {}});
  auto* listener = new HostListener([this](qintptr fd) { accept(fd); }, ctx_);
  QHostAddress address = QHostAddress::Any;
  if (settings_.bindAddress && !settings_.bindAddress->empty()) {
    address = QHostAddress(QString::fromStdString(*settings_.bindAddress));
    if (address.isNull()) {
      const std::string text = "invalid address " + *settings_.bindAddress;
      logError("failed to listen: " + text);
      setStatus({HostStatus::Kind::failed, 0, text});
      delete listener;
      return;
    }
  }
  if (!listener->listen(address, settings_.port)) {
    const std::string description = listener->errorString().toStdString();
    const int posixError = listener->serverError() == QAbstractSocket::AddressInUseError ? EADDRINUSE : 0;
    logError("failed to listen: " + description);
    setStatus({HostStatus::Kind::failed, 0, listenerErrorText(posixError, description)});
    delete listener;
    return;
  }
  listener_ = listener;
  {
    std::lock_guard guard(lock_);
    listenerOpen_ = true;
  }
  const std::uint16_t port = settings_.port != 0 ? settings_.port : listener->serverPort();
  logInfo("listening on port " + std::to_string(port));
  setStatus({HostStatus::Kind::listening, port, {}});
}

void HostServer::Engine::doStop(std::function<void()> completion) {
  bool hadListener;
  {
    std::lock_guard guard(lock_);
    if (completion) {
      if (stopCompletion_) {
        stopCompletion_ = [first = std::move(stopCompletion_), second = std::move(completion)] {
          first();
          second();
        };
      } else {
        stopCompletion_ = std::move(completion);
      }
    }
    hadListener = listenerOpen_;
  }
  if (listener_ != nullptr) {
    listener_->close();
    delete listener_;
    listener_ = nullptr;
  }
  std::vector<ClientPtr> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(clients_);
    for (const ClientPtr& c : taken) {
      c->authenticated = false;
      c->closing = true;
    }
  }
  ByteWriter bye(64);
  bye.u8(8);
  bye.string(kStopReason);
  for (const ClientPtr& c : taken) {
    send(c, bye.data());
    closeSoon(c);  // after the goodbye has left
  }
  publishClients();
  stopCaptureIfIdle();
  if (hadListener) {
    setStatus({HostStatus::Kind::stopped, 0, {}});
    finishStop();
  } else {
    finishStop();
    setStatus({HostStatus::Kind::stopped, 0, {}});
  }
}

void HostServer::Engine::finishStop() {
  std::function<void()> completion;
  {
    std::lock_guard guard(lock_);
    listenerOpen_ = false;
    completion = std::move(stopCompletion_);
    stopCompletion_ = nullptr;
  }
  if (completion) toOwner([completion](HostServer&) { completion(); });
}

void HostServer::Engine::accept(qintptr descriptor) {
  auto connection = shareConnection(new TavrelleConnection(descriptor));
  int waiting = 0;
  {
    std::lock_guard guard(lock_);
    for (const ClientPtr& c : clients_) waiting += c->authenticated ? 0 : 1;
  }
  if (waiting >= kMaxUnauthenticated) {
    logError("too many unauthenticated connections, dropping " + connection->peerDescription().toStdString());
    return;  // never started: letting go closes the socket without a word
  }
  auto client = std::make_shared<Client>();
  client->connection = connection;
  client->peer = connection->peerDescription().toStdString();
  std::weak_ptr<Engine> weakSelf = weak_from_this();
  std::weak_ptr<Client> weakClient = client;
  connection->onMessage = [weakSelf, weakClient](const Message& message) {
    auto self = weakSelf.lock();
    auto c = weakClient.lock();
    if (self && c) self->handle(c, message);
  };
  connection->onStateChange = [weakSelf, weakClient](const TavrelleConnection::StateChange& change) {
    if (change.state != TavrelleConnection::State::failed && change.state != TavrelleConnection::State::cancelled) return;
    auto self = weakSelf.lock();
    auto c = weakClient.lock();
    if (self && c) self->removeClient(c);
  };
  {
    std::lock_guard guard(lock_);
    clients_.push_back(client);
  }
  connection->start();
  QTimer::singleShot(deps_.authenticationTimeout, ctx_, [weakSelf, weakClient] {
    auto self = weakSelf.lock();
    auto c = weakClient.lock();
    if (!self || !c) return;
    bool authenticated;
    {
      std::lock_guard guard(self->lock_);
      authenticated = c->authenticated;
    }
    if (!authenticated) {
      c->connection->cancel();
      self->removeClient(c);
    }
  });
}

void HostServer::Engine::handle(const ClientPtr& client, const Message& message) {
  bool authenticated;
  {
    std::lock_guard guard(lock_);
    if (client->closing) return;
    authenticated = client->authenticated;
  }
  if (const auto* h = std::get_if<Hello>(&message.value)) {
    // A second hello would run the PIN check and the stream start again for a viewer that is
    // already in; it is ignored.
    if (!authenticated) hello(client, *h);
  } else if (const auto* input = std::get_if<Input>(&message.value)) {
    if (authenticated && injector_) injector_->inject(input->event);
  } else if (const auto* ping = std::get_if<Ping>(&message.value)) {
    send(client, Message{Pong{ping->nanos}}.encode());
  } else if (const auto* bye = std::get_if<Bye>(&message.value)) {
    std::string name;
    {
      std::lock_guard guard(lock_);
      name = client->name;
    }
    logInfo("client " + name + " said bye: " + bye->reason);
    client->connection->cancel();
  }
}

void HostServer::Engine::hello(const ClientPtr& client, const Hello& hello) {
  if (hello.version != TavrelleProtocol::version) {
    reject(client, "版本对不上（本机 " + std::to_string(TavrelleProtocol::version) + "，对方 " +
                       std::to_string(hello.version) + "），请两边都升到最新版。");
    return;
  }
  const std::string key = lockoutKey(client->peer);
  bool locked;
  {
    std::lock_guard guard(lock_);
    locked = lockout_.isLockedOut(key);
  }
  if (locked) {
    logError("rejecting " + client->peer + ": too many wrong PINs");
    reject(client, "PIN 连续输错多次，请稍后再试。");
    return;
  }
  if (!constantTimeEquals(hello.pin, settings_.pin)) {
    logError("rejecting " + client->peer + ": wrong PIN");
    {
      std::lock_guard guard(lock_);
      lockout_.recordFailure(key);
    }
    reject(client, "PIN 不正确");
    return;
  }
  {
    std::lock_guard guard(lock_);
    lockout_.clear(key);
  }
  if (hello.maxWidth != 0 || hello.maxHeight != 0) {
    logInfo(hello.clientName + " asked for no more than " + std::to_string(hello.maxWidth) + "x" +
            std::to_string(hello.maxHeight) + "; this host does not scale per viewer, sending its own size");
  }
  {
    std::lock_guard guard(lock_);
    client->name = hello.clientName;
    client->authenticated = true;
  }
  client->connection->setMaxFrameBytes(TavrelleProtocol::maxFrameBytes);
  logInfo("client " + hello.clientName + " authenticated");
  toOwner([name = hello.clientName](HostServer& o) {
    if (auto f = o.onViewerConnected) f(name);
  });
  publishClients();
  startStreaming(client);
}

void HostServer::Engine::reject(const ClientPtr& client, const std::string& reason) {
  toOwner([peer = client->peer, reason](HostServer& o) {
    if (auto f = o.onViewerRejected) f(peer, reason);
  });
  send(client, Message{HelloAck{false, {}, reason}}.encode());
  {
    std::lock_guard guard(lock_);
    client->closing = true;
  }
  closeSoon(client);
}

void HostServer::Engine::closeSoon(const ClientPtr& client) {
  // The answer is queued on the connection; closing at once would drop it with the socket.
  QTimer::singleShot(kRejectCloseDelay, ctx_, [client] { client->connection->cancel(); });
}

void HostServer::Engine::removeClient(const ClientPtr& client) {
  bool removed = false;
  bool wasAuthenticated = false;
  std::string name;
  {
    std::lock_guard guard(lock_);
    const auto before = clients_.size();
    std::erase(clients_, client);
    removed = clients_.size() != before;
    wasAuthenticated = client->authenticated;
    client->authenticated = false;
    name = client->name;
  }
  if (!removed) return;
  if (wasAuthenticated) {
    logInfo("client " + name + " disconnected");
    toOwner([name](HostServer& o) {
      if (auto f = o.onViewerDisconnected) f(name);
    });
  }
  publishClients();
  if (injector_) injector_->releaseAll();
  stopCaptureIfIdle();
}

void HostServer::Engine::publishClients() {
  std::vector<ConnectedClient> list;
  {
    std::lock_guard guard(lock_);
    for (const ClientPtr& c : clients_) {
      if (c->authenticated) list.push_back({c->id, c->name, c->peer});
    }
  }
  toOwner([list = std::move(list)](HostServer& o) {
    if (auto f = o.onClientsChange) f(list);
  });
}

bool HostServer::Engine::send(const ClientPtr& client, Bytes body) {
  const std::size_t size = body.size() + 4;
  std::size_t queued;
  {
    std::lock_guard guard(client->sendMutex);
    if (!client->connection->sendFrame(std::move(body))) return false;
    client->inFlightSizes.push_back(size);
    client->inFlightBytes += size;
    const auto inFlight = static_cast<std::size_t>(std::max(0, client->connection->inFlightSends()));
    while (client->inFlightSizes.size() > inFlight) {
      client->inFlightBytes -= client->inFlightSizes.front();
      client->inFlightSizes.pop_front();
    }
    queued = client->inFlightBytes;
  }
  if (queued > deps_.maxQueuedBytes) {
    logError("closing " + client->peer + ": it stopped reading (" + std::to_string(queued) + " bytes queued)");
    client->connection->cancel();
    return false;
  }
  return true;
}

void HostServer::Engine::shutdown() {
  {
    std::lock_guard guard(postMutex_);
    if (shut_) return;
  }
  std::shared_ptr<ScreenCapturer> capturer;
  QMetaObject::invokeMethod(
      ctx_,
      [&] {
        delete listener_;
        listener_ = nullptr;
        std::vector<ClientPtr> taken;
        {
          std::lock_guard guard(lock_);
          taken.swap(clients_);
        }
        for (const ClientPtr& c : taken) c->connection->cancel();
        {
          std::lock_guard guard(encodeMutex_);
          captureGeneration_ += 1;
          if (encoder_) encoder_->invalidate();
          encoder_.reset();
        }
        injector_.reset();  // releases what is held
        capturer = std::move(capturer_);
        delete refreshTimer_;
        delete statsTimer_;
        refreshTimer_ = statsTimer_ = nullptr;
        {
          std::lock_guard guard(postMutex_);
          shut_ = true;
        }
        ctx_->deleteLater();
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
  if (capturer) capturer->stop();
  pool_.waitForDone();
}

// ---- streaming ----

void HostServer::Engine::startStreaming(const ClientPtr& client) {
  if (capturer_) {
    if (capturing_) {
      captureStarted(std::nullopt, client);
    } else {
      // Answered when the capture is up, so the viewer learns the real sizes.
      waitingForCapture_.push_back(client);
    }
    return;
  }
  std::shared_ptr<ScreenCapturer> capturer = deps_.makeCapturer ? deps_.makeCapturer() : nullptr;
  if (!capturer) {
    waitingForCapture_.push_back(client);
    captureStartFinished(captureGeneration_, nullptr, HostError::noDisplay());
    return;
  }
  std::uint64_t generation;
  {
    std::lock_guard guard(encodeMutex_);
    generation = ++captureGeneration_;
  }
  std::weak_ptr<Engine> weakSelf = weak_from_this();
  capturer->onFrame = [weakSelf, generation](VideoFramePtr frame, std::int64_t pts) {
    if (auto self = weakSelf.lock()) self->frameCaptured(generation, std::move(frame), pts);
  };
  capturer->onStopped = [weakSelf, generation](const std::string& error) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->post([self, generation, error] {
      if (self->captureGeneration_ == generation) self->setStatus({HostStatus::Kind::failed, 0, "capture stopped: " + error});
    });
  };
  capturer_ = capturer;
  capturing_ = false;
  waitingForCapture_.push_back(client);
  const int fps = settings_.fps;
  const int maxEdge = settings_.maxLongEdge;
  pool_.start([weakSelf, capturer, generation, fps, maxEdge] {
    std::optional<HostError> error = capturer->start(fps, maxEdge);
    auto self = weakSelf.lock();
    if (!self) {
      capturer->stop();
      return;
    }
    self->post([self, capturer, generation, error] { self->captureStartFinished(generation, capturer, error); });
  });
}

void HostServer::Engine::captureStartFinished(std::uint64_t generation, std::shared_ptr<ScreenCapturer> capturer,
                                              std::optional<HostError> error) {
  if (capturer && (capturer != capturer_ || generation != captureGeneration_)) {
    // Everyone left while the capture was starting: stop this late capture again.
    if (!error) pool_.start([capturer] { capturer->stop(); });
    return;
  }
  std::vector<std::weak_ptr<Client>> waiting;
  waiting.swap(waitingForCapture_);
  if (error) {
    logError("capture failed to start: " + error->description());
    capturer_.reset();
    setStatus({HostStatus::Kind::failed, 0, captureErrorText(*error)});
  } else {
    std::unique_ptr<InputSink> sink = deps_.makeInputSink ? deps_.makeInputSink() : nullptr;
    if (!sink) remoteLog(RemoteLogLevel::warning, "input injection is not available; viewers can only watch");
    injector_ = std::make_unique<InputInjector>(capturer_->displayBounds(), std::move(sink));
    capturing_ = true;
    statsTimer_ = new QTimer(ctx_);
    statsTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(statsTimer_, &QTimer::timeout, ctx_, [this] { statsTick(); });
    statsTimer_->start(1000);
    refreshTimer_ = new QTimer(ctx_);
    refreshTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(refreshTimer_, &QTimer::timeout, ctx_, [this] { refreshTick(); });
    refreshTimer_->start(100);
  }
  for (const auto& weak : waiting) {
    if (ClientPtr c = weak.lock()) captureStarted(error, c);
  }
}

void HostServer::Engine::captureStarted(const std::optional<HostError>& error, const ClientPtr& client) {
  {
    std::lock_guard guard(lock_);
    if (client->closing || !client->authenticated) return;
  }
  if (error) {
    reject(client, captureErrorText(*error));
    {
      std::lock_guard guard(lock_);
      client->authenticated = false;
    }
    publishClients();
    return;
  }
  ScreenInfo screen;
  if (capturer_) {
    const DisplayRect bounds = capturer_->displayBounds();
    screen = {static_cast<std::uint32_t>(capturer_->captureWidth()), static_cast<std::uint32_t>(capturer_->captureHeight()),
              static_cast<std::uint32_t>(bounds.width), static_cast<std::uint32_t>(bounds.height)};
  }
  send(client, Message{HelloAck{true, screen, "connected"}}.encode());
  {
    std::lock_guard guard(lock_);
    client->needsConfig = true;
    client->streamReady = true;
  }
  {
    // Pictures go out only when the screen changes; on a still screen whose refreshes are spent
    // the newcomer's key frame comes from a new round of them.
    std::lock_guard guard(frameMutex_);
    refresh_.restart();
  }
  std::lock_guard guard(encodeMutex_);
  if (encoder_) encoder_->requestKeyframe();
}

void HostServer::Engine::stopCaptureIfIdle() {
  {
    std::lock_guard guard(lock_);
    for (const ClientPtr& c : clients_) {
      if (c->authenticated) return;
    }
  }
  if (!capturer_) return;
  std::shared_ptr<ScreenCapturer> capturer = std::move(capturer_);
  const bool started = capturing_;
  capturing_ = false;
  waitingForCapture_.clear();
  {
    std::lock_guard guard(encodeMutex_);
    captureGeneration_ += 1;
    if (encoder_) encoder_->invalidate();
    encoder_.reset();
    lastConfig_.reset();
    encodedWidth_ = 0;
    encodedHeight_ = 0;
  }
  if (injector_) {
    injector_->releaseAll();
    injector_.reset();
  }
  resetStats();
  stopRefresh();
  // A capture still starting is stopped when its start completes (captureStartFinished).
  if (started) pool_.start([capturer] { capturer->stop(); });
  logInfo("no viewers left, capture stopped");
}

void HostServer::Engine::frameCaptured(std::uint64_t generation, VideoFramePtr frame, std::int64_t pts) {
  if (generation != captureGeneration_) return;
  std::uint64_t sequence;
  {
    std::lock_guard guard(frameMutex_);
    sequence = refresh_.captured(frame, pts, std::chrono::steady_clock::now());
  }
  encodeFrame(generation, sequence, frame, pts);
}

void HostServer::Engine::encodeFrame(std::uint64_t generation, std::uint64_t sequence, const VideoFramePtr& frame,
                                     std::int64_t pts) {
  std::lock_guard guard(encodeMutex_);
  // A frame of a capture that has ended, or a refresh of a frame older than one already encoded,
  // would put an old picture on the screen again.
  if (generation != captureGeneration_ || !refresh_.admit(sequence)) return;
  if (encoder_ && encoder_->width() == frame->width && encoder_->height() == frame->height) {
    encoder_->encode(frame, pts);
    return;
  }
  if (encoder_) encoder_->invalidate();
  encoder_.reset();
  lastConfig_.reset();
  encodedWidth_ = 0;
  encodedHeight_ = 0;
  const std::int64_t bitRate = videoBitRate(frame->width, frame->height, settings_.fps, settings_.bitsPerPixel);
  EncoderResult result = deps_.makeEncoder({frame->width, frame->height, settings_.fps, bitRate});
  if (const auto* error = std::get_if<HostError>(&result)) {
    logError(error->description());
    return;
  }
  currentBitrate_ = bitRate;
  encoder_ = std::get<std::shared_ptr<VideoEncoder>>(result);
  encodedWidth_ = frame->width;
  encodedHeight_ = frame->height;
  // The encoder calls back inside encode, with encodeMutex_ held by this thread.
  encoder_->onFrame = [this](const EncodedFrame& out) { distribute(out); };
  encoder_->encode(frame, pts);
}

void HostServer::Engine::distribute(const EncodedFrame& frame) {
  if (frame.parameterSets && encoder_) {
    lastConfig_ = VideoConfig{frame.parameterSets->sps, frame.parameterSets->pps, static_cast<std::uint32_t>(encoder_->width()),
                              static_cast<std::uint32_t>(encoder_->height())};
  }
  std::vector<ClientPtr> viewers;
  {
    std::lock_guard guard(lock_);
    for (const ClientPtr& c : clients_) {
      if (c->authenticated && c->streamReady && !c->closing) viewers.push_back(c);
    }
  }
  if (viewers.empty()) return;
  framesSinceTick_ += 1;
  const Bytes body = Message{VideoFrame{frame.isKeyframe, frame.ptsNanos, frame.avccData}}.encode();
  bool wantKeyframe = false;
  for (const ClientPtr& c : viewers) {
    bool needsConfig;
    {
      std::lock_guard guard(lock_);
      needsConfig = c->needsConfig;
    }
    if (needsConfig) {
      if (!frame.isKeyframe || !lastConfig_) {
        wantKeyframe = true;
        continue;
      }
      if (!send(c, Message{*lastConfig_}.encode())) continue;
      std::lock_guard guard(lock_);
      c->needsConfig = false;
    }
    if (frame.isKeyframe || c->connection->inFlightSends() < kBusyInFlight) {
      send(c, body);
    } else {
      droppedTotal_ += 1;
    }
  }
  if (wantKeyframe && encoder_) encoder_->requestKeyframe();
}

void HostServer::Engine::refreshTick() {
  std::optional<StillScreenRefresh::Refresh> refresh;
  {
    std::lock_guard guard(frameMutex_);
    refresh = refresh_.due(std::chrono::steady_clock::now());
  }
  if (!refresh) return;
  {
    std::lock_guard guard(lock_);
    if (std::none_of(clients_.begin(), clients_.end(), [](const ClientPtr& c) { return c->authenticated; })) return;
  }
  encodeFrame(captureGeneration_, refresh->sequence, refresh->frame, refresh->ptsNanos);
}

void HostServer::Engine::statsTick() {
  StreamStats stats;
  // Read without encodeMutex_, which an encode on the capture thread may hold for a while.
  stats.captureWidth = encodedWidth_;
  stats.captureHeight = encodedHeight_;
  stats.bitrate = currentBitrate_;
  stats.encodedFPS = framesSinceTick_.exchange(0);
  stats.droppedFrames = droppedTotal_;
  toOwner([stats](HostServer& o) {
    if (auto f = o.onStatsChange) f(stats);
  });
}

void HostServer::Engine::resetStats() {
  delete statsTimer_;
  statsTimer_ = nullptr;
  framesSinceTick_ = 0;
  droppedTotal_ = 0;
  currentBitrate_ = 0;
  toOwner([](HostServer& o) {
    if (auto f = o.onStatsChange) f(StreamStats{});
  });
}

void HostServer::Engine::stopRefresh() {
  delete refreshTimer_;
  refreshTimer_ = nullptr;
  std::lock_guard guard(frameMutex_);
  refresh_.clear();
}

// ---- owner's side ----

HostServer::HostServer(HostSettings settings, HostDependencies dependencies, QObject* parent)
    : QObject(parent), engine_(std::make_shared<Engine>(std::move(settings), std::move(dependencies), this)) {}

HostServer::~HostServer() { engine_->shutdown(); }

void HostServer::start() { engine_->start(); }

void HostServer::stop(std::function<void()> completion) { engine_->stop(std::move(completion)); }

}  // namespace veltrune::rd
