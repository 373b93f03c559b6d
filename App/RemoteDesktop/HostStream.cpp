#include "App/RemoteDesktop/HostStream.h"

#include <QTimer>

#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

namespace {

// A viewer with this many frames not yet taken by the kernel is busy: until one goes, it gets key
// frames only.
constexpr int kBusyInFlight = 3;

}  // namespace

HostStream::HostStream(const HostSettings& settings, const HostDependencies& dependencies, HostControl& control,
                       HostEvents& events, HostAudience& audience)
    : settings_(settings), deps_(dependencies), control_(control), events_(events), audience_(audience),
      refresh_(settings.fps) {
  pool_.setMaxThreadCount(2);
}

HostStream::~HostStream() { finishShutDown(); }

void HostStream::join(const HostClientPtr& client) {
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
  // The capturer is stopped before the stream goes (by finishShutDown at the latest), so its
  // callbacks may hold it.
  capturer->onFrame = [this, generation](VideoFramePtr frame, std::int64_t pts) {
    frameCaptured(generation, std::move(frame), pts);
  };
  capturer->onStopped = [this, generation](const std::string& error) {
    control_.post([this, generation, error] {
      if (captureGeneration_ == generation) events_.statusChanged({HostStatus::Kind::failed, 0, "capture stopped: " + error});
    });
  };
  capturer_ = capturer;
  capturing_ = false;
  unstopped_.push_back(capturer);
  waitingForCapture_.push_back(client);
  const int fps = settings_.fps;
  const int maxEdge = settings_.maxLongEdge;
  pool_.start([this, capturer, generation, fps, maxEdge] {
    std::optional<HostError> error = capturer->start(fps, maxEdge);
    // Refused once the host shuts down: finishShutDown stops the capturer then.
    control_.post([this, capturer, generation, error] { captureStartFinished(generation, capturer, error); });
  });
}

void HostStream::retire(const std::shared_ptr<ScreenCapturer>& capturer) {
  std::erase(unstopped_, capturer);
  pool_.start([capturer] { capturer->stop(); });
}

void HostStream::captureStartFinished(std::uint64_t generation, const std::shared_ptr<ScreenCapturer>& capturer,
                                      const std::optional<HostError>& error) {
  if (capturer && (capturer != capturer_ || generation != captureGeneration_)) {
    // Everyone left while the capture was starting: stop this late capture again.
    retire(capturer);
    return;
  }
  std::vector<std::weak_ptr<HostClient>> waiting;
  waiting.swap(waitingForCapture_);
  if (error) {
    remoteLog(RemoteLogLevel::error, "capture failed to start: " + error->description());
    if (capturer_) retire(capturer_);
    capturer_.reset();
    events_.statusChanged({HostStatus::Kind::failed, 0, captureErrorText(*error)});
  } else {
    std::unique_ptr<InputSink> sink = deps_.makeInputSink ? deps_.makeInputSink() : nullptr;
    if (!sink) remoteLog(RemoteLogLevel::warning, "input injection is not available; viewers can only watch");
    injector_ = std::make_unique<InputInjector>(capturer_->displayBounds(), std::move(sink));
    capturing_ = true;
    statsTimer_ = new QTimer(control_.context());
    statsTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(statsTimer_, &QTimer::timeout, control_.context(), [this] { statsTick(); });
    statsTimer_->start(1000);
    refreshTimer_ = new QTimer(control_.context());
    refreshTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(refreshTimer_, &QTimer::timeout, control_.context(), [this] { refreshTick(); });
    refreshTimer_->start(100);
  }
  for (const auto& weak : waiting) {
    if (HostClientPtr c = weak.lock()) captureStarted(error, c);
  }
}

void HostStream::captureStarted(const std::optional<HostError>& error, const HostClientPtr& client) {
  if (error) {
    audience_.refuse(client, captureErrorText(*error));
    return;
  }
  ScreenInfo screen;
  if (capturer_) {
    const DisplayRect bounds = capturer_->displayBounds();
    screen = {static_cast<std::uint32_t>(capturer_->captureWidth()), static_cast<std::uint32_t>(capturer_->captureHeight()),
              static_cast<std::uint32_t>(bounds.width), static_cast<std::uint32_t>(bounds.height)};
  }
  if (!audience_.admit(client, screen)) return;
  {
    // Pictures go out only when the screen changes; on a still screen whose refreshes are spent
    // the newcomer's key frame comes from a new round of them.
    std::lock_guard guard(frameMutex_);
    refresh_.restart();
  }
  std::lock_guard guard(encodeMutex_);
  if (encoder_) encoder_->requestKeyframe();
}

