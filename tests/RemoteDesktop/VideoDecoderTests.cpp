// The viewer's decoding thread without Qt (so the sanitizer builds run it): what it reads of an
// access unit before the decoder sees it, pictures handed over, a reset, a thread that falls
// behind, the picture budget, and pictures converted to the owner's bound.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/VideoDecoder.h"
#include "Platform/Libav/Libav.h"
#include "tests/RemoteDesktop/H264TestStream.h"
#include "tests/Support/Wait.h"

namespace veltrune::rd {
namespace {

using namespace std::chrono_literals;

Bytes unit(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

const test::H264Stream& small() {
  static const test::H264Stream s = test::makeH264Stream(320, 240, 20, 81, 90, 240);
  return s;
}

// The SPS of a stream made with `refs` reference frames; nothing when the stream was not made or
// its SPS says otherwise.
std::optional<SpsInfo> referenceSps(const test::H264Stream& s, std::uint32_t refs) {
  auto sps = s.ok ? parseSps(s.sps) : std::nullopt;
  if (!sps || sps->referenceFrames != refs) return std::nullopt;
  return sps;
}

struct ScanCase {
  const char* name;
  std::function<Bytes()> accessUnit;
  std::optional<SpsSize> foreign;
  bool idr;
};

class AccessUnitScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(AccessUnitScanTest, ForeignSizeAndKeyFrame) {
  ASSERT_TRUE(small().ok);
  const Bytes au = GetParam().accessUnit();
  EXPECT_EQ(foreignSpsSize(au, {320, 240}), GetParam().foreign);
  EXPECT_EQ(holdsIdrSlice(au), GetParam().idr);
}

const Bytes kIdr = {0x65, 0x88, 0x84, 0x00};
const Bytes kSlice = {0x41, 0x9a, 0x02};

INSTANTIATE_TEST_SUITE_P(
    Units, AccessUnitScanTest,
    ::testing::Values(
        ScanCase{"SliceOnly", [] { return unit({kSlice}); }, std::nullopt, false},
        ScanCase{"IdrOnly", [] { return unit({kIdr}); }, std::nullopt, true},
        ScanCase{"OwnSizeSps", [] { return unit({small().sps, small().pps, kIdr}); }, std::nullopt, true},
        ScanCase{"OtherSizeSps",
                 [] {
                   static const test::H264Stream big = test::makeH264Stream(640, 480, 1, 41, 240, 110);
                   return unit({big.sps, big.pps, kIdr});
                 },
                 SpsSize{640, 480}, true},
        ScanCase{"UnreadableSps", [] { return unit({Bytes{0x67, 0x64, 0x00}, kIdr}); }, SpsSize{0, 0}, true},
        // A second SPS that differs is found behind one that matches.
        ScanCase{"SecondSpsDiffers",
                 [] {
                   static const test::H264Stream big = test::makeH264Stream(640, 480, 1, 41, 240, 110);
                   return unit({small().sps, big.sps, kIdr});
                 },
                 SpsSize{640, 480}, true},
        // Lengths that lie end the walk; the decoder refuses such units itself.
        ScanCase{"LengthPastTheEnd", [] { return Bytes{0x00, 0x00, 0x01, 0x00, 0x67, 0x64}; }, std::nullopt, false},
        ScanCase{"ZeroLength", [] { return Bytes{0x00, 0x00, 0x00, 0x00, 0x65, 0x88}; }, std::nullopt, false},
        ScanCase{"ShortHeader", [] { return Bytes{0x00, 0x00, 0x01}; }, std::nullopt, false},
        ScanCase{"Empty", [] { return Bytes{}; }, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

class VideoDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(small().ok);
    previous = setRemoteLogSink([this](RemoteLogLevel, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  void TearDown() override { setRemoteLogSink(previous); }

  // Called on the decoding thread; blocks it while `hold` is set.
  void pictureReady() {
    std::unique_lock lock(mutex);
    ++ready;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
  }
  // Polls: the decoder's counter moves without a notification.
  bool waitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + veltrune::testing::mustHappenWithin();
    std::unique_lock lock(mutex);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      changed.wait_for(lock, 2ms);
    }
    return true;
  }
  int linesStartingWith(const std::string& prefix) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;
  bool hold = false;
  std::vector<std::string> lines;
  RemoteLogSink previous;
};

TEST_F(VideoDecoderTest, PicturesAreHandedOverAndAResetDropsThem) {
  VideoDecoder decoder([this] { pictureReady(); });
  decoder.decode(small().frames[0], 0);  // before any configuration: dropped
  ASSERT_EQ(decoder.configure(small().sps, small().pps, 320, 240), 0);
  for (std::size_t i = 0; i < 3; ++i) decoder.decode(small().frames[i], static_cast<std::int64_t>(i));
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 3; }));
  const auto picture = decoder.takePicture();
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 240);
  EXPECT_GE(picture->stride, 320 * 4);
  EXPECT_EQ(picture->ptsNanos, 2);
  const std::uint8_t* centre = picture->pixels.get() + 120 * picture->stride + 160 * 4;  // B, G, R
  EXPECT_GT(centre[2], 220);
  EXPECT_LT(centre[1], 40);
  EXPECT_FALSE(decoder.takePicture().has_value());  // taken once

