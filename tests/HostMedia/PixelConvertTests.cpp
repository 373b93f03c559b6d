// The screen-to-encoder conversion: the vector path gives the plain path's bytes at every width
// and whatever the unused byte holds, and both keep to BT.601 limited range with 2 × 2 chroma.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Platform/Capture/PixelConvert.h"
#include "Platform/Capture/VideoFrame.h"

namespace veltrune {
namespace {

// Random pictures and flat colours go through convertBgr0ToYuv420, and the resulting planes are
// compared with those of convertBgr0ToYuv420Plain, with floating-point formulas or with fixed
// codes. randomPicture builds its input from a seed, so a failing size repeats with the same
// bytes. planeBytes leaves out the row padding of a VideoFrame, so two frames compare as plain
// vectors. A frame is allocated at its size before it is converted into.
struct Picture {
  int width, height;
  std::vector<uint8_t> bgr0;  // rows of width * 4 bytes, then a few bytes of padding
  std::size_t stride;
};

// The padding keeps the stride apart from width * 4, so a converter that stepped by the width
// would read the wrong pixels from the second row on: width 2 has a stride of 20, not 8. The
// unused fourth byte and the padding are random too.
Picture randomPicture(int width, int height, unsigned seed, std::size_t padding = 12) {
  Picture p{width, height, {}, static_cast<std::size_t>(width) * 4 + padding};
  p.bgr0.resize(p.stride * height);
  std::mt19937 random(seed);
  for (auto& byte : p.bgr0) byte = static_cast<uint8_t>(random());
  return p;
}

std::vector<uint8_t> planeBytes(const VideoFrame& f, int plane) {
  const int w = plane == 0 ? f.width : f.width / 2;
  const int h = plane == 0 ? f.height : f.height / 2;
  std::vector<uint8_t> out;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = f.planes[plane] + static_cast<std::size_t>(f.strides[plane]) * y;
    out.insert(out.end(), row, row + w);
  }
  return out;
}

TEST(PixelConvert, VectorPathGivesThePlainBytesAtEveryWidth) {
  // Sizes stay even because chroma is halved both ways. The widths fall just below, on and just
  // above multiples of 16, such as 14, 16 and 18, so leftover pixels at the end of a row are
  // covered.
  const int widths[] = {2, 4, 14, 16, 18, 30, 32, 34, 48, 62, 130, 1922};
  const int heights[] = {2, 4, 6};
  unsigned seed = 1;
  for (int w : widths) {
    for (int h : heights) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
      const Picture p = randomPicture(w, h, seed++);
      VideoFrame vector, plain;
      vector.allocate(w, h);
      plain.allocate(w, h);
      convertBgr0ToYuv420(p.bgr0.data(), p.stride, vector);
      convertBgr0ToYuv420Plain(p.bgr0.data(), p.stride, plain);
      for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(planeBytes(vector, plane), planeBytes(plain, plane)) << plane;
    }
  }
}

double lumaOf(double r, double g, double b) { return 16 + 0.256788 * r + 0.504129 * g + 0.097906 * b; }
double cbOf(double r, double g, double b) { return 128 - 0.148223 * r - 0.290993 * g + 0.439216 * b; }
double crOf(double r, double g, double b) { return 128 + 0.439216 * r - 0.367788 * g - 0.071427 * b; }

TEST(PixelConvert, KeepsToBt601LimitedRangeWithTheMeanOfEachBlock) {
  const Picture p = randomPicture(66, 10, 99);
  VideoFrame f;
  f.allocate(p.width, p.height);
  convertBgr0ToYuv420(p.bgr0.data(), p.stride, f);
  auto px = [&](int x, int y, int c) { return static_cast<double>(p.bgr0[p.stride * y + 4 * x + c]); };
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const double expected = lumaOf(px(x, y, 2), px(x, y, 1), px(x, y, 0));
      // Rounding to the nearest code costs up to 0.5; the last 0.01 leaves room for rounded
      // coefficients.
      ASSERT_LE(std::abs(f.planes[0][f.strides[0] * y + x] - expected), 0.51) << x << "," << y;
    }
  }
  for (int y = 0; y < p.height / 2; ++y) {
    for (int x = 0; x < p.width / 2; ++x) {
      double mean[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c) {
        // The mean keeps its fraction: 10, 11, 11 and 11 give 10.75. Rounding it before the
        // weights are applied could push a result past the 0.51 limit.
        mean[c] = (px(2 * x, 2 * y, c) + px(2 * x + 1, 2 * y, c) + px(2 * x, 2 * y + 1, c) +
                   px(2 * x + 1, 2 * y + 1, c)) / 4;
      }
      ASSERT_LE(std::abs(f.planes[1][f.strides[1] * y + x] - cbOf(mean[2], mean[1], mean[0])), 0.51);
      ASSERT_LE(std::abs(f.planes[2][f.strides[2] * y + x] - crOf(mean[2], mean[1], mean[0])), 0.51);
    }
  }
}

TEST(PixelConvert, PlainColoursLandOnTheirCodes) {
  struct Case {
    uint8_t b, g, r;
    int y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
      {0, 0, 255, 82, 90, 240},      {0, 255, 0, 145, 54, 34},       {255, 0, 0, 41, 240, 110},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bgr0;
    for (int i = 0; i < 32 * 2; ++i) bgr0.insert(bgr0.end(), {c.b, c.g, c.r, 0xff});
    VideoFrame f;
    f.allocate(32, 2);
    convertBgr0ToYuv420(bgr0.data(), 32 * 4, f);
    for (int x : {0, 17, 31}) {
      // Red comes to 16 + 0.256788 × 255 = 81.5 by the formula and stands as 82 in the table, so a
      // difference of one code is allowed.
      EXPECT_NEAR(f.planes[0][x], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_NEAR(f.planes[1][x / 2], c.u, 1);
      EXPECT_NEAR(f.planes[2][x / 2], c.v, 1);
    }
  }
}

}  // namespace
}  // namespace veltrune