void HostStream::stopIfIdle() {
  if (audience_.anyAuthenticated() || !capturer_) return;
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
  injector_.reset();  // releases what is still held
  resetStats();
  stopRefresh();
  // A capture still starting is stopped when its start completes (captureStartFinished).
  if (started) retire(capturer);
  remoteLog(RemoteLogLevel::info, "no viewers left, capture stopped");
}

void HostStream::inject(const InputEvent& event) {
  if (injector_) injector_->inject(event);
}

void HostStream::releaseInput() {
  if (injector_) injector_->releaseAll();
}

void HostStream::shutDown() {
  {
    std::lock_guard guard(encodeMutex_);
    captureGeneration_ += 1;
    if (encoder_) encoder_->invalidate();
    encoder_.reset();
  }
  injector_.reset();  // releases what is held
  capturer_.reset();  // still in unstopped_, for finishShutDown
  capturing_ = false;
  waitingForCapture_.clear();
  delete refreshTimer_;
  delete statsTimer_;
  refreshTimer_ = statsTimer_ = nullptr;
}

void HostStream::finishShutDown() {
  // Once the pool is done, every start and stop handed to it has returned; what no stop was
  // handed to yet (a capture running, or one whose start finished too late to be answered) is
  // stopped here, by this thread alone.
  pool_.waitForDone();
  std::vector<std::shared_ptr<ScreenCapturer>> left;
  left.swap(unstopped_);
  for (const auto& capturer : left) capturer->stop();
}

// ---- the capture thread's path ----

void HostStream::frameCaptured(std::uint64_t generation, VideoFramePtr frame, std::int64_t pts) {
  if (generation != captureGeneration_) return;
  std::uint64_t sequence;
  {
    std::lock_guard guard(frameMutex_);
    sequence = refresh_.captured(frame, pts, std::chrono::steady_clock::now());
  }
  encodeFrame(generation, sequence, frame, pts);
}

void HostStream::encodeFrame(std::uint64_t generation, std::uint64_t sequence, const VideoFramePtr& frame,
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
    remoteLog(RemoteLogLevel::error, error->description());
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

void HostStream::distribute(const EncodedFrame& frame) {
  if (frame.parameterSets && encoder_) {
    lastConfig_ = VideoConfig{frame.parameterSets->sps, frame.parameterSets->pps, static_cast<std::uint32_t>(encoder_->width()),
                              static_cast<std::uint32_t>(encoder_->height())};
  }
  const std::vector<HostAudience::Watcher> viewers = audience_.watchers();
  if (viewers.empty()) return;
  framesSinceTick_ += 1;
  const Bytes body = Message{VideoFrame{frame.isKeyframe, frame.ptsNanos, frame.avccData}}.encode();
  bool wantKeyframe = false;
  for (const HostAudience::Watcher& w : viewers) {
    HostClient& c = *w.client;
    if (w.needsConfig) {
      if (!frame.isKeyframe || !lastConfig_) {
        wantKeyframe = true;
        continue;
      }
      if (!w.client->send(Message{*lastConfig_}.encode(), deps_.maxQueuedBytes)) continue;
      audience_.configSent(c);
    }
    if (frame.isKeyframe || c.connection->inFlightSends() < kBusyInFlight) {
      w.client->send(body, deps_.maxQueuedBytes);
    } else {
      droppedTotal_ += 1;
    }
  }
  if (wantKeyframe && encoder_) encoder_->requestKeyframe();
}

// ---- control thread: refresh and statistics ----

void HostStream::refreshTick() {
  std::optional<StillScreenRefresh::Refresh> refresh;
  {
    std::lock_guard guard(frameMutex_);
    refresh = refresh_.due(std::chrono::steady_clock::now());
  }
  if (!refresh || !audience_.anyAuthenticated()) return;
  encodeFrame(captureGeneration_, refresh->sequence, refresh->frame, refresh->ptsNanos);
}

void HostStream::statsTick() {
  StreamStats stats;
  // Read without encodeMutex_, which an encode on the capture thread may hold for a while.
  stats.captureWidth = encodedWidth_;
  stats.captureHeight = encodedHeight_;
  stats.bitrate = currentBitrate_;
  stats.encodedFPS = framesSinceTick_.exchange(0);
  stats.droppedFrames = droppedTotal_;
  events_.statsChanged(stats);
}

void HostStream::resetStats() {
  delete statsTimer_;
  statsTimer_ = nullptr;
  framesSinceTick_ = 0;
  droppedTotal_ = 0;
  currentBitrate_ = 0;
  events_.statsChanged(StreamStats{});
}

void HostStream::stopRefresh() {
  delete refreshTimer_;
  refreshTimer_ = nullptr;
  std::lock_guard guard(frameMutex_);
  refresh_.clear();
}

}  // namespace veltrune::rd
