#pragma once
// Decodes the host's H.264 stream on a thread of its own, so a heavy or hostile stream never holds
// up the viewer's window. configure() opens a decoder for a videoConfig's parameter sets; each
// decode() hands over one access unit (4-byte NAL lengths) and returns at once; the newest
// decoded picture waits as 32-bit BGRX pixels until the owner takes it.
//
// What a host may make it cost is bounded by the configuration the viewer accepted: frames whose
// own parameter sets, or whose decoded pictures, have another size are dropped, the decoder may
// allocate pictures of that size only, and at most kMaxQueuedFrames frames (kMaxQueuedBytes bytes)
// wait for the thread; beyond that frames are dropped until the next key frame.
//
// Every picture it makes stays within one budget (kPictureBudget): the decoder's own (its
// reference frames and the picture being decoded; with low-delay output that is all it keeps,
// B-frames included) and the converted ones (kConvertedPictures: the one being converted, the
// newest waiting to be taken, and the one the owner shows). A configuration whose decoded
// pictures leave no room for three converted ones of the stream's size (of 1280x720's pixels at
// most) is refused; converted pictures are made no larger than the owner's output bound (aspect
// kept, never larger than the stream) and than their share of what the decoded ones leave. A
// stream that would make the decoder hold more anyway gets no memory for it and fails to decode;
// a converted picture without memory is skipped.
//
// Configuring is cheap on the owner's thread: the parameter sets are checked there, the decoder
// is opened on the decoding thread, and a configuration still waiting to be opened is replaced
// by a newer one. libavcodec is loaded on the decoding thread with the first configuration.
//
// The last decoded picture is kept (until the next frame is decoded) so that a new output bound
// converts it again at once: a still screen is shown at the window's new size without waiting for
// the host's next frame.
//
// Threads: configure, decode, reset, setOutputBound and takePicture from one owner thread. onPictureReady runs on
// the decoding thread, once for each picture stored while none was waiting to be taken. The
// destructor stops the thread; no callback runs after it returns.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "App/RemoteDesktop/H264Config.h"
#include "App/RemoteDesktop/Wire.h"

namespace veltrune::rd {

struct PictureMemory;

// Pixel memory from libavutil's allocator (aligned for its converters), given back to the picture
// budget it was taken from when freed (on whichever thread).
struct PixelBufferDeleter {
  std::shared_ptr<PictureMemory> memory;
  std::uint64_t bytes = 0;
  void operator()(std::uint8_t* pixels) const;
};
using PixelBuffer = std::unique_ptr<std::uint8_t[], PixelBufferDeleter>;

// One decoded picture: width x height pixels, 4 bytes each (B, G, R, 0xFF in memory), rows
// `stride` bytes apart.
struct DecodedPicture {
  PixelBuffer pixels;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::int64_t ptsNanos = 0;
};

// Bytes of a converted picture of that size (rows of 4-byte pixels, 64-byte aligned).
std::uint64_t convertedPictureBytes(SpsSize size);
// The size a picture of `video` is converted to: fitted into `bound` with its aspect kept (each
// side at least 1) when it does not fit as it is, else its own size (a bound with a zero side
// bounds nothing); then made smaller, aspect kept, until convertedPictureBytes is at most
// `byteCap`.
SpsSize convertedSize(SpsSize video, SpsSize bound, std::uint64_t byteCap);

// The size said by the first SPS inside an access unit that does not describe `configured` (0 x 0
// when it cannot be read); nothing when every SPS in it matches or it has none.
std::optional<SpsSize> foreignSpsSize(std::span<const std::uint8_t> accessUnit, SpsSize configured);
// Whether an access unit holds a slice of an IDR picture (NAL type 5).
bool holdsIdrSlice(std::span<const std::uint8_t> accessUnit);

class VideoDecoder {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 16;
  static constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;
  // Every picture, decoded and converted, all configurations together: two decoded 8192x8192
  // pictures (one reference frame and the picture being decoded) fit with room for converted
  // ones, as do five of 8K.
  static constexpr std::uint64_t kPictureBudget = 256ull * 1024 * 1024;
  // Converted pictures alive at once: being converted, waiting to be taken, shown by the owner.
  static constexpr std::uint64_t kConvertedPictures = 3;
  // A configuration must leave room for kConvertedPictures of the stream's size, or of this many
  // pixels when the stream has more.
  static constexpr std::uint64_t kConvertedPixelsFloor = 1280 * 720;
  // Returned by configure for parameter sets whose pictures would not fit the budget.
  static constexpr int kTooLarge = -0x5a4c5254;  // outside libavcodec's statuses

