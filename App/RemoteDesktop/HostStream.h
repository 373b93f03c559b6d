#pragma once
// The host's stream side: while at least one viewer is authenticated it captures the screen,
// encodes it once, fans every encoded frame out to the viewers (each gets the parameter sets
// before its first frame; busy viewers skip frames that are not key frames), re-encodes a still
// screen a few times, publishes statistics once a second and owns the input injector; when the
// last viewer leaves it tears all of that down. The viewers' side (HostViewers) tells it who
// joins and leaves, and answers who is watching.
//
// Threads: join, stopIfIdle, inject, releaseInput and the timers run on the control thread; frames
// arrive, are encoded and fanned out on the capture thread (a refresh encodes on the control
// thread); capture starts and stops block on the stream's pool.
//
// Capturers: each one made is stopped exactly once, never while its start runs. Its start runs on
// the pool; the control thread hands it one stop on the pool once the start's answer has come
// back and it is no longer wanted. At shutdown the answers still on their way are refused, and
// finishShutDown stops whatever was not handed a stop, after the pool has finished.
//
// Lock order: encodeMutex_ first. Under it the fan-out takes HostViewers' lock (briefly, for the
// list of watchers, nothing else under it) and then each HostClient's send lock, under which the
// connection takes its own. frameMutex_ is taken alone. No lock is held while reporting to the
// owner.

#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostClient.h"
#include "App/RemoteDesktop/HostControl.h"
#include "App/RemoteDesktop/HostTypes.h"
#include "App/RemoteDesktop/InputInjector.h"

class QTimer;

namespace veltrune::rd {

// What the stream needs of the viewers' side.
class HostAudience {
 public:
  struct Watcher {
    HostClientPtr client;
    bool needsConfig = true;
  };
  // Authenticated viewers whose helloAck has gone out and that are not closing, in order of
  // arrival. Any thread.
  virtual std::vector<Watcher> watchers() = 0;
  // `client` got its videoConfig. Any thread.
  virtual void configSent(HostClient& client) = 0;
  // Any thread.
  virtual bool anyAuthenticated() = 0;
  // The capture runs: `client` gets its helloAck (accepted, with `screen`) and video from now on.
  // False when it has gone or been refused meanwhile. Control thread.
  virtual bool admit(const HostClientPtr& client, const ScreenInfo& screen) = 0;
  // The capture could not start: `client` is refused with `reason`. Control thread.
  virtual void refuse(const HostClientPtr& client, const std::string& reason) = 0;

 protected:
  ~HostAudience() = default;
};

class HostStream {
 public:
  HostStream(const HostSettings& settings, const HostDependencies& dependencies, HostControl& control,
             HostEvents& events, HostAudience& audience);
  ~HostStream();

  // Control thread. An authenticated viewer wants the picture: it is admitted once the capture
  // runs (started for it if need be) or refused if the capture cannot start.
  void join(const HostClientPtr& client);
  // Control thread. Tears the capture down when no viewer is authenticated any more.
  void stopIfIdle();
  // Control thread. Input of an authenticated viewer; dropped while no capture runs.
  void inject(const InputEvent& event);
  // Control thread. Releases every held button, key and modifier.
  void releaseInput();

  // Control thread, last call there: no frame or capture callback starts anything afterwards.
  void shutDown();
  // Owner's thread, after the control thread has ended: waits for the pool, then stops every
  // capturer not yet stopped, so no thread of the stream runs once it returns.
  void finishShutDown();

 private:
  void captureStartFinished(std::uint64_t generation, const std::shared_ptr<ScreenCapturer>& capturer,
                            const std::optional<HostError>& error);
  void captureStarted(const std::optional<HostError>& error, const HostClientPtr& client);
  // Control thread: hands `capturer`, whose start has returned, its one stop.
  void retire(const std::shared_ptr<ScreenCapturer>& capturer);
  void refreshTick();
  void statsTick();
  void resetStats();
  void stopRefresh();
  // capture thread (and control thread for refreshes)
  void frameCaptured(std::uint64_t generation, VideoFramePtr frame, std::int64_t pts);
  void encodeFrame(std::uint64_t generation, std::uint64_t sequence, const VideoFramePtr& frame, std::int64_t pts);
  void distribute(const EncodedFrame& frame);

  const HostSettings& settings_;
  const HostDependencies& deps_;
  HostControl& control_;
  HostEvents& events_;
  HostAudience& audience_;

  QThreadPool pool_;  // blocking capture starts and stops

  // control thread only
  std::shared_ptr<ScreenCapturer> capturer_;
  bool capturing_ = false;                                   // capturer_ has started
  std::vector<std::weak_ptr<HostClient>> waitingForCapture_;  // joined while it was starting
  std::unique_ptr<InputInjector> injector_;
  QTimer* refreshTimer_ = nullptr;
  QTimer* statsTimer_ = nullptr;
  // Every capturer made and not yet handed its stop; the owner's thread takes it over once the
  // control thread has ended (finishShutDown).
  std::vector<std::shared_ptr<ScreenCapturer>> unstopped_;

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
  StillScreenRefresh refresh_;

  std::atomic<int> encodedWidth_{0};  // the current encoder's size, 0 without one
  std::atomic<int> encodedHeight_{0};
  std::atomic<int> framesSinceTick_{0};
  std::atomic<std::int64_t> droppedTotal_{0};
  std::atomic<std::int64_t> currentBitrate_{0};
};

}  // namespace veltrune::rd
