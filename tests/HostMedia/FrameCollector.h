/*
 * The callback appends each frame with its timestamp and wakes the waiters, while a test polls
 * with count(), last() and times() or blocks in waitFor(). One mutex guards both lists, so an
 * entry in one has its partner at the same index in the other.
 */
#pragma once
// Keeps what a capturer delivers, for a test thread to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/Support/Wait.h"

#include "Platform/Capture/ScreenCapturer.h"

namespace veltrune::test {

class FrameCollector {
 public:
  // The returned function keeps a bare pointer to this collector, which must therefore outlive the
  // last delivery.
  ScreenCapturer::FrameCallback callback() {
    return [this](VideoFramePtr frame, int64_t pts) {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
      pts_.push_back(pts);
      changed_.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  VideoFramePtr last() {
    std::lock_guard lock(mutex_);
    return frames_.empty() ? nullptr : frames_.back();
  }
  std::vector<int64_t> times() {
    std::lock_guard lock(mutex_);
    return pts_;
  }
  // Waits for a delivered frame that `match` accepts (looking at frames from `from` on).
  VideoFramePtr waitFor(const std::function<bool(const VideoFrame&)>& match, std::size_t from = 0,
                        std::chrono::milliseconds timeout = veltrune::testing::mustHappenWithin()) {
    // `match` runs with this lock held, so it must not call the collector's own methods: the mutex
    // is not recursive.
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t next = from;
    while (true) {
      for (; next < frames_.size(); ++next) {
        if (match(*frames_[next])) return frames_[next];
      }
      // The wait releases the mutex so that frames can come in. `next` keeps its place, so a
      // wake-up tests only new frames and a spurious one costs nothing.
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<VideoFramePtr> frames_;
  std::vector<int64_t> pts_;
};

inline int lumaAt(const VideoFrame& f, int x, int y) { return f.planes[0][y * f.strides[0] + x]; }
// Chroma is stored at half size both ways: the pixel at x 5, y 3 reads column 2 of row 1.
inline int uAt(const VideoFrame& f, int x, int y) { return f.planes[1][(y / 2) * f.strides[1] + x / 2]; }
inline int vAt(const VideoFrame& f, int x, int y) { return f.planes[2][(y / 2) * f.strides[2] + x / 2]; }

}  // namespace veltrune::test
