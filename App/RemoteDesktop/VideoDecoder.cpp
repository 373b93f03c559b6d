#include "App/RemoteDesktop/VideoDecoder.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "App/RemoteDesktop/CodecLog.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Libav/Libav.h"

namespace veltrune::rd {

// What the pictures take against the budget: the bytes the decoder's buffer pools hold and the
// converted pictures. The pools of a decoder that was closed, and converted pictures the owner
// still shows, may give their memory back after the decoder goes, so they share this with the
// VideoDecoder.
struct PictureMemory {
  explicit PictureMemory(std::uint64_t budget) : budget(budget) {}
  const std::uint64_t budget;
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<std::uint64_t> decodedBytes{0};  // the pools' part of bytes
  std::atomic<std::uint64_t> decodedPeak{0};

  bool take(std::uint64_t n, bool decoded) {
    std::uint64_t now = bytes.load();
    do {
      if (n > budget || now > budget - n) return false;
    } while (!bytes.compare_exchange_weak(now, now + n));
    raise(peak, now + n);
    if (decoded) raise(decodedPeak, decodedBytes += n);
    return true;
  }
  void give(std::uint64_t n, bool decoded) {
    if (decoded) decodedBytes -= n;
    bytes -= n;
  }

 private:
  static void raise(std::atomic<std::uint64_t>& peakOf, std::uint64_t value) {
    std::uint64_t seen = peakOf.load();
    while (seen < value && !peakOf.compare_exchange_weak(seen, value)) {
    }
  }
};

namespace {

using libav::Api;

std::string averror(const Api& av, int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av.av_strerror(code, buf, sizeof buf);
  return buf;
}

std::string sizeText(SpsSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

constexpr std::int64_t alignUp(std::int64_t value, std::int64_t to) { return (value + to - 1) / to * to; }

// Lines about configurations: a host that sends them by the thousand gets a few.
void logConfigLine(RemoteLogLevel level, const std::string& line) {
  static LogBudget budget(5, std::chrono::seconds(10));
  std::uint64_t heldBack = 0;
  const bool admitted = budget.admit(heldBack);
  if (heldBack > 0)
    remoteLog(RemoteLogLevel::warning, std::to_string(heldBack) + " more lines on video configurations left out");
  if (admitted) remoteLog(level, line);
}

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

// The decoder's picture buffers: one pool of one size per opened decoder, that takes its memory
// from the budget as it grows and gives it back when the pool goes (after the decoder and its last
// picture). A decoder that asks for more pictures than the budget holds gets none.
class PicturePool {
 public:
  PicturePool(const Api& av, std::shared_ptr<PictureMemory> memory) : av_(av), memory_(std::move(memory)) {}

  // Lets go of the pool; it goes with its last buffer. The object must not be used afterwards.
  static void release(PicturePool* self) {
    if (self->pool_ == nullptr) {
      delete self;
      return;
    }
    self->av_.av_buffer_pool_uninit(&self->pool_);  // calls poolFree, now or with the last buffer
  }

  // AVCodecContext::get_buffer2: the planes of `frame` in one buffer of the pool, each row
  // aligned as the decoder's code needs (avcodec_default_get_buffer2's layout).
  static int getBuffer(AVCodecContext* context, AVFrame* frame, int /*flags*/) {
    auto* self = static_cast<PicturePool*>(context->opaque);
    const Api& av = self->av_;
    int width = frame->width;
    int height = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    av.avcodec_align_dimensions2(context, &width, &height, align);
    const auto format = static_cast<AVPixelFormat>(frame->format);
    int linesize[4] = {};
    for (;;) {
      if (av.av_image_fill_linesizes(linesize, format, width) < 0) return AVERROR(EINVAL);
      bool unaligned = false;
      for (int i = 0; i < 4; ++i) unaligned = unaligned || (align[i] > 0 && linesize[i] % align[i] != 0);
      if (!unaligned) break;
      width += width & ~(width - 1);  // the next power of two that divides it, doubled
    }
    ptrdiff_t strides[4];
    for (int i = 0; i < 4; ++i) strides[i] = linesize[i];
    std::size_t planes[4] = {};
    if (av.av_image_fill_plane_sizes(planes, format, height, strides) < 0) return AVERROR(EINVAL);
    std::size_t total = kPicturePadding;
    for (const std::size_t plane : planes) total += plane;
    if (self->pool_ == nullptr) {
      self->bufferSize_ = total;
      self->pool_ = av.av_buffer_pool_init2(total, self, &PicturePool::allocate, &PicturePool::poolFree);
      if (self->pool_ == nullptr) return AVERROR(ENOMEM);
    } else if (total > self->bufferSize_) {
      return AVERROR(EINVAL);  // the configuration bounds the size; this decoder has one
    }
    AVBufferRef* buffer = av.av_buffer_pool_get(self->pool_);
    if (buffer == nullptr) return AVERROR(ENOMEM);
    frame->buf[0] = buffer;
    std::uint8_t* at = buffer->data;
    for (int i = 0; i < 4 && planes[i] > 0; ++i) {
      frame->data[i] = at;
      frame->linesize[i] = linesize[i];
      at += planes[i];
    }
    frame->extended_data = frame->data;
    return 0;
  }

 private:
  static AVBufferRef* allocate(void* opaque, std::size_t size) {
    auto* self = static_cast<PicturePool*>(opaque);
    if (!self->memory_->take(size, true)) return nullptr;
    AVBufferRef* buffer = self->av_.av_buffer_alloc(size);
    if (buffer == nullptr) {
      self->memory_->give(size, true);
      return nullptr;
    }
    ++self->buffers_;
    return buffer;
  }

  static void poolFree(void* opaque) {
    auto* self = static_cast<PicturePool*>(opaque);
    self->memory_->give(self->buffers_ * self->bufferSize_, true);
    delete self;
  }

  const Api& av_;
  std::shared_ptr<PictureMemory> memory_;
  AVBufferPool* pool_ = nullptr;
  std::size_t bufferSize_ = 0;
  std::uint64_t buffers_ = 0;  // taken from the budget; the pool keeps them until it goes
};

// What the decoding thread owns: the decoder, its scratch frame and packet, the last decoded
// picture, the converter, and whether the last frame failed. libavcodec is loaded with the first
// configuration.
class DecodingState {
 public:
  explicit DecodingState(std::shared_ptr<PictureMemory> memory) : memory_(std::move(memory)) {}
  ~DecodingState() {
    close();
    if (av_ == nullptr) return;
    av_->av_frame_free(&frame_);
    av_->av_frame_free(&last_);
    av_->av_packet_free(&packet_);
    av_->sws_freeContext(scaler_);
  }
  DecodingState(const DecodingState&) = delete;
  DecodingState& operator=(const DecodingState&) = delete;

  void configure(const Bytes& record, SpsSize size, std::uint64_t convertedCap) {
    // The old decoder goes first: the budget is for one decoder's pictures.
    close();
    if (!load()) return;
    const Api& av = *av_;
    const int status = open(av, record, size);
    if (status < 0) {
      close();
      logConfigLine(RemoteLogLevel::error, "failed to build format description (" + std::to_string(status) + ")");
      return;
    }
    size_ = size;
    convertedCap_ = convertedCap;
    failed_ = false;
    quiet_ = false;
    warnedSize_ = false;
  }

  void close() {
    releaseLast();  // its buffer belongs to the decoder's pool
    if (context_ == nullptr) return;
    auto* pool = static_cast<PicturePool*>(context_->opaque);
    av_->avcodec_free_context(&context_);
    PicturePool::release(pool);
  }

  // `store` takes each picture decoded from the access unit, converted to fit `bound`.
  template <class Store>
  void decode(const Bytes& accessUnit, std::int64_t ptsNanos, SpsSize bound, Store&& store) {
    if (!context_ || !frame_ || !last_ || !packet_) return;
    const Api& av = *av_;
    if (failed_) {
      // Once per run of failures: a host sending nothing but broken frames gets one line.
      if (!quiet_) remoteLog(RemoteLogLevel::error, "display layer failed: " + failure_ + "; flushing");
      quiet_ = true;
      failed_ = false;
      av.avcodec_flush_buffers(context_);
    }
    // A parameter set inside the frame would make the decoder allocate for whatever size it says.
    if (const auto other = foreignSpsSize(accessUnit, size_)) {
      warnOfSize(*other);
      return;
    }
    if (accessUnit.empty() || accessUnit.size() > static_cast<std::size_t>(INT_MAX)) return;
    if (av.av_new_packet(packet_, static_cast<int>(accessUnit.size())) < 0) return;
    std::memcpy(packet_->data, accessUnit.data(), accessUnit.size());
    packet_->pts = ptsNanos;
    // Kept past its frame, the last picture would make the decoder need one buffer more than its
    // reference frames and the picture being decoded.
    releaseLast();
    int status = av.avcodec_send_packet(context_, packet_);
    av.av_packet_unref(packet_);
    while (status >= 0) {
      status = av.avcodec_receive_frame(context_, frame_);
      if (status < 0) break;
      if (SpsSize{static_cast<std::uint32_t>(frame_->width), static_cast<std::uint32_t>(frame_->height)} != size_) {
        warnOfSize({static_cast<std::uint32_t>(frame_->width), static_cast<std::uint32_t>(frame_->height)});
        av.av_frame_unref(frame_);
        continue;
      }
      if (frame_->pts == AV_NOPTS_VALUE) frame_->pts = ptsNanos;
      quiet_ = false;
      if (auto picture = convert(*frame_, bound)) store(std::move(*picture));
      av.av_frame_unref(last_);
      std::swap(frame_, last_);
    }
    if (status < 0 && status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
      failed_ = true;
      failure_ = averror(av, status);
    }
  }

  // Converts the last decoded picture again, to fit `bound`; nothing when there is none.
  template <class Store>
  void reconvert(SpsSize bound, Store&& store) {
    if (context_ == nullptr || last_ == nullptr || last_->buf[0] == nullptr) return;
    if (auto picture = convert(*last_, bound)) store(std::move(*picture));
  }

 private:
  bool load() {
    if (av_ != nullptr) return true;
    if (loadFailed_) return false;
    const Api* av = libav::api();
    if (av == nullptr) {
      loadFailed_ = true;
      remoteLog(RemoteLogLevel::error, std::string("cannot load the video decoder: ") + libav::loadError());
      return false;
    }
    frame_ = av->av_frame_alloc();
    last_ = av->av_frame_alloc();
    packet_ = av->av_packet_alloc();
    av_ = av;
    return true;
  }

  int open(const Api& av, const Bytes& record, SpsSize size) {
    const AVCodec* codec = av.avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    context_ = av.avcodec_alloc_context3(codec);
    if (!context_) return AVERROR(ENOMEM);
    context_->opaque = new PicturePool(av, memory_);
    context_->get_buffer2 = &PicturePool::getBuffer;
    context_->extradata = static_cast<std::uint8_t*>(av.av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context_->extradata) return AVERROR(ENOMEM);
    std::memcpy(context_->extradata, record.data(), record.size());
    context_->extradata_size = static_cast<int>(record.size());
    // A parameter set the decoder cannot read fails the open instead of being skipped.
    context_->err_recognition |= AV_EF_EXPLODE;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Slices on several threads; unlike frame threads, they decode one picture at a time, so they
    // add no pictures to what the decoder keeps.
    context_->thread_type = FF_THREAD_SLICE;
    context_->thread_count = 0;
    // Pictures of the announced size only, with the row and macroblock alignment the decoder
    // adds: a stream that grows inside a frame cannot make it allocate more.
    context_->max_pixels = alignUp(size.width, 64) * alignUp(size.height, 32);
    return av.avcodec_open2(context_, codec, nullptr);
  }

  void warnOfSize(SpsSize other) {
    if (warnedSize_) return;
    warnedSize_ = true;
    remoteLog(RemoteLogLevel::error,
              "dropping frames whose parameter set says " + sizeText(other) + ", not " + sizeText(size_));
  }

  void releaseLast() {
    if (last_ != nullptr) av_->av_frame_unref(last_);
  }

  // To 32-bit BGRX pixels, at the size that fits `bound` and the converted pictures' share of
  // the budget (one to one when the stream fits, scaled down with a filter as wide as the scale
  // otherwise). Nothing when the budget has no room for it.
  std::optional<DecodedPicture> convert(const AVFrame& frame, SpsSize bound) {
    const Api& av = *av_;
    const SpsSize source{static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height)};
    const SpsSize out = convertedSize(source, bound, convertedCap_);
    const std::uint64_t bytes = convertedPictureBytes(out);
    const int w = static_cast<int>(out.width);
    const int h = static_cast<int>(out.height);
    scaler_ = av.sws_getCachedContext(scaler_, frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), w,
                                      h, AV_PIX_FMT_RGB32, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_ || !memory_->take(bytes, false)) return std::nullopt;
    DecodedPicture picture;
    picture.width = w;
    picture.height = h;
    picture.stride = static_cast<int>(bytes / out.height);
    picture.ptsNanos = frame.pts;
    picture.pixels = PixelBuffer(static_cast<std::uint8_t*>(av.av_malloc(bytes)), PixelBufferDeleter{memory_, bytes});
    if (!picture.pixels) {
      memory_->give(bytes, false);
      return std::nullopt;
    }
    std::uint8_t* dst[4] = {picture.pixels.get(), nullptr, nullptr, nullptr};
    int dstStride[4] = {picture.stride, 0, 0, 0};
    av.sws_scale(scaler_, frame.data, frame.linesize, 0, frame.height, dst, dstStride);
    return picture;
  }

