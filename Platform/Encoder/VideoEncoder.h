#pragma once
// H.264 compression of captured frames for the remote-desktop host: one encoder per frame size,
// tuned for live screens (real time, no frame reordering, High profile, a key frame at least every
// 5 seconds, a cap on the data rate). Output is one access unit per frame in length-prefixed
// (AVCC) form, with the sequence and picture parameter sets handed apart on key frames.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Capture/HostError.h"
#include "Platform/Capture/ScreenCapturer.h"
#include "Platform/Capture/VideoFrame.h"

namespace veltrune {

struct ParameterSets {
  std::vector<uint8_t> sps;  // raw NAL units, no start code, no length
  std::vector<uint8_t> pps;
};

struct EncodedFrame {
  std::vector<uint8_t> avccData;  // NAL units each behind a 4-byte big-endian length; no SPS/PPS
  bool isKeyframe = false;
  int64_t ptsNanos = 0;
  std::optional<ParameterSets> parameterSets;  // key frames only
};

class VideoEncoder {
 public:
  using FrameCallback = std::function<void(const EncodedFrame&)>;

  virtual ~VideoEncoder() = default;

  // Set after construction, before the first `encode`. Runs on the thread that called `encode`
  // (or `invalidate`), inside the encoder's lock, in presentation order; it may call
  // `requestKeyframe` but neither `encode` nor `invalidate`.
  FrameCallback onFrame;

  // Submits one frame of exactly width() × height(); any thread, never throws. A frame that
  // fails is logged and lost. Does nothing after `invalidate`.
  virtual void encode(const VideoFramePtr& frame, int64_t ptsNanos) = 0;
  // Delivers what is still pending and ends the session; later calls do nothing. Any thread.
  virtual void invalidate() = 0;
  // The next submitted frame becomes a key frame; two requests before it still give one.
  void requestKeyframe() { forceKeyframe_.store(true); }

  virtual int width() const = 0;
  virtual int height() const = 0;

 protected:
  // Starts true: the first frame of every encoder is a key frame.
  std::atomic<bool> forceKeyframe_{true};
};

struct EncoderSettings {
  int width = 0;
  int height = 0;
  int fps = 30;
  int64_t bitRate = 4'000'000;  // average, bits per second
};

// Builds an encoder, or the reason it could not be built.
using EncoderResult = std::variant<std::shared_ptr<VideoEncoder>, HostError>;
using EncoderFactory = std::function<EncoderResult(const EncoderSettings&)>;

struct H264Options {
  std::string preset = "superfast";  // libx264 speed preset
  std::string x264Params;             // extra libx264 options ("key=value:key=value"), for tuning
  int threads = 1;                    // 0: libx264 picks
  LogFunction log;                    // may be empty
};

// libx264 through libavcodec.
EncoderResult makeH264Encoder(const EncoderSettings& settings, const H264Options& options);

// The data-rate cap in bytes per second: 1.5 times the average bit rate.
constexpr int64_t dataRateLimitBytes(int64_t bitRate) { return bitRate * 3 / 16; }

// Splits an Annex B stream (start-code separated) into its NAL units, start codes removed.
std::vector<std::pair<const uint8_t*, std::size_t>> splitAnnexB(const uint8_t* data, std::size_t size);

}  // namespace veltrune