  decoder.decode(small().frames[3], 3);
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 4; }));
  decoder.reset();
  EXPECT_FALSE(decoder.takePicture().has_value());
  decoder.decode(small().frames[4], 4);  // no configuration any more
}

// A thread that cannot keep up drops what waits and then every frame up to the next key frame,
// which would otherwise only decode as garbage.
TEST_F(VideoDecoderTest, FallingBehindDropsFramesUntilTheNextKeyFrame) {
  VideoDecoder decoder([this] { pictureReady(); });
  ASSERT_EQ(decoder.configure(small().sps, small().pps, 320, 240), 0);
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  decoder.decode(small().frames[0], 0);
  ASSERT_TRUE(waitFor([&] { return ready == 1; }));  // the thread is stuck in its first picture
  for (std::size_t i = 1; i <= VideoDecoder::kMaxQueuedFrames + 3; ++i)
    decoder.decode(small().frames[i], static_cast<std::int64_t>(i));
  decoder.decode(small().frames[0], 100);  // a key frame: taken again
  {
    std::lock_guard lock(mutex);
    hold = false;
  }
  changed.notify_all();
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 2; }));
  decoder.decode(small().frames[1], 101);  // the stream goes on from the key frame
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 3; }));
  const auto picture = decoder.takePicture();
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->ptsNanos, 101);
  EXPECT_EQ(linesStartingWith("远程桌面：decoding fell behind; frames dropped until the next key frame"), 1);
}

// A host's stream with sixteen reference frames makes the decoder keep seventeen pictures: 2.2 GB
// of them at 8192x8192. Past the budget (here 4096x2720, 271 MiB, which libx264 makes faster) such
// a configuration is refused, and its frames decode nothing.
TEST_F(VideoDecoderTest, ReferenceFramesPastThePictureBudgetAreRefused) {
  const test::H264Stream big = test::makeH264Stream(4096, 2720, 1, 16, 128, 128, 16);
  const auto sps = referenceSps(big, 16);
  ASSERT_TRUE(sps.has_value());
  ASSERT_GT(17 * decodedPictureBytes(*sps), VideoDecoder::kPictureBudget);
  VideoDecoder decoder([this] { pictureReady(); });
  EXPECT_EQ(decoder.configure(big.sps, big.pps, 4096, 2720), VideoDecoder::kTooLarge);
  for (std::size_t i = 0; i < big.frames.size(); ++i) decoder.decode(big.frames[i], static_cast<std::int64_t>(i));
  std::this_thread::sleep_for(20ms);  // a quiet period: nothing may be decoded
  EXPECT_EQ(decoder.framesDecoded(), 0u);
  EXPECT_EQ(decoder.pictureBytesPeak(), 0u);
  EXPECT_EQ(linesStartingWith("远程桌面：refusing a video of 4096x2720 with 16 reference frames"), 1);
  // The budget still takes the largest pictures with one reference frame, and converted ones.
  EXPECT_LE(VideoDecoder::bytesNeeded({{8192, 8192}, 1}), VideoDecoder::kPictureBudget);

  // After the refusal the decoder takes a stream that fits.
  ASSERT_EQ(decoder.configure(small().sps, small().pps, 320, 240), 0);
  decoder.decode(small().frames[0], 0);
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 1; }));
  EXPECT_GT(decoder.pictureBytesPeak(), 0u);
  EXPECT_EQ(decoder.decodedBytesPeak(), decodedPictureBytes(*parseSps(small().sps)));  // one picture so far
}

