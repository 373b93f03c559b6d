#pragma once
// What the host server reports to its owner and what it is built from; shared by the server and
// its two sides (HostViewers, HostStream).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostRules.h"
#include "App/RemoteDesktop/RefusalNotes.h"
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
  PinLockout::Clock clock = std::chrono::steady_clock::now;     // for the wrong-PIN rules and the waiting places' ages
  std::chrono::milliseconds authenticationTimeout{5000};
  // The places of connections that have not given the right PIN yet (HostRules.h).
  WaitingLimits waiting;
  // A viewer whose connection holds more than this many bytes not yet taken by the kernel has
  // stopped reading; it is closed rather than let the host's memory grow.
  std::size_t maxQueuedBytes = 32 * 1024 * 1024;
  // A viewer with bytes waiting of which the kernel has taken none for this long has stopped
  // reading too, however little waits (key frames alone would take minutes to reach the limit).
  std::chrono::milliseconds writeStallTimeout{10'000};
  // How long a goodbye or a refusal may take to reach a viewer that does not hang up on it; the
  // host's stop waits for this at most.
  std::chrono::milliseconds closeDeadline{1'000};
  // Which refusals the owner hears of one by one, judged by `clock`; the rest are counted in the log.
  RefusalNotes::Limits refusalNotes;

  // X11 capture and XTest input on $DISPLAY, libx264.
  static HostDependencies system();
};

// What the two sides tell the owner, on the control thread: the six reports of its callbacks and
// the end of a stop. The server queues each to its own thread; none arrives after the server is
// gone.
class HostEvents {
 public:
  virtual void statusChanged(const HostStatus& status) = 0;
  virtual void clientsChanged(const std::vector<ConnectedClient>& clients) = 0;
  virtual void statsChanged(const StreamStats& stats) = 0;
  virtual void viewerRejected(const std::string& endpoint, const std::string& reason) = 0;
  virtual void viewerConnected(const std::string& name) = 0;
  virtual void viewerDisconnected(const std::string& name) = 0;
  // Runs `completion` on the owner's thread (a stop has finished).
  virtual void stopFinished(std::function<void()> completion) = 0;

 protected:
  ~HostEvents() = default;
};

}  // namespace veltrune::rd
