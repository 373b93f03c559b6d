#pragma once
// The host end of the remote desktop: listens for viewers, wraps each accepted connection,
// authenticates viewers by PIN (with a per-address lock-out), answers pings and goodbyes, passes
// authenticated viewers' input to the injector, and streams the screen to every authenticated
// viewer: capture, H.264, fan-out with a per-viewer drop rule, still-screen refresh and statistics.
//
// Threads: a HostServer belongs to the thread that creates it (the owner's thread, which runs a Qt
// event loop). start and stop are called there, and all six callbacks run there, queued, reading
// the callback when they run. The server's own work runs on its control thread
// "tavrelle.host.control" (listener, connections, time-outs, refresh and statistics timers);
// frames are captured, encoded and fanned out on the capture thread. Destroying the server stops
// everything before it returns; no callback runs afterwards. One server serves one listening
// period: start once, stop, drop it.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostRules.h"
#include "Platform/Capture/ScreenCapturer.h"
#include "Platform/Encoder/VideoEncoder.h"
#include "Platform/Input/InputSink.h"

namespace veltrune::rd {

struct HostStatus {
  enum class Kind { listening, failed, stopped, starting };
  Kind kind = Kind::stopped;
  std::uint16_t port = 0;  // listening
  std::string text;        // failed: shown to the user as it is
  bool operator==(const HostStatus&) const = default;
};

struct ConnectedClient {
  std::string id;  // a random UUID
  std::string name;
  std::string endpoint;
  bool operator==(const ConnectedClient&) const = default;
};

struct StreamStats {
  int captureWidth = 0;
  int captureHeight = 0;
  std::int64_t bitrate = 0;
  int encodedFPS = 0;
  std::int64_t droppedFrames = 0;  // since the capture started
  bool operator==(const StreamStats&) const = default;
};

// What the server is built from. The program takes system(); tests swap in fakes and a clock.
struct HostDependencies {
  std::function<std::unique_ptr<ScreenCapturer>()> makeCapturer;
  EncoderFactory makeEncoder;
  std::function<std::unique_ptr<InputSink>()> makeInputSink;  // may return null: input is dropped
  PinLockout::Clock clock = std::chrono::steady_clock::now;     // for the wrong-PIN lock-out
  std::chrono::milliseconds authenticationTimeout{5000};
  // A viewer whose connection holds more than this many bytes not yet taken by the kernel has
  // stopped reading; it is closed rather than let the host's memory grow.
  std::size_t maxQueuedBytes = 32 * 1024 * 1024;

  // X11 capture and XTest input on $DISPLAY, libx264.
  static HostDependencies system();
};

class HostServer : public QObject {
  Q_OBJECT

 public:
  explicit HostServer(HostSettings settings, HostDependencies dependencies = HostDependencies::system(),
                      QObject* parent = nullptr);
  ~HostServer() override;

  std::function<void(const HostStatus&)> onStatusChange;
  std::function<void(const std::vector<ConnectedClient>&)> onClientsChange;
  std::function<void(const StreamStats&)> onStatsChange;
  std::function<void(const std::string& endpoint, const std::string& reason)> onViewerRejected;
  std::function<void(const std::string& name)> onViewerConnected;
  std::function<void(const std::string& name)> onViewerDisconnected;

  // Opens the listener; the outcome arrives through onStatusChange (starting, then listening or
  // failed). With port 0 in the settings (tests) the listening status carries the chosen port.
  void start();
  // Says goodbye to every viewer, closes everything and reports stopped; `completion` runs on
  // this thread afterwards. Completions of repeated stops all run, in call order.
  void stop(std::function<void()> completion = {});

  class Engine;

 private:
  std::shared_ptr<Engine> engine_;
};

}  // namespace veltrune::rd
