// The H.264 encoder: its output decodes back to the picture, the stream is High profile with an
// IDR first, key frames come when asked and at least every 5 seconds, and the access units have
// the layout viewers expect.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Platform/Encoder/VideoEncoder.h"
#include "tests/HostMedia/H264Decoder.h"


namespace veltrune {
namespace {

using test::Decoder;
using test::nalTypes;

// `shift` moves the pattern sideways, so successive frames differ as if the content scrolled.
VideoFramePtr patternFrame(int width, int height, int shift) {
  auto frame = std::make_shared<VideoFrame>();
  frame->allocate(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A gradient with sharp-edged blocks, roughly what a desktop looks like.
      const bool block = ((x + shift) / 16 + y / 16) % 5 == 0;
      // Every fifth 16-pixel tile along a row is bright at 235. The rest runs from 16 to 215, so
      // no value wraps in the byte.
      frame->planes[0][y * frame->strides[0] + x] = static_cast<uint8_t>(block ? 235 : 16 + (x + y + shift) % 200);
    }
  }
  // The two chroma planes get separate ranges, 104 to 135 and 144 to 175, and half the luma's
  // width and height.
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) frame->planes[p][y * frame->strides[p] + x] = static_cast<uint8_t>(64 + p * 40 + x % 32);
    }
  }
  return frame;
}

