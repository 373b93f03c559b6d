#include "App/RemoteDesktop/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

namespace {

std::string averror(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

std::string sizeText(SpsSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

constexpr std::int64_t alignUp(std::int64_t value, std::int64_t to) { return (value + to - 1) / to * to; }

// Calls `match` on each NAL unit of an access unit until it returns true. A length that runs past
// the end stops the walk: the decoder refuses such a unit itself.
template <class Match>
bool anyNalUnit(std::span<const std::uint8_t> accessUnit, Match&& match) {
  std::size_t at = 0;
  while (accessUnit.size() - at >= 4) {
    const std::uint32_t length = std::uint32_t{accessUnit[at]} << 24 | std::uint32_t{accessUnit[at + 1]} << 16 |
                                 std::uint32_t{accessUnit[at + 2]} << 8 | accessUnit[at + 3];
    at += 4;
    if (length == 0 || length > accessUnit.size() - at) return false;
    if (match(accessUnit.subspan(at, length))) return true;
    at += length;
  }
  return false;
}

int nalType(std::span<const std::uint8_t> nal) { return nal[0] & 0x1F; }

// What the decoding thread owns: the decoder, its scratch frame and packet, the converter, and
// whether the last frame failed.
class DecodingState {
 public:
  using ContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

  DecodingState() : frame_(av_frame_alloc()), packet_(av_packet_alloc()) {}
  ~DecodingState() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    sws_freeContext(scaler_);
  }
  DecodingState(const DecodingState&) = delete;
  DecodingState& operator=(const DecodingState&) = delete;

  void configure(ContextPtr context, SpsSize size) {
    context_ = std::move(context);
    size_ = size;
    failed_ = false;
    quiet_ = false;
    warnedSize_ = false;
  }

  void close() { context_.reset(); }

  template <class Store>
  void decode(const Bytes& accessUnit, std::int64_t ptsNanos, Store&& store) {
    if (!context_ || !frame_ || !packet_) return;
    if (failed_) {
      // Once per run of failures: a host sending nothing but broken frames gets one line.
      if (!quiet_) remoteLog(RemoteLogLevel::error, "display layer failed: " + failure_ + "; flushing");
      quiet_ = true;
      failed_ = false;
      avcodec_flush_buffers(context_.get());
    }
    // A parameter set inside the frame would make the decoder allocate for whatever size it says.
    if (const auto other = foreignSpsSize(accessUnit, size_)) {
      warnOfSize(*other);
      return;
    }
    if (accessUnit.empty() || accessUnit.size() > static_cast<std::size_t>(INT_MAX)) return;
    if (av_new_packet(packet_, static_cast<int>(accessUnit.size())) < 0) return;
    std::memcpy(packet_->data, accessUnit.data(), accessUnit.size());
    packet_->pts = ptsNanos;
    int status = avcodec_send_packet(context_.get(), packet_);
    av_packet_unref(packet_);
    while (status >= 0) {
      status = avcodec_receive_frame(context_.get(), frame_);
      if (status < 0) break;
      if (SpsSize{static_cast<std::uint32_t>(frame_->width), static_cast<std::uint32_t>(frame_->height)} != size_) {
        warnOfSize({static_cast<std::uint32_t>(frame_->width), static_cast<std::uint32_t>(frame_->height)});
      } else if (auto picture = convert(*frame_)) {
        picture->ptsNanos = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : ptsNanos;
        quiet_ = false;
        store(std::move(*picture));
      }
      av_frame_unref(frame_);
    }
    if (status < 0 && status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
      failed_ = true;
      failure_ = averror(status);
    }
  }

 private:
  void warnOfSize(SpsSize other) {
    if (warnedSize_) return;
    warnedSize_ = true;
    remoteLog(RemoteLogLevel::error,
              "dropping frames whose parameter set says " + sizeText(other) + ", not " + sizeText(size_));
  }

  std::optional<DecodedPicture> convert(const AVFrame& frame) {
    const int w = frame.width;
    const int h = frame.height;
    scaler_ = sws_getCachedContext(scaler_, w, h, static_cast<AVPixelFormat>(frame.format), w, h, AV_PIX_FMT_RGB32,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) return std::nullopt;
    DecodedPicture picture;
    picture.width = w;
    picture.height = h;
    picture.stride = static_cast<int>(alignUp(std::int64_t{w} * 4, 64));
    picture.pixels.reset(static_cast<std::uint8_t*>(av_malloc(static_cast<std::size_t>(picture.stride) * h)));
    if (!picture.pixels) return std::nullopt;
    std::uint8_t* dst[4] = {picture.pixels.get(), nullptr, nullptr, nullptr};
    int dstStride[4] = {picture.stride, 0, 0, 0};
    sws_scale(scaler_, frame.data, frame.linesize, 0, h, dst, dstStride);
    return picture;
  }

  ContextPtr context_;
  SpsSize size_;
  AVFrame* frame_;
  AVPacket* packet_;
  SwsContext* scaler_ = nullptr;
  bool failed_ = false;      // the last frame did not decode: flush before the next
  std::string failure_;
  bool quiet_ = false;       // the failure line was logged and no frame decoded since
  bool warnedSize_ = false;  // per configuration
};

}  // namespace

void PixelBufferDeleter::operator()(std::uint8_t* pixels) const { av_free(pixels); }

void CodecContextDeleter::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

std::optional<SpsSize> foreignSpsSize(std::span<const std::uint8_t> accessUnit, SpsSize configured) {
  std::optional<SpsSize> foreign;
  anyNalUnit(accessUnit, [&](std::span<const std::uint8_t> nal) {
    if (nalType(nal) != 7) return false;
    const auto size = parseSpsSize(nal);
    if (size == configured) return false;
    foreign = size.value_or(SpsSize{});
    return true;
  });
  return foreign;
}

bool holdsIdrSlice(std::span<const std::uint8_t> accessUnit) {
  return anyNalUnit(accessUnit, [](std::span<const std::uint8_t> nal) { return nalType(nal) == 5; });
}

VideoDecoder::VideoDecoder(std::function<void()> onPictureReady) : onPictureReady_(std::move(onPictureReady)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "rd-decode");
    run();
  });
}

