#pragma once
// A capturer for tests of the host: the test decides what `start` answers (and may hold it back)
// and pushes pictures in itself.

#include <atomic>
#include <functional>
#include <mutex>

#include "Platform/Capture/ScreenCapturer.h"

namespace veltrune {

class FakeScreenCapturer final : public ScreenCapturer {
 public:
  struct Script {
    int width = 64;
    int height = 48;
    DisplayRect bounds{0, 0, 64, 48};
    // Runs inside `start` on the caller's thread; may block to model a slow start. Its answer is
    // what `start` returns.
    std::function<std::optional<HostError>()> onStart;
  };

  explicit FakeScreenCapturer(Script script) : script_(std::move(script)) {}

  std::optional<HostError> start(int fps, int maxEdge) override;
  void stop() override;
  int captureWidth() const override { return script_.width; }
  int captureHeight() const override { return script_.height; }
  DisplayRect displayBounds() const override { return script_.bounds; }

  // Hands a picture to onFrame as the capture thread would, unless stopped. Any thread.
  void deliver(VideoFramePtr frame, int64_t ptsNanos);
  // A picture of the capture's size filled with one luma value.
  VideoFramePtr solidFrame(uint8_t luma) const;

  int startedFps() const { return fps_; }
  int startedMaxEdge() const { return maxEdge_; }
  bool stopped() const { return stopped_; }

 private:
  Script script_;
  std::mutex deliverMutex_;  // one delivery at a time, and none once stop has returned
  std::atomic<bool> stopped_{false};
  std::atomic<int> fps_{0};
  std::atomic<int> maxEdge_{0};
};

}  // namespace veltrune
