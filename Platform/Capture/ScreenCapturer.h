#pragma once
// Capture of the host's main display as a stream of encoder-ready frames, at most `fps` a
// second, scaled so that the longer side does not exceed a limit. Only changed pictures are
// handed on: a still screen delivers nothing (the host's refresh path covers still screens).
// One capturer serves one capture: start once, stop once, then drop it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Capture/HostError.h"
#include "Platform/Capture/VideoFrame.h"

namespace veltrune {

// A rectangle in the display server's global coordinates (origin at the top left of the screen,
// y growing downwards). On X11 a point is a pixel.
struct DisplayRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A log line: level 0 debug, 1 info, 2 warning, 3 error. The text comes without the remote
// desktop's prefix; the host wires it to its log, which adds it.
using LogFunction = std::function<void(int level, const std::string& message)>;

class ScreenCapturer {
 public:
  // Every complete changed picture, with its capture time on the monotonic clock (nanoseconds).
  // Runs on the capturer's own thread, one frame at a time.
  using FrameCallback = std::function<void(VideoFramePtr frame, int64_t ptsNanos)>;
  // The capture ended without being asked to (the display went away); runs once, on the
  // capturer's thread, with the error's description.
  using StopCallback = std::function<void(const std::string& error)>;

  virtual ~ScreenCapturer() = default;

  // Set both before `start`.
  FrameCallback onFrame;
  StopCallback onStopped;

  // Chooses the display, computes the size and starts delivering frames. Blocks until the
  // capture runs or has failed; call it off the thread that must stay responsive. After a
  // success the sizes and bounds below are fixed for the life of the capture.
  virtual std::optional<HostError> start(int fps, int maxEdge) = 0;
  // Ends the capture; no frame callback runs once it returns. Call it after `start` has returned
  // (whatever it answered) or without a start, never while `start` or another `stop` runs on
  // another thread: one owner starts and stops a capturer. A later call does nothing. Must not be
  // called from a frame callback.
  virtual void stop() = 0;

  virtual int captureWidth() const = 0;
  virtual int captureHeight() const = 0;
  virtual DisplayRect displayBounds() const = 0;
};

struct CaptureSize {
  int width = 0;
  int height = 0;
  bool operator==(const CaptureSize&) const = default;
};

// The size frames are delivered at: the native size scaled so that its longer side is `maxEdge`
// when 1 <= maxEdge < that side, each side rounded to the nearest integer (halves away from zero)
// and then made even by dropping 1 from an odd value.
CaptureSize captureSizeFor(int nativeWidth, int nativeHeight, int maxEdge);

}  // namespace veltrune