VideoDecoder::~VideoDecoder() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

int VideoDecoder::configure(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                            std::uint32_t width, std::uint32_t height) {
  const auto record = makeAvcConfigurationRecord(sps, pps, width, height);
  if (!record) return AVERROR_INVALIDDATA;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return AVERROR_DECODER_NOT_FOUND;
  ContextPtr context(avcodec_alloc_context3(codec));
  if (!context) return AVERROR(ENOMEM);
  context->extradata = static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!context->extradata) return AVERROR(ENOMEM);
  std::memcpy(context->extradata, record->data(), record->size());
  context->extradata_size = static_cast<int>(record->size());
  // A parameter set the decoder cannot read fails the open instead of being skipped.
  context->err_recognition |= AV_EF_EXPLODE;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = 0;
  // Pictures of the announced size only, with the row and macroblock alignment the decoder
  // adds: a stream that grows inside a frame cannot make it allocate more.
  context->max_pixels = alignUp(width, 64) * alignUp(height, 32);
  if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) return status;
  {
    std::lock_guard lock(lock_);
    dropQueuedFrames();
    awaitingKeyframe_ = false;
    latest_.reset();
    jobs_.push_back(Configure{std::move(context), SpsSize{width, height}, ++generation_});
  }
  wake_.notify_one();
  configured_ = true;
  return 0;
}

void VideoDecoder::decode(Bytes accessUnit, std::int64_t ptsNanos) {
  if (!configured_) return;
  const bool key = holdsIdrSlice(accessUnit);
  bool fellBehind = false;
  {
    std::lock_guard lock(lock_);
    if (awaitingKeyframe_ && !key) return;
    if (queuedFrames_ >= kMaxQueuedFrames || queuedBytes_ + accessUnit.size() > kMaxQueuedBytes) {
      // The thread cannot keep up. What waits is stale; a key frame starts afresh, any other
      // frame would only decode as garbage without the ones dropped.
      dropQueuedFrames();
      fellBehind = !awaitingKeyframe_;
      awaitingKeyframe_ = !key;
    } else {
      awaitingKeyframe_ = false;
    }
    if (!awaitingKeyframe_) {
      ++queuedFrames_;
      queuedBytes_ += accessUnit.size();
      jobs_.push_back(Frame{std::move(accessUnit), ptsNanos, generation_});
    }
  }
  if (fellBehind) remoteLog(RemoteLogLevel::warning, "decoding fell behind; frames dropped until the next key frame");
  wake_.notify_one();
}

void VideoDecoder::reset() {
  {
    std::lock_guard lock(lock_);
    dropQueuedFrames();
    awaitingKeyframe_ = false;
    latest_.reset();
    ++generation_;
    jobs_.push_back(Close{});
  }
  wake_.notify_one();
  configured_ = false;
}

std::optional<DecodedPicture> VideoDecoder::takePicture() {
  std::lock_guard lock(lock_);
  notified_ = false;
  return std::exchange(latest_, std::nullopt);
}

void VideoDecoder::dropQueuedFrames() {
  std::erase_if(jobs_, [](const Job& job) { return std::holds_alternative<Frame>(job); });
  queuedFrames_ = 0;
  queuedBytes_ = 0;
}

void VideoDecoder::store(DecodedPicture picture, std::uint64_t generation) {
  bool notify = false;
  std::optional<DecodedPicture> replaced;  // freed outside the lock
  {
    std::lock_guard lock(lock_);
    if (generation != generation_) return;
    replaced = std::exchange(latest_, std::move(picture));
    notify = !notified_;
    notified_ = true;
  }
  ++framesDecoded_;
  if (notify && onPictureReady_) onPictureReady_();
}

void VideoDecoder::run() {
  DecodingState state;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (const auto* frame = std::get_if<Frame>(&job)) {
        --queuedFrames_;
        queuedBytes_ -= frame->accessUnit.size();
      }
    }
    if (auto* configure = std::get_if<Configure>(&job)) {
      state.configure(std::move(configure->context), configure->size);
    } else if (const auto* frame = std::get_if<Frame>(&job)) {
      state.decode(frame->accessUnit, frame->ptsNanos,
                   [&](DecodedPicture picture) { store(std::move(picture), frame->generation); });
    } else {
      state.close();
    }
  }
}

}  // namespace veltrune::rd