  std::shared_ptr<PictureMemory> memory_;
  const Api* av_ = nullptr;  // set by the first configuration
  bool loadFailed_ = false;
  AVCodecContext* context_ = nullptr;
  SpsSize size_;
  std::uint64_t convertedCap_ = 0;  // per configuration
  AVFrame* frame_ = nullptr;
  AVFrame* last_ = nullptr;  // the last decoded picture of the right size, until the next frame
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  bool failed_ = false;      // the last frame did not decode: flush before the next
  std::string failure_;
  bool quiet_ = false;       // the failure line was logged and no frame decoded since
  bool warnedSize_ = false;  // per configuration
};

}  // namespace

// Pixels exist only once the decoding thread loaded the libraries.
void PixelBufferDeleter::operator()(std::uint8_t* pixels) const {
  if (pixels == nullptr) return;
  libav::api()->av_free(pixels);
  if (memory) memory->give(bytes, false);
}

std::uint64_t convertedPictureBytes(SpsSize size) {
  return static_cast<std::uint64_t>(alignUp(std::int64_t{size.width} * 4, 64)) * size.height;
}

SpsSize convertedSize(SpsSize video, SpsSize bound, std::uint64_t byteCap) {
  if (video.width == 0 || video.height == 0) return video;
  // Scales the video by `s` (below 1), each side at least one pixel and within `limit`.
  const auto scaled = [&](double s, SpsSize limit) {
    const auto side = [](std::uint32_t length, double by, std::uint32_t most) {
      const auto v = static_cast<std::uint32_t>(std::lround(length * by));
      return std::clamp<std::uint32_t>(v, 1, std::max<std::uint32_t>(most, 1));
    };
    return SpsSize{side(video.width, s, limit.width), side(video.height, s, limit.height)};
  };
  SpsSize out = video;
  if (bound.width > 0 && bound.height > 0 && (video.width > bound.width || video.height > bound.height)) {
    const double s = std::min(double(bound.width) / video.width, double(bound.height) / video.height);
    out = scaled(s, bound);
  }
  if (convertedPictureBytes(out) <= byteCap) return out;
  // The area scales with the square; a few steps down take the rows' alignment into account.
  double s = std::sqrt(double(byteCap) / double(convertedPictureBytes(out))) * out.width / video.width;
  for (int step = 0; step < 64; ++step, s *= 0.99) {
    const SpsSize smaller = scaled(s, out);
    if (convertedPictureBytes(smaller) <= byteCap) return smaller;
  }
  return SpsSize{1, 1};
}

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

