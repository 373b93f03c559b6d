#include "Platform/Capture/PixelConvert.h"

#include "Platform/Capture/VideoFrame.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltrune {

namespace {

// BT.601 limited range from full-range R'G'B', in 15-bit fixed point:
//   Y  =  16 + 0.256788 R + 0.504129 G + 0.097906 B
//   Cb = 128 - 0.148223 R - 0.290993 G + 0.439216 B
//   Cr = 128 + 0.439216 R - 0.367788 G - 0.071427 B
// The chroma weights sum to zero, so grey stays exactly at 128. Chroma is computed from the sum of
// four pixels, hence two more bits of shift. No result can leave 16..235 (luma) or 16..240
// (chroma), so nothing needs clamping.
constexpr int kYR = 8414, kYG = 16519, kYB = 3208;
constexpr int kUR = -4857, kUG = -9535, kUB = 14392;
constexpr int kVR = 14392, kVG = -12052, kVB = -2340;
constexpr int kLumaOffset = (16 << 15) + (1 << 14);
constexpr int kChromaOffset = (128 << 17) + (1 << 16);

static_assert(kUR + kUG + kUB == 0 && kVR + kVG + kVB == 0);

inline uint8_t lumaOf(const uint8_t* p) {
  return static_cast<uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kLumaOffset) >> 15);
}

struct Rows {
  const uint8_t* top;
  const uint8_t* bottom;
  uint8_t* yTop;
  uint8_t* yBottom;
  uint8_t* u;
  uint8_t* v;
};

// Columns [from, to) of one pair of rows; `from` and `to` are even.
void plainColumns(const Rows& r, int from, int to) {
  for (int x = from; x < to; x += 2) {
    const uint8_t* a = r.top + 4 * x;
    const uint8_t* b = r.bottom + 4 * x;
    r.yTop[x] = lumaOf(a);
    r.yTop[x + 1] = lumaOf(a + 4);
    r.yBottom[x] = lumaOf(b);
    r.yBottom[x + 1] = lumaOf(b + 4);
    const int sb = a[0] + a[4] + b[0] + b[4];
    const int sg = a[1] + a[5] + b[1] + b[5];
    const int sr = a[2] + a[6] + b[2] + b[6];
    r.u[x / 2] = static_cast<uint8_t>((kUB * sb + kUG * sg + kUR * sr + kChromaOffset) >> 17);
    r.v[x / 2] = static_cast<uint8_t>((kVB * sb + kVG * sg + kVR * sr + kChromaOffset) >> 17);
  }
}

#if defined(__SSE2__)

// [a0 a1 a2 a3], [b0 b1 b2 b3] → [a0+a1, a2+a3, b0+b1, b2+b3]
inline __m128i pairSums(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a);
  const __m128 fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

struct Weights {
  // Per pixel (B, G, R, unused) as 16-bit lanes, two pixels a register.
  __m128i y = _mm_set_epi16(0, kYR, kYG, kYB, 0, kYR, kYG, kYB);
  __m128i u = _mm_set_epi16(0, kUR, kUG, kUB, 0, kUR, kUG, kUB);
  __m128i v = _mm_set_epi16(0, kVR, kVG, kVB, 0, kVR, kVG, kVB);
  __m128i lumaOffset = _mm_set1_epi32(kLumaOffset);
  __m128i chromaOffset = _mm_set1_epi32(kChromaOffset);
  __m128i zero = _mm_setzero_si128();
};

inline __m128i lumaBytes(const __m128i (&sums)[4], const Weights& w) {
  __m128i out[4];
  for (int k = 0; k < 4; ++k) out[k] = _mm_srai_epi32(_mm_add_epi32(sums[k], w.lumaOffset), 15);
  return _mm_packus_epi16(_mm_packs_epi32(out[0], out[1]), _mm_packs_epi32(out[2], out[3]));
}

inline __m128i chromaBytes(const __m128i (&products)[4], const Weights& w) {
  const __m128i low = _mm_srai_epi32(_mm_add_epi32(pairSums(products[0], products[1]), w.chromaOffset), 17);
  const __m128i high = _mm_srai_epi32(_mm_add_epi32(pairSums(products[2], products[3]), w.chromaOffset), 17);
  const __m128i words = _mm_packs_epi32(low, high);
  return _mm_packus_epi16(words, words);
}

// Sixteen pixels of two rows into their 32 luma bytes and eight Cb and eight Cr bytes; each pixel
// is read once.
inline void convert16(const Rows& r, int x, const Weights& w) {
  __m128i yTop[4], yBottom[4], u[4], v[4];
  for (int k = 0; k < 4; ++k) {
    const __m128i a = load(r.top + 4 * x + 16 * k);
    const __m128i b = load(r.bottom + 4 * x + 16 * k);
    const __m128i aLo = _mm_unpacklo_epi8(a, w.zero), aHi = _mm_unpackhi_epi8(a, w.zero);
    const __m128i bLo = _mm_unpacklo_epi8(b, w.zero), bHi = _mm_unpackhi_epi8(b, w.zero);
    yTop[k] = pairSums(_mm_madd_epi16(aLo, w.y), _mm_madd_epi16(aHi, w.y));
    yBottom[k] = pairSums(_mm_madd_epi16(bLo, w.y), _mm_madd_epi16(bHi, w.y));
    // Column sums of pixels 0, 1 and 2, 3, then the two columns of each 2 × 2 block together.
    const __m128i lo = _mm_add_epi16(aLo, bLo), hi = _mm_add_epi16(aHi, bHi);
    const __m128i blocks = _mm_unpacklo_epi64(_mm_add_epi16(lo, _mm_srli_si128(lo, 8)),
                                              _mm_add_epi16(hi, _mm_srli_si128(hi, 8)));
    u[k] = _mm_madd_epi16(blocks, w.u);
    v[k] = _mm_madd_epi16(blocks, w.v);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r.yTop + x), lumaBytes(yTop, w));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r.yBottom + x), lumaBytes(yBottom, w));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(r.u + x / 2), chromaBytes(u, w));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(r.v + x / 2), chromaBytes(v, w));
}

#endif

Rows rowsAt(const uint8_t* pixels, std::size_t stride, VideoFrame& f, int y) {
  return {pixels + stride * y,
          pixels + stride * (y + 1),
          f.planes[0] + static_cast<std::size_t>(f.strides[0]) * y,
          f.planes[0] + static_cast<std::size_t>(f.strides[0]) * (y + 1),
          f.planes[1] + static_cast<std::size_t>(f.strides[1]) * (y / 2),
          f.planes[2] + static_cast<std::size_t>(f.strides[2]) * (y / 2)};
}

}  // namespace

void convertBgr0ToYuv420Plain(const uint8_t* pixels, std::size_t stride, VideoFrame& frame) {
  for (int y = 0; y + 1 < frame.height; y += 2) plainColumns(rowsAt(pixels, stride, frame, y), 0, frame.width);
}

void convertBgr0ToYuv420(const uint8_t* pixels, std::size_t stride, VideoFrame& frame) {
#if defined(__SSE2__)
  const Weights w;
  const int vectorWidth = frame.width / 16 * 16;
  for (int y = 0; y + 1 < frame.height; y += 2) {
    const Rows r = rowsAt(pixels, stride, frame, y);
    for (int x = 0; x < vectorWidth; x += 16) convert16(r, x, w);
    plainColumns(r, vectorWidth, frame.width);
  }
#else
  convertBgr0ToYuv420Plain(pixels, stride, frame);
#endif
}

}  // namespace veltrune
