#pragma once
// An encoder for tests of the host: every frame comes out at once as a small access unit, a key
// frame (with made-up parameter sets) when one was asked for; calls are counted.

#include <mutex>

#include "Platform/Encoder/VideoEncoder.h"

namespace veltrune {

class FakeVideoEncoder final : public VideoEncoder {
 public:
  // `padding` bytes of filler follow each access unit's one NAL unit, for tests of slow links.
  explicit FakeVideoEncoder(const EncoderSettings& settings, std::size_t padding = 0)
      : settings_(settings), padding_(padding) {}

  void encode(const VideoFramePtr& frame, int64_t ptsNanos) override;
  void invalidate() override;
  int width() const override { return settings_.width; }
  int height() const override { return settings_.height; }

  const EncoderSettings& settings() const { return settings_; }
  int encodedCount() const;
  int keyframeCount() const;
  bool invalidated() const;

  // The parameter sets every key frame carries: SPS 67 <width> <height>, PPS 68 <width>.
  static ParameterSets parameterSetsFor(int width, int height);

 private:
  EncoderSettings settings_;
  std::size_t padding_;
  mutable std::mutex mutex_;  // guards the codec-like state below; outputs leave under it
  bool invalidated_ = false;
  int encoded_ = 0;
  int keyframes_ = 0;
};

}  // namespace veltrune
