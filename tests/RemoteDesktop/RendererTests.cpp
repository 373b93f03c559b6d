// The renderer against a stream made with libx264: size and colour of the decoded picture, frames
// before any config, bad parameter sets, a new config and a reset, broken frames, frames whose
// own parameter sets say another size, and decoding off the caller's thread.

#include <gtest/gtest.h>

#include <QColor>
#include <QSignalSpy>

#include <mutex>

#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/VideoRenderer.h"
#include "tests/RemoteDesktop/H264TestStream.h"
#include "tests/RemoteDesktop/RawPeer.h"

namespace veltrune::rd {
namespace {

using namespace veltrune::rd::test;

class RendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = setRemoteLogSink([this](RemoteLogLevel, const std::string& l) {
      std::lock_guard lock(mutex);
      lines.push_back(l);
    });
  }
  void TearDown() override { setRemoteLogSink(previous); }
  int linesStartingWith(const std::string& prefix) const {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string lastLine() const {
    std::lock_guard lock(mutex);
    return lines.empty() ? std::string() : lines.back();
  }
  bool decodedAll(const VideoRenderer& r, std::uint64_t n) {
    return test::processEventsUntil([&] { return r.framesDecoded() >= n; }) && r.framesDecoded() == n;
  }

  RemoteLogSink previous;
  // Lines come from the decoding thread too.
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

// Limited-range BT.601 for pure-ish red: Y 81, Cb 90, Cr 240.
const H264Stream& redStream() {
  static const H264Stream s = makeH264Stream(320, 240, 3, 81, 90, 240);
  return s;
}

TEST_F(RendererTest, DecodesToTheRightSizeAndColour) {
  const H264Stream& s = redStream();
  ASSERT_TRUE(s.ok);
  VideoRenderer r;
  ASSERT_TRUE(r.setFormat(s.sps, s.pps, 320, 240));
  EXPECT_EQ(r.videoSize(), QSizeF(320, 240));
  EXPECT_EQ(lastLine(), "远程桌面：video format set 320x240");
  for (std::size_t i = 0; i < s.frames.size(); ++i) r.enqueue(s.frames[i], static_cast<std::int64_t>(i));
  EXPECT_TRUE(decodedAll(r, s.frames.size()));
  ASSERT_TRUE(test::processEventsUntil([&] { return r.lastPtsNanos() == static_cast<std::int64_t>(s.frames.size() - 1); }));
  EXPECT_EQ(r.image().size(), QSize(320, 240));
  const QColor c = r.image().pixelColor(160, 120);
  EXPECT_GT(c.red(), 220);
  EXPECT_LT(c.green(), 40);
  EXPECT_LT(c.blue(), 40);
}

TEST_F(RendererTest, FramesBeforeTheConfigAreDroppedQuietly) {
  const H264Stream& s = redStream();
  ASSERT_TRUE(s.ok);
  VideoRenderer r;
  r.enqueue(s.frames[0], 0);
  test::processEventsFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(r.image().isNull());
  EXPECT_EQ(lastLine(), "");
}

struct BadConfigCase {
  const char* name;
  int mutate;  // which part of a good config to break
};

class BadConfigTest : public RendererTest, public ::testing::WithParamInterface<BadConfigCase> {};

TEST_P(BadConfigTest, IsRefusedAndKeepsTheOldFormat) {
  const H264Stream& s = redStream();
  ASSERT_TRUE(s.ok);
  VideoRenderer r;
  ASSERT_TRUE(r.setFormat(s.sps, s.pps, 320, 240));
  Bytes sps = s.sps, pps = s.pps;
  std::uint32_t w = 320, h = 240;
  switch (GetParam().mutate) {
    case 0: sps.clear(); break;                                   // empty SPS
    case 1: pps.clear(); break;                                   // empty PPS
    case 2: sps[0] = 0x68; break;                                 // a PPS where the SPS belongs
    case 3: sps.resize(5); break;                                 // SPS cut short
    case 4: std::fill(sps.begin() + 4, sps.end(), 0xFF); break;   // SPS the decoder cannot read
    case 5: w = 100000; break;                                    // absurd size
    case 6: h = 0; break;
    case 7: w = 640; h = 480; break;                             // not the size the SPS says
  }
  EXPECT_FALSE(r.setFormat(sps, pps, w, h));
  EXPECT_EQ(linesStartingWith("远程桌面：failed to build format description ("), 1);
  EXPECT_EQ(r.videoSize(), QSizeF(320, 240));
  // Frames still decode against the old format.
  r.enqueue(s.frames[0], 0);
  EXPECT_TRUE(decodedAll(r, 1));
}

INSTANTIATE_TEST_SUITE_P(Configs, BadConfigTest,
                         ::testing::Values(BadConfigCase{"EmptySps", 0}, BadConfigCase{"EmptyPps", 1},
                                           BadConfigCase{"WrongNalType", 2}, BadConfigCase{"CutSps", 3},
                                           BadConfigCase{"GarbageSps", 4}, BadConfigCase{"HugeWidth", 5},
                                           BadConfigCase{"ZeroHeight", 6},
                                           BadConfigCase{"SizeDiffersFromSps", 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RendererTest, NewConfigAndReset) {
  const H264Stream& red = redStream();
  const H264Stream blue = makeH264Stream(160, 96, 2, 41, 240, 110);
  ASSERT_TRUE(red.ok && blue.ok);
  VideoRenderer r;
  QSignalSpy formats(&r, &VideoRenderer::formatChanged);
  ASSERT_TRUE(r.setFormat(red.sps, red.pps, 320, 240));
  r.enqueue(red.frames[0], 0);
  ASSERT_TRUE(test::processEventsUntil([&] { return r.image().size() == QSize(320, 240); }));
  ASSERT_TRUE(r.setFormat(blue.sps, blue.pps, 160, 96));
  EXPECT_EQ(r.videoSize(), QSizeF(160, 96));
  EXPECT_EQ(formats.count(), 2);
  r.enqueue(blue.frames[0], 1);
  ASSERT_TRUE(test::processEventsUntil([&] { return r.image().size() == QSize(160, 96); }));
  EXPECT_GT(r.image().pixelColor(80, 48).blue(), 200);

  r.reset();
  EXPECT_FALSE(r.hasFormat());
  EXPECT_EQ(r.videoSize(), QSizeF(0, 0));
  EXPECT_TRUE(r.image().isNull());
  r.enqueue(blue.frames[1], 2);  // dropped until the next config
  test::processEventsFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(r.image().isNull());
}

// A frame that fails to decode leaves the decoder failed; the next frame logs that once, flushes
// the decoder and is decoded after the flush. A stream of broken frames logs once until a frame
// decodes again.
TEST_F(RendererTest, FailedDecoderIsFlushedAndTheNextFrameDecodes) {
  const H264Stream& s = redStream();
  ASSERT_TRUE(s.ok);
  VideoRenderer r;
  ASSERT_TRUE(r.setFormat(s.sps, s.pps, 320, 240));
  // A NAL length that runs past the access unit.
  const Bytes broken = {0x00, 0x00, 0x10, 0x00, 0x65, 0x88, 0x84};
  for (int i = 0; i < 5; ++i) r.enqueue(broken, i);
  r.enqueue(s.frames[0], 10);
  EXPECT_TRUE(decodedAll(r, 1));
  EXPECT_EQ(linesStartingWith("远程桌面：display layer failed: "), 1);
  EXPECT_EQ(linesStartingWith("远程桌面：decode failed"), 0);
  {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.rfind("远程桌面：display layer failed: ", 0) == 0) {
        EXPECT_EQ(line.substr(line.size() - 10), "; flushing");
      }
    }
  }

  r.enqueue(broken, 11);
  r.enqueue(s.frames[0], 12);  // a key frame: whole again after the flush
  EXPECT_TRUE(decodedAll(r, 2));
  EXPECT_EQ(linesStartingWith("远程桌面：display layer failed: "), 2);
}

// The decoder allocates for the size the accepted configuration announced; a frame whose own
// parameter set says another size is dropped before it reaches the decoder.
TEST_F(RendererTest, FrameWithParameterSetsOfAnotherSizeIsDropped) {
  const H264Stream& red = redStream();
  const H264Stream big = makeH264Stream(640, 480, 1, 41, 240, 110);
  ASSERT_TRUE(red.ok && big.ok);
  VideoRenderer r;
  ASSERT_TRUE(r.setFormat(red.sps, red.pps, 320, 240));

  r.enqueue(withParameterSets(red, 0), 0);  // its own size: decoded
  EXPECT_TRUE(decodedAll(r, 1));
  r.enqueue(withParameterSets(big, 0), 1);
  r.enqueue(withParameterSets(big, 0), 2);
  r.enqueue(withParameterSets(red, 0), 3);  // the next frame of the right size still decodes
  EXPECT_TRUE(decodedAll(r, 2));
  ASSERT_TRUE(test::processEventsUntil([&] { return r.lastPtsNanos() == 3; }));
  EXPECT_EQ(r.image().size(), QSize(320, 240));
  EXPECT_GT(r.image().pixelColor(160, 120).red(), 200);
  EXPECT_EQ(linesStartingWith("远程桌面：dropping frames whose parameter set says 640x480, not 320x240"), 1);
}

// The caller's thread (the viewer's main thread) only hands the frame over; the picture arrives
// through its event loop.
TEST_F(RendererTest, DecodesOffTheCallersThread) {
  const H264Stream& s = redStream();
  ASSERT_TRUE(s.ok);
  VideoRenderer r;
  QSignalSpy ready(&r, &VideoRenderer::frameReady);
  ASSERT_TRUE(r.setFormat(s.sps, s.pps, 320, 240));
  r.enqueue(s.frames[0], 7);
  EXPECT_TRUE(r.image().isNull());
  EXPECT_EQ(ready.count(), 0);
  ASSERT_TRUE(test::processEventsUntil([&] { return !r.image().isNull(); }));
  EXPECT_EQ(r.lastPtsNanos(), 7);
  EXPECT_EQ(ready.count(), 1);
}

}  // namespace
}  // namespace veltrune::rd
