#pragma once
// One captured picture, already converted for the encoder: planar YUV 4:2:0 (BT.601, limited
// range), even width and height. Frames are shared read-only between the capture thread, the
// still-screen refresh and the encoder, and come from a small pool so that a steady stream does
// not map fresh pages for every picture.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrune {

struct VideoFrame {
  int width = 0;
  int height = 0;
  uint8_t* planes[3] = {nullptr, nullptr, nullptr};  // Y, U, V
  int strides[3] = {0, 0, 0};

  VideoFrame() = default;
  VideoFrame(const VideoFrame&) = delete;
  VideoFrame& operator=(const VideoFrame&) = delete;
  ~VideoFrame();

  // Allocates planes for `width` × `height` (both even, positive); rows are 64-byte aligned.
  void allocate(int width, int height);

 private:
  uint8_t* storage_ = nullptr;
};

using VideoFramePtr = std::shared_ptr<const VideoFrame>;

// Hands out frames of one size; a frame whose last reference goes away returns to the pool (up to
// `keep` of them), also when the pool itself is gone by then (the frame is then freed).
class VideoFramePool {
 public:
  VideoFramePool(int width, int height, std::size_t keep = 6);
  // Any thread. The frame is writable until it is shared on.
  std::shared_ptr<VideoFrame> acquire();

 private:
  struct State {
    std::mutex mutex;  // guards free
    std::vector<std::unique_ptr<VideoFrame>> free;
  };
  int width_;
  int height_;
  std::size_t keep_;
  std::shared_ptr<State> state_;
};

}  // namespace veltrune