// Compares luma only. `decoded` must be packed at exactly the picture's width, as
// Decoder::decode() returns it, while the original is read through its stride. Identical pictures
// return 99, since a zero error would otherwise divide by zero.
double psnr(const VideoFrame& original, const std::vector<uint8_t>& decoded) {
  double sum = 0;
  for (int y = 0; y < original.height; ++y) {
    for (int x = 0; x < original.width; ++x) {
      const double d = double(original.planes[0][y * original.strides[0] + x]) - decoded[y * original.width + x];
      sum += d * d;
    }
  }
  const double mse = sum / (double(original.width) * original.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Holds an encoder together with copies of the frames it has delivered.
struct Encoded {
  std::shared_ptr<VideoEncoder> encoder;
  std::vector<EncodedFrame> out;
};

// Makes a 30 fps, 4 Mbit/s encoder whose output collects in `out`. On failure it records a test
// failure and returns null. `logs`, when given, is kept by pointer and must outlive the encoder.
std::unique_ptr<Encoded> open(int width, int height, std::vector<std::string>* logs = nullptr) {
  H264Options options;
  if (logs) options.log = [logs](int, const std::string& line) { logs->push_back(line); };
  EncoderResult result = makeH264Encoder({width, height, 30, 4'000'000}, options);
  if (!std::holds_alternative<std::shared_ptr<VideoEncoder>>(result)) {
    ADD_FAILURE() << std::get<HostError>(result).description();
    return nullptr;
  }
  auto e = std::make_unique<Encoded>();
  e->encoder = std::get<std::shared_ptr<VideoEncoder>>(result);
  // The callback holds the address of the Encoded object. It lives on the heap so that returning
  // it moves only the pointer and the address stays valid.
  e->encoder->onFrame = [raw = e.get()](const EncodedFrame& f) { raw->out.push_back(f); };
  return e;
}

TEST(H264Encoder, RoundTripKeepsThePictureAndStartsWithAHighProfileIdr) {
  std::vector<std::string> logs;
  auto e = open(320, 240, &logs);
  ASSERT_TRUE(e);
  // Comparing the whole list also checks that opening logs exactly one line.
  EXPECT_EQ(logs, std::vector<std::string>{"encoder ready 320x240 @30fps 4000kbps"});
  Decoder decoder;
  for (int i = 0; i < 4; ++i) {
    VideoFramePtr frame = patternFrame(320, 240, i * 3);
    // Timestamps start at one second and advance by a thirtieth of a second, and must come back
    // unchanged.
    e->encoder->encode(frame, 1'000'000'000LL + i * 33'333'333LL);
    ASSERT_EQ(e->out.size(), std::size_t(i + 1)) << "one access unit per frame, at once";
    const EncodedFrame& f = e->out.back();
    EXPECT_EQ(f.ptsNanos, 1'000'000'000LL + i * 33'333'333LL);
    const std::vector<int> types = nalTypes(f.avccData);
    ASSERT_FALSE(types.empty());
    // nalTypes() reports a unit with bad lengths as -1, so finding none proves that the lengths
    // add up.
    EXPECT_EQ(std::count(types.begin(), types.end(), -1), 0) << "4-byte big-endian lengths cover the unit";
    EXPECT_EQ(std::count(types.begin(), types.end(), 7) + std::count(types.begin(), types.end(), 8), 0)
        << "SPS and PPS travel apart";
    if (i == 0) {
      EXPECT_TRUE(f.isKeyframe);
      EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "IDR slice";
      ASSERT_TRUE(f.parameterSets);
      ASSERT_GE(f.parameterSets->sps.size(), 4u);
      EXPECT_EQ(f.parameterSets->sps[0] & 0x1f, 7);
      EXPECT_EQ(f.parameterSets->sps[1], 100) << "High profile";
      EXPECT_EQ(f.parameterSets->pps[0] & 0x1f, 8);
    } else {
      EXPECT_FALSE(f.isKeyframe);
      EXPECT_FALSE(f.parameterSets);
      EXPECT_EQ(std::find(types.begin(), types.end(), 5), types.end());
    }
    // Every frame goes through the same decoder, since the frames after the first are not key
    // frames and depend on earlier pictures.
    const std::vector<uint8_t> luma = decoder.decode(f, 320, 240);
    ASSERT_EQ(luma.size(), 320u * 240u);
    // 38 dB allows a mean squared luma error of about 10.3.
    EXPECT_GT(psnr(*frame, luma), 38.0) << "frame " << i;
  }
}

TEST(H264Encoder, KeyFramesWhenAskedOnceAndAfterFiveSeconds) {
  auto e = open(160, 120);
  ASSERT_TRUE(e);
  int64_t t = 0;
  // Advances the clock, encodes one frame and returns a copy of the newest output. A reference
  // into `out` could dangle once the vector grows.
  auto next = [&](int64_t step = 33'333'333) {
    t += step;
    e->encoder->encode(patternFrame(160, 120, int(t / 1'000'000) % 64), t);
    return e->out.back();
  };
  EXPECT_TRUE(next().isKeyframe);
  EXPECT_FALSE(next().isKeyframe);
  // Two requests before a single frame must merge: the next frame is a key frame and the one after
  // it is not.
  e->encoder->requestKeyframe();
  e->encoder->requestKeyframe();
  const EncodedFrame forced = next();
  EXPECT_TRUE(forced.isKeyframe) << "the frame right after the request";
  EXPECT_TRUE(forced.parameterSets);
  EXPECT_NE(nalTypes(forced.avccData).back(), 1);
  EXPECT_FALSE(next().isKeyframe) << "two requests give one key frame";
  // A still screen: the next change comes 5 s after the last key frame.
  EXPECT_FALSE(next(4'000'000'000).isKeyframe);
  // The forced key frame was at about 0.10 s. The 4 s step lands at 4.13 s, still under five
  // seconds later; this one lands at 5.13 s, just over.
  EXPECT_TRUE(next(1'000'000'000).isKeyframe);
}

TEST(H264Encoder, InvalidateEndsEncodingAndIsIdempotent) {
  auto e = open(160, 120);
  ASSERT_TRUE(e);
  e->encoder->encode(patternFrame(160, 120, 0), 1);
  e->encoder->invalidate();
  e->encoder->invalidate();
  // Counted after invalidate(), so the check below concerns only the later encode() call.
  const std::size_t n = e->out.size();
  e->encoder->encode(patternFrame(160, 120, 1), 2);
  EXPECT_EQ(e->out.size(), n);
  // A frame of another size is never fed to the codec.
  auto other = open(160, 120);
  // The encoder was opened for 160x120, so a 320x240 frame must produce no output.
  other->encoder->encode(patternFrame(320, 240, 0), 1);
  EXPECT_TRUE(other->out.empty());
}

TEST(H264Encoder, DataRateLimitAndBadSettings) {
  // The limit is one and a half times the bytes of one second: 4,000,000 bits are 500,000 bytes,
  // which gives 750,000.
  EXPECT_EQ(dataRateLimitBytes(9'331'200), 1'749'600);
  EXPECT_EQ(dataRateLimitBytes(4'000'000), 750'000);
  // A width of zero must come back as the error alternative of the result, with the encoder kind.
  EncoderResult bad = makeH264Encoder({0, 120, 30, 4'000'000}, {});
  ASSERT_TRUE(std::holds_alternative<HostError>(bad));
  EXPECT_EQ(std::get<HostError>(bad).kind(), HostError::Kind::encoder);
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  // The second unit follows a three-byte start code and the others four-byte ones. The zeros
  // inside the last unit must stay, since no 1 follows them, while the two zeros at the very end
  // are dropped.
  const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 0, 0, 3, 4, 0, 0};
  auto units = splitAnnexB(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(units[0].first, units[0].first + units[0].second), (std::vector<uint8_t>{0x67, 1, 2}));
  EXPECT_EQ(std::vector<uint8_t>(units[1].first, units[1].first + units[1].second), (std::vector<uint8_t>{0x68, 3}));
  EXPECT_EQ(std::vector<uint8_t>(units[2].first, units[2].first + units[2].second),
            (std::vector<uint8_t>{0x65, 0, 0, 3, 4}));
  // The first three bytes are all zero and hold no complete start code, so there is no unit.
  EXPECT_TRUE(splitAnnexB(stream.data(), 3).empty());
}

}  // namespace
}  // namespace veltrune
