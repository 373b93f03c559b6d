/*
 * Records what start was asked for and passes test pictures to onFrame, with one mutex ordering
 * deliver against stop.
 */
#include "Platform/Capture/FakeScreenCapturer.h"

#include <cstring>

namespace veltrune {

std::optional<HostError> FakeScreenCapturer::start(int fps, int maxEdge) {
  fps_ = fps;
  maxEdge_ = maxEdge;
  // The request is stored first, so it can be read while onStart still blocks.
  if (script_.onStart) return script_.onStart();
  return std::nullopt;
}

void FakeScreenCapturer::stop() {
  // Waits for a delivery under way; onFrame must not call stop itself, as the mutex is not
  // recursive.
  std::lock_guard lock(deliverMutex_);
  stopped_ = true;
}

void FakeScreenCapturer::deliver(VideoFramePtr frame, int64_t ptsNanos) {
  std::lock_guard lock(deliverMutex_);
  if (stopped_ || !onFrame) return;
  onFrame(std::move(frame), ptsNanos);
}

VideoFramePtr FakeScreenCapturer::solidFrame(uint8_t luma) const {
  auto frame = std::make_shared<VideoFrame>();
  frame->allocate(script_.width, script_.height);
  for (int y = 0; y < frame->height; ++y) std::memset(frame->planes[0] + y * frame->strides[0], luma, frame->width);
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < frame->height / 2; ++y) std::memset(frame->planes[p] + y * frame->strides[p], 128, frame->width / 2);
  }
  return frame;
}

}  // namespace veltrune
