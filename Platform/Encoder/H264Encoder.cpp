#include <mutex>

#include "Platform/Encoder/VideoEncoder.h"

#include "Platform/Libav/Libav.h"

namespace veltrune {

std::vector<std::pair<const uint8_t*, std::size_t>> splitAnnexB(const uint8_t* data, std::size_t size) {
  std::vector<std::pair<const uint8_t*, std::size_t>> units;
  // Finds the next 00 00 01 at or after `from`; returns size when there is none.
  auto findStart = [&](std::size_t from) {
    for (std::size_t i = from; i + 2 < size; ++i) {
      if (data[i + 2] > 1) {
        i += 2;  // no start code can begin at i, i+1 or i+2
      } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
        return i;
      }
    }
    return size;
  };
  std::size_t start = findStart(0);
  while (start < size) {
    const std::size_t begin = start + 3;
    std::size_t next = findStart(begin);
    std::size_t end = next;
    // Zero bytes before the next start code (a 4-byte start code, trailing zeros) are not part
    // of this unit.
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.emplace_back(data + begin, end - begin);
    start = next;
  }
  return units;
}

namespace {

std::string avError(const libav::Api& av, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(code, text, sizeof text);
  return text;
}

constexpr int64_t keyframeIntervalNanos = 5'000'000'000LL;

class H264Encoder final : public VideoEncoder {
 public:
  H264Encoder(const libav::Api& av, const EncoderSettings& settings, LogFunction log)
      : av_(av), settings_(settings), log_(std::move(log)) {}
  ~H264Encoder() override {
    invalidate();
    av_.av_packet_free(&packet_);
    av_.av_frame_free(&frame_);
  }

  std::optional<HostError> open(const H264Options& options);
  void encode(const VideoFramePtr& frame, int64_t ptsNanos) override;
  void invalidate() override;
  int width() const override { return settings_.width; }
  int height() const override { return settings_.height; }

 private:
  void log(int level, const std::string& text) const {
    if (log_) log_(level, text);
  }
  void drain();  // under mutex_
  EncodedFrame convert(const AVPacket& packet) const;

  const libav::Api& av_;
  EncoderSettings settings_;
  LogFunction log_;
  std::mutex mutex_;  // guards context_ and everything the codec touches; outputs leave under it
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t lastPts_ = INT64_MIN;
  int64_t lastKeyPts_ = INT64_MIN;
  int framesSinceKey_ = 0;  // frames submitted since the last key frame came out
};

std::optional<HostError> H264Encoder::open(const H264Options& options) {
  const AVCodec* codec = av_.avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return HostError::encoder("libx264 is not available in libavcodec");
  context_ = av_.avcodec_alloc_context3(codec);
  frame_ = av_.av_frame_alloc();
  packet_ = av_.av_packet_alloc();
  if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) return HostError::encoder("out of memory");