// What the decoder keeps is its reference frames and the picture being decoded (frames come out
// as they are decoded, B-frames too): a stream with four reference frames and B-frames decodes
// whole in exactly that budget and room for three converted pictures, and a budget one byte short
// refuses it.
TEST_F(VideoDecoderTest, PicturesStayWithinTheBudget) {
  const test::H264Stream reordered = test::makeH264Stream(320, 240, 24, 81, 90, 240, 4, 3);
  const auto sps = referenceSps(reordered, 4);
  ASSERT_TRUE(sps.has_value());
  const std::uint64_t decoded = 5 * decodedPictureBytes(*sps);
  const std::uint64_t budget = decoded + 3 * 320 * 4 * 240;
  ASSERT_EQ(VideoDecoder::bytesNeeded(*sps), budget);
  {
    VideoDecoder decoder([this] { pictureReady(); }, budget - 1);
    EXPECT_EQ(decoder.configure(reordered.sps, reordered.pps, 320, 240), VideoDecoder::kTooLarge);
  }
  VideoDecoder decoder([this] { pictureReady(); }, budget);
  ASSERT_EQ(decoder.configure(reordered.sps, reordered.pps, 320, 240), 0);
  // A few at a time: the queue's own bound must not be what drops frames here.
  for (std::size_t i = 0; i < reordered.frames.size(); ++i) {
    decoder.decode(reordered.frames[i], static_cast<std::int64_t>(i));
    if (i % 4 == 3) {
      ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() + 4 >= i; }));
    }
  }
  // The last two wait for B-frames that never come.
  EXPECT_TRUE(waitFor([&] { return decoder.framesDecoded() + 2 == reordered.frames.size(); }));
  EXPECT_EQ(decoder.decodedBytesPeak(), decoded);
  EXPECT_LE(decoder.pictureBytesPeak(), budget);
  EXPECT_EQ(linesStartingWith("远程桌面：display layer failed"), 0);
}

// Converted pictures count in the same budget as the decoder's: a 1080p stream given a budget
// that holds its two decoded pictures and three converted ones of 1280x720 is converted at
// 1280x720, aspect kept, instead of at its own size, including while the owner still holds a
// picture it took; the pictures together never take more than the budget.
TEST_F(VideoDecoderTest, ConvertedPicturesShareTheBudgetWithTheDecodedOnes) {
  const test::H264Stream hd = test::makeH264Stream(1920, 1080, 4, 81, 90, 240, 1);
  const auto sps = referenceSps(hd, 1);
  ASSERT_TRUE(sps.has_value());
  const std::uint64_t converted = 1280 * 4 * 720;
  const std::uint64_t budget = 2 * decodedPictureBytes(*sps) + 3 * converted;
  VideoDecoder decoder([this] { pictureReady(); }, budget);
  ASSERT_EQ(decoder.configure(hd.sps, hd.pps, 1920, 1080), 0);
  decoder.decode(hd.frames[0], 0);
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 1; }));
  const auto shown = decoder.takePicture();  // held, as the owner holds what it shows
  ASSERT_TRUE(shown.has_value());
  for (std::size_t i = 1; i < hd.frames.size(); ++i) decoder.decode(hd.frames[i], static_cast<std::int64_t>(i));
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == hd.frames.size(); }));
  const auto newest = decoder.takePicture();
  ASSERT_TRUE(newest.has_value());
  for (const auto* picture : {&*shown, &*newest}) {
    EXPECT_EQ(picture->width, 1280);
    EXPECT_EQ(picture->height, 720);
    EXPECT_LE(std::uint64_t(picture->stride) * picture->height, converted);
  }
  EXPECT_EQ(newest->ptsNanos, 3);
  const std::uint8_t* centre = newest->pixels.get() + 360 * newest->stride + 640 * 4;  // B, G, R
  EXPECT_GT(centre[2], 220);
  EXPECT_LT(centre[1], 40);
  EXPECT_LE(decoder.pictureBytesPeak(), budget);
}

