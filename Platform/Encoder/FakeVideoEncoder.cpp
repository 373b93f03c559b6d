/*
 * Builds a tiny length-prefixed access unit for each picture inside encode() and passes it to
 * onFrame before returning; after invalidate(), pictures are dropped uncounted.
 */
#include "Platform/Encoder/FakeVideoEncoder.h"

namespace veltrune {

ParameterSets FakeVideoEncoder::parameterSetsFor(int width, int height) {
  // Only the low bytes are kept: 1920x1080 gives 67 80 38 and 68 80.
  return {{0x67, uint8_t(width & 0xff), uint8_t(height & 0xff)}, {0x68, uint8_t(width & 0xff)}};
}

void FakeVideoEncoder::encode(const VideoFramePtr& frame, int64_t ptsNanos) {
  std::lock_guard lock(mutex_);
  if (invalidated_ || !frame) return;
  ++encoded_;
  EncodedFrame out;
  // The exchange consumes the request, so one request yields one key frame; a dropped picture
  // returns earlier and leaves it pending.
  out.isKeyframe = forceKeyframe_.exchange(false);
  keyframes_ += out.isKeyframe ? 1 : 0;
  out.ptsNanos = ptsNanos;
  // One NAL unit: type 5 (IDR slice) or 1, then the first luma byte, so tests can tell pictures apart.
  const auto length = static_cast<uint32_t>(2 + padding_);
  // The length is big-endian and includes the padding: 300 filler bytes make 302, written 00 00 01
  // 2E.
  out.avccData = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length),
                  uint8_t(out.isKeyframe ? 0x65 : 0x41), frame->planes[0][0]};
  out.avccData.resize(out.avccData.size() + padding_, 0xAB);
  if (out.isKeyframe) out.parameterSets = parameterSetsFor(settings_.width, settings_.height);
  // Runs with mutex_ held, so the callback must not call encode(), invalidate() or the counters on
  // this object.
  if (onFrame) onFrame(out);
}

void FakeVideoEncoder::invalidate() {
  std::lock_guard lock(mutex_);
  invalidated_ = true;
}

int FakeVideoEncoder::encodedCount() const {
  std::lock_guard lock(mutex_);
  return encoded_;
}

int FakeVideoEncoder::keyframeCount() const {
  std::lock_guard lock(mutex_);
  return keyframes_;
}

bool FakeVideoEncoder::invalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

}  // namespace veltrune