VideoDecoder::VideoDecoder(std::function<void()> onPictureReady, std::uint64_t pictureBudget)
    : onPictureReady_(std::move(onPictureReady)), pictureMemory_(std::make_shared<PictureMemory>(pictureBudget)) {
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

std::uint64_t VideoDecoder::pictureBytesPeak() const { return pictureMemory_->peak.load(); }

std::uint64_t VideoDecoder::decodedBytesPeak() const { return pictureMemory_->decodedPeak.load(); }

namespace {

// The decoder's own pictures: its reference frames and the picture being decoded.
std::uint64_t decoderPicturesBytes(const SpsInfo& sps) {
  return (std::uint64_t{sps.referenceFrames} + 1) * decodedPictureBytes(sps);
}

}  // namespace

std::uint64_t VideoDecoder::bytesNeeded(const SpsInfo& sps) {
  // The decoder's own pictures and the converted pictures' floor.
  const std::uint64_t decoded = decoderPicturesBytes(sps);
  const std::uint64_t pixels = std::uint64_t{sps.size.width} * sps.size.height;
  SpsSize floor = sps.size;
  if (pixels > kConvertedPixelsFloor) floor = convertedSize(sps.size, {}, kConvertedPixelsFloor * 4);
  return decoded + kConvertedPictures * convertedPictureBytes(floor);
}

int VideoDecoder::configure(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                            std::uint32_t width, std::uint32_t height) {
  auto record = makeAvcConfigurationRecord(sps, pps, width, height);
  if (!record) return AVERROR_INVALIDDATA;
  const auto info = parseSps(sps);  // parses: the record was made from it
  if (!info) return AVERROR_INVALIDDATA;
  const std::uint64_t bytes = bytesNeeded(*info);
  const std::uint64_t budget = pictureMemory_->budget;
  if (bytes > budget) {
    logConfigLine(RemoteLogLevel::error, "refusing a video of " + sizeText(info->size) + " with " +
                                             std::to_string(info->referenceFrames) + " reference frames: " +
                                             std::to_string(bytes >> 20) + " MiB of pictures, more than " +
                                             std::to_string(budget >> 20) + " MiB");
    return kTooLarge;
  }
  // What the decoded pictures leave, shared by the converted ones.
  const std::uint64_t convertedCap = (budget - decoderPicturesBytes(*info)) / kConvertedPictures;
  {
    std::lock_guard lock(lock_);
    dropQueuedJobs();
    awaitingKeyframe_ = false;
    latest_.reset();
    jobs_.push_back(Configure{std::move(*record), SpsSize{width, height}, convertedCap, ++generation_});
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
    dropQueuedJobs();
    awaitingKeyframe_ = false;
    latest_.reset();
    ++generation_;
    jobs_.push_back(Close{});
  }
  wake_.notify_one();
  configured_ = false;
}

void VideoDecoder::setOutputBound(std::uint32_t width, std::uint32_t height) {
  {
    std::lock_guard lock(lock_);
    if (outputBound_ == SpsSize{width, height}) return;
    outputBound_ = SpsSize{width, height};
    // One is enough: it converts at the bound of the moment it runs.
    if (reconvertQueued_) return;
    reconvertQueued_ = true;
    jobs_.push_back(Reconvert{generation_});
  }
  wake_.notify_one();
}

SpsSize VideoDecoder::outputBound() {
  std::lock_guard lock(lock_);
  return outputBound_;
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

void VideoDecoder::dropQueuedJobs() {
  // What a newer configuration or a close replaces: the thread need not open or close a decoder
  // that nothing will use.
  jobs_.clear();
  queuedFrames_ = 0;
  queuedBytes_ = 0;
  reconvertQueued_ = false;
}

void VideoDecoder::store(DecodedPicture picture, std::uint64_t generation, bool decoded) {
  bool notify = false;
  std::optional<DecodedPicture> replaced;  // freed outside the lock
  {
    std::lock_guard lock(lock_);
    if (generation != generation_) return;
    replaced = std::exchange(latest_, std::move(picture));
    notify = !notified_;
    notified_ = true;
  }
  if (decoded) ++framesDecoded_;
  if (notify && onPictureReady_) onPictureReady_();
}

void VideoDecoder::run() {
  DecodingState state(pictureMemory_);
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
      } else if (std::holds_alternative<Reconvert>(job)) {
        reconvertQueued_ = false;
      }
    }
    if (const auto* configure = std::get_if<Configure>(&job)) {
      state.configure(configure->record, configure->size, configure->convertedCap);
    } else if (const auto* frame = std::get_if<Frame>(&job)) {
      state.decode(frame->accessUnit, frame->ptsNanos, outputBound(),
                   [&](DecodedPicture picture) { store(std::move(picture), frame->generation, true); });
    } else if (const auto* reconvert = std::get_if<Reconvert>(&job)) {
      state.reconvert(outputBound(),
                      [&](DecodedPicture picture) { store(std::move(picture), reconvert->generation, false); });
    } else {
      state.close();
    }
  }
}

}  // namespace veltrune::rd
