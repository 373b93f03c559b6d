#include "Platform/Capture/VideoFrame.h"

#include <cstdlib>
#include <new>

namespace veltrune {

namespace {
constexpr int alignUp(int value, int to) { return (value + to - 1) / to * to; }
}  // namespace

VideoFrame::~VideoFrame() { std::free(storage_); }

void VideoFrame::allocate(int w, int h) {
  std::free(storage_);
  width = w;
  height = h;
  strides[0] = alignUp(w, 64);
  strides[1] = strides[2] = alignUp(w / 2, 64);
  const std::size_t ySize = static_cast<std::size_t>(strides[0]) * h;
  const std::size_t cSize = static_cast<std::size_t>(strides[1]) * (h / 2);
  // Encoders and scalers may read a little past the last row with vector loads.
  const std::size_t total = ySize + 2 * cSize + 64;
  storage_ = static_cast<uint8_t*>(std::aligned_alloc(64, alignUp(static_cast<int>(total), 64)));
  if (storage_ == nullptr) throw std::bad_alloc();
  planes[0] = storage_;
  planes[1] = storage_ + ySize;
  planes[2] = storage_ + ySize + cSize;
}

VideoFramePool::VideoFramePool(int width, int height, std::size_t keep)
    : width_(width), height_(height), keep_(keep), state_(std::make_shared<State>()) {}

std::shared_ptr<VideoFrame> VideoFramePool::acquire() {
  std::unique_ptr<VideoFrame> frame;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->free.empty()) {
      frame = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  if (!frame) {
    frame = std::make_unique<VideoFrame>();
    frame->allocate(width_, height_);
  }
  std::weak_ptr<State> weak = state_;
  const std::size_t keep = keep_;
  return std::shared_ptr<VideoFrame>(frame.release(), [weak, keep](VideoFrame* f) {
    std::unique_ptr<VideoFrame> owned(f);
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      if (state->free.size() < keep) state->free.push_back(std::move(owned));
    }
  });
}

}  // namespace veltrune