  // What a stream of this SPS needs of the budget: its decoded pictures and the converted
  // pictures' floor.
  static std::uint64_t bytesNeeded(const SpsInfo& sps);

  explicit VideoDecoder(std::function<void()> onPictureReady, std::uint64_t pictureBudget = kPictureBudget);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // Takes these parameter sets (raw NAL units) and size for the frames that follow. On success the
  // frames still waiting are dropped, the decoding thread opens a decoder for them before the next
  // frame, and 0 is returned; otherwise a negative status (AVERROR_INVALIDDATA for parameter sets
  // that do not parse or describe another size, kTooLarge past the picture budget) and nothing
  // changes. A decoder that then fails to open is logged by the thread and drops the frames.
  int configure(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps, std::uint32_t width,
                std::uint32_t height);
  // Queues one access unit. Without a configuration it is dropped.
  void decode(Bytes accessUnit, std::int64_t ptsNanos);
  // Forgets the configuration, the frames waiting and the picture not yet taken.
  void reset();
  // The largest picture the owner can show, in pixels (0 x 0: no bound but the budget); the
  // pictures converted from now on fit in it. When it changes, the last decoded picture is
  // converted again and handed over like a new one (with its own presentation time).
  void setOutputBound(std::uint32_t width, std::uint32_t height);

  // The newest picture decoded since the last call (of the current configuration), if any.
  std::optional<DecodedPicture> takePicture();
  // Pictures decoded so far, all configurations together (conversions again at a new bound aside).
  std::uint64_t framesDecoded() const { return framesDecoded_.load(); }
  // The most that all pictures, decoded and converted, took at once, in bytes.
  std::uint64_t pictureBytesPeak() const;
  // The most that the decoder's own pictures took at once, in bytes.
  std::uint64_t decodedBytesPeak() const;

 private:
  struct Configure {
    Bytes record;  // the decoder's configuration record
    SpsSize size;
    std::uint64_t convertedCap;  // bytes of one converted picture at most
    std::uint64_t generation;
  };
  struct Frame {
    Bytes accessUnit;
    std::int64_t ptsNanos;
    std::uint64_t generation;
  };
  struct Close {};
  struct Reconvert {
    std::uint64_t generation;
  };
  using Job = std::variant<Configure, Frame, Close, Reconvert>;

  void run();
  void dropQueuedFrames();  // under lock_
  void dropQueuedJobs();    // under lock_: frames and the configuration or close not yet done
  // Stores a decoded picture unless a newer configuration or a reset made it stale; a picture
  // converted again does not count as decoded.
  void store(DecodedPicture picture, std::uint64_t generation, bool decoded);
  SpsSize outputBound();

  std::function<void()> onPictureReady_;
  std::atomic<std::uint64_t> framesDecoded_{0};
  // What the decoder's pictures take, shared with its buffer pools.
  std::shared_ptr<PictureMemory> pictureMemory_;

  // Owner's thread only.
  bool configured_ = false;

  // Guards everything below; the decoding thread never calls out while holding it.
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::deque<Job> jobs_;
  std::size_t queuedFrames_ = 0;
  std::size_t queuedBytes_ = 0;
  bool awaitingKeyframe_ = false;  // frames were dropped: the next ones would only decode as garbage
  std::uint64_t generation_ = 0;   // raised by configure and reset
  std::optional<DecodedPicture> latest_;
  bool notified_ = false;  // onPictureReady ran and the picture was not taken yet
  SpsSize outputBound_;
  bool reconvertQueued_ = false;

  std::thread thread_;  // last: started when everything above exists
};

}  // namespace veltrune::rd