// Pictures are converted to fit the owner's bound (never larger than the stream), and a new bound
// converts the last decoded picture again without a new frame: a still screen follows the window.
TEST_F(VideoDecoderTest, PicturesFitTheOutputBoundAndFollowItsChanges) {
  VideoDecoder decoder([this] { pictureReady(); });
  decoder.setOutputBound(160, 100);
  ASSERT_EQ(decoder.configure(small().sps, small().pps, 320, 240), 0);
  decoder.decode(small().frames[0], 0);
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 1; }));
  auto picture = decoder.takePicture();
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 133);
  EXPECT_EQ(picture->height, 100);
  const std::uint8_t* centre = picture->pixels.get() + 50 * picture->stride + 66 * 4;
  EXPECT_GT(centre[2], 220);
  EXPECT_LT(centre[1], 40);

  struct Step {
    std::uint32_t width, height;
    int expectedWidth, expectedHeight;
  };
  for (const Step step : {Step{640, 640, 320, 240}, Step{80, 600, 80, 60}, Step{0, 0, 320, 240}}) {
    decoder.setOutputBound(step.width, step.height);
    ASSERT_TRUE(waitFor([&] {
      picture = decoder.takePicture();
      return picture.has_value();
    }));
    EXPECT_EQ(picture->width, step.expectedWidth);
    EXPECT_EQ(picture->height, step.expectedHeight);
    EXPECT_EQ(picture->ptsNanos, 0);
  }
  EXPECT_EQ(decoder.framesDecoded(), 1u);

  // The same bound again converts nothing; the stream goes on decoding after the conversions.
  decoder.setOutputBound(0, 0);
  decoder.decode(small().frames[1], 1);
  ASSERT_TRUE(waitFor([&] { return decoder.framesDecoded() == 2; }));
  picture = decoder.takePicture();
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->ptsNanos, 1);
  EXPECT_EQ(linesStartingWith("远程桌面：display layer failed"), 0);
}

struct SizeCase {
  const char* name;
  SpsSize video;
  SpsSize bound;
  std::uint64_t cap;
  SpsSize expected;
};

class ConvertedSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ConvertedSizeTest, FitsBoundAndCap) {
  const SpsSize out = convertedSize(GetParam().video, GetParam().bound, GetParam().cap);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_LE(convertedPictureBytes(out), GetParam().cap);
}

constexpr std::uint64_t kNoCap = 1ull << 40;

INSTANTIATE_TEST_SUITE_P(
    Sizes, ConvertedSizeTest,
    ::testing::Values(SizeCase{"FitsAsItIs", {320, 240}, {400, 300}, kNoCap, {320, 240}},
                      SizeCase{"NoBound", {1920, 1080}, {0, 0}, kNoCap, {1920, 1080}},
                      SizeCase{"ZeroSideBoundsNothing", {1920, 1080}, {800, 0}, kNoCap, {1920, 1080}},
                      SizeCase{"SquareInWideWindow", {8192, 8192}, {1100, 660}, kNoCap, {660, 660}},
                      SizeCase{"TallInSquare", {1000, 4000}, {500, 500}, kNoCap, {125, 500}},
                      SizeCase{"OneRowKeepsARow", {8192, 1}, {100, 100}, kNoCap, {100, 1}},
                      SizeCase{"OneSideTooLarge", {1920, 1080}, {1920, 1000}, kNoCap, {1778, 1000}},
                      SizeCase{"CapShrinks", {1920, 1080}, {0, 0}, 1280 * 4 * 720, {1280, 720}},
                      SizeCase{"BoundThenCap", {1920, 1080}, {1600, 900}, 800 * 4 * 450, {800, 450}}),
    [](const auto& info) { return std::string(info.param.name); });

// The program makes its viewer's decoder when it starts; the codec libraries come in only with the
// first configuration. In a process of its own, as the first decoder there.
TEST(VideoDecoderLoading, CodecLibrariesComeWithTheFirstConfiguration) {
  ASSERT_TRUE(small().ok);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        VideoDecoder decoder(nullptr);
        decoder.decode(small().frames[0], 0);  // no configuration: nothing to load for
        std::this_thread::sleep_for(20ms);
        if (libav::loaded()) std::_Exit(1);
        if (decoder.configure(small().sps, small().pps, 320, 240) != 0) std::_Exit(2);
        decoder.decode(small().frames[0], 0);
        veltrune::testing::waitUntil([&] { return decoder.framesDecoded() > 0; });
        std::_Exit(libav::loaded() && decoder.framesDecoded() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VideoDecoderTest, StopsWithFramesWaiting) {
  {
    VideoDecoder decoder([this] { pictureReady(); });
    ASSERT_EQ(decoder.configure(small().sps, small().pps, 320, 240), 0);
    for (std::size_t i = 0; i < small().frames.size(); ++i) decoder.decode(small().frames[i], 0);
  }
  SUCCEED();  // the destructor joined the thread without decoding every frame first
}

}  // namespace
}  // namespace veltrune::rd