  const int fps = settings_.fps;
  context_->width = settings_.width;
  context_->height = settings_.height;
  context_->pix_fmt = AV_PIX_FMT_YUV420P;
  context_->time_base = AVRational{1, 1'000'000'000};
  context_->framerate = AVRational{fps, 1};
  context_->bit_rate = settings_.bitRate;
  // At most 1.5 times the average rate in any one-second window.
  context_->rc_max_rate = dataRateLimitBytes(settings_.bitRate) * 8;
  context_->rc_buffer_size = static_cast<int>(std::min<int64_t>(context_->rc_max_rate, INT32_MAX));
  context_->gop_size = fps * 5;
  context_->max_b_frames = 0;
  context_->profile = FF_PROFILE_H264_HIGH;
  context_->thread_count = options.threads;
  context_->colorspace = AVCOL_SPC_SMPTE170M;
  context_->color_range = AVCOL_RANGE_MPEG;
  // No global header: every key frame carries its SPS and PPS in band, where they are taken out.
  av_.av_opt_set(context_->priv_data, "preset", options.preset.c_str(), 0);
  av_.av_opt_set(context_->priv_data, "tune", "zerolatency", 0);
  av_.av_opt_set(context_->priv_data, "profile", "high", 0);
  av_.av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
  if (!options.x264Params.empty()) av_.av_opt_set(context_->priv_data, "x264-params", options.x264Params.c_str(), 0);

  const int status = av_.avcodec_open2(context_, codec, nullptr);
  if (status < 0) {
    av_.avcodec_free_context(&context_);
    return HostError::encoder("avcodec_open2 failed (" + std::to_string(status) + ": " + avError(av_, status) + ")");
  }
  log(1, "encoder ready " + std::to_string(settings_.width) + "x" + std::to_string(settings_.height) + " @" +
             std::to_string(fps) + "fps " + std::to_string(settings_.bitRate / 1000) + "kbps");
  return std::nullopt;
}

void H264Encoder::encode(const VideoFramePtr& frame, int64_t ptsNanos) {
  std::lock_guard lock(mutex_);
  if (context_ == nullptr || !frame || frame->width != settings_.width || frame->height != settings_.height) return;
  // Timestamps must rise; a refresh or a clock step could repeat one.
  if (lastPts_ != INT64_MIN && ptsNanos <= lastPts_) ptsNanos = lastPts_ + 1;
  lastPts_ = ptsNanos;
  // The interval in frames alone does not bound the time between key frames of a screen that
  // changes rarely, so the time is checked too.
  // libx264 itself makes every (fps × 5)th frame a key frame; asking again there only draws a
  // warning from it.
  ++framesSinceKey_;
  const bool force = forceKeyframe_.exchange(false) ||
                     (lastKeyPts_ != INT64_MIN && ptsNanos - lastKeyPts_ >= keyframeIntervalNanos &&
                      framesSinceKey_ < context_->gop_size);

  av_.av_frame_unref(frame_);
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = frame->width;
  frame_->height = frame->height;
  for (int p = 0; p < 3; ++p) {
    frame_->data[p] = frame->planes[p];
    frame_->linesize[p] = frame->strides[p];
  }
  // The codec borrows the picture without copying; the buffer keeps the frame alive until the
  // codec lets go of it.
  auto* owner = new VideoFramePtr(frame);
  frame_->buf[0] = av_.av_buffer_create(
      frame->planes[0], 1, [](void* opaque, uint8_t*) { delete static_cast<VideoFramePtr*>(opaque); }, owner,
      AV_BUFFER_FLAG_READONLY);
  if (frame_->buf[0] == nullptr) {
    delete owner;
    log(3, "encode frame failed (" + std::to_string(AVERROR(ENOMEM)) + ")");
    return;
  }
  frame_->pts = ptsNanos;
  frame_->pict_type = force ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  frame_->key_frame = force ? 1 : 0;
  const int status = av_.avcodec_send_frame(context_, frame_);
  av_.av_frame_unref(frame_);
  if (status < 0) {
    log(3, "encode frame failed (" + std::to_string(status) + ")");
    return;
  }
  drain();
}

void H264Encoder::drain() {
  while (av_.avcodec_receive_packet(context_, packet_) == 0) {
    EncodedFrame out = convert(*packet_);
    av_.av_packet_unref(packet_);
    if (out.avccData.empty()) continue;
    if (out.isKeyframe) {
      lastKeyPts_ = out.ptsNanos;
      framesSinceKey_ = 0;
    }
    if (onFrame) onFrame(out);
  }
}

EncodedFrame H264Encoder::convert(const AVPacket& packet) const {
  EncodedFrame out;
  out.isKeyframe = (packet.flags & AV_PKT_FLAG_KEY) != 0;
  out.ptsNanos = packet.pts;
  out.avccData.reserve(static_cast<std::size_t>(packet.size) + 32);
  ParameterSets sets;
  bool haveSps = false, havePps = false;
  for (auto [nal, size] : splitAnnexB(packet.data, static_cast<std::size_t>(packet.size))) {
    const int type = nal[0] & 0x1f;
    if (type == 7 || type == 8) {
      auto& target = type == 7 ? sets.sps : sets.pps;
      bool& have = type == 7 ? haveSps : havePps;
      if (!have) target.assign(nal, nal + size);
      have = true;
      continue;
    }
    if (type == 9) continue;  // access unit delimiters carry nothing a viewer needs
    const auto n = static_cast<uint32_t>(size);
    const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.avccData.insert(out.avccData.end(), length, length + 4);
    out.avccData.insert(out.avccData.end(), nal, nal + size);
  }
  if (out.isKeyframe && haveSps && havePps) out.parameterSets = std::move(sets);
  return out;
}

void H264Encoder::invalidate() {
  std::lock_guard lock(mutex_);
  if (context_ == nullptr) return;
  if (av_.avcodec_send_frame(context_, nullptr) == 0) drain();
  av_.avcodec_free_context(&context_);
}

}  // namespace

EncoderResult makeH264Encoder(const EncoderSettings& settings, const H264Options& options) {
  // libavcodec and libx264 are loaded with the first encoder, not with the program.
  const libav::Api* av = libav::api();
  if (av == nullptr) return HostError::encoder(std::string("cannot load libavcodec: ") + libav::loadError());
  // libx264 reports its statistics at info level on stderr; our own lines go through the log.
  static std::once_flag quiet;
  std::call_once(quiet, [av] {
    if (av->av_log_get_level() > AV_LOG_WARNING) av->av_log_set_level(AV_LOG_WARNING);
  });
  if (settings.width <= 0 || settings.height <= 0 || settings.fps <= 0) {
    return HostError::encoder("invalid size or frame rate");
  }
  auto encoder = std::make_shared<H264Encoder>(*av, settings, options.log);
  if (auto error = encoder->open(options)) return *error;
  return std::shared_ptr<VideoEncoder>(std::move(encoder));
}

}  // namespace veltrune
