// The host's picture conversion for the encoder (BGR0 to YUV 4:2:0 at the same size): ours against
// libswscale, which the host used before, on one screen-sized picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Platform/Capture/PixelConvert.h"
#include "Platform/Capture/VideoFrame.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

std::vector<uint8_t> screen(int w, int h) {
  // Text-like content: mostly flat rows with short runs of other colours.
  std::vector<uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 random(7);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    const bool ink = random() % 8 == 0;
    for (int c = 0; c < 3; ++c) pixels[i + c] = ink ? static_cast<uint8_t>(random()) : 0xf0;
  }
  return pixels;
}

using Convert = void (*)(const uint8_t*, std::size_t, veltrune::VideoFrame&);

void runConversion(benchmark::State& state, Convert convert) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto pixels = screen(w, h);
  veltrune::VideoFrame frame;
  frame.allocate(w, h);
  for (auto _ : state) {
    convert(pixels.data(), static_cast<std::size_t>(w) * 4, frame);
    benchmark::DoNotOptimize(frame.planes[0][0]);
  }
  state.SetItemsProcessed(state.iterations() * w * h);
}

void BM_Ours(benchmark::State& state) { runConversion(state, veltrune::convertBgr0ToYuv420); }
void BM_Plain(benchmark::State& state) { runConversion(state, veltrune::convertBgr0ToYuv420Plain); }

void BM_Swscale(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto pixels = screen(w, h);
  veltrune::VideoFrame frame;
  frame.allocate(w, h);
  SwsContext* sws =
      sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* src[1] = {pixels.data()};
  const int strides[1] = {w * 4};
  for (auto _ : state) {
    sws_scale(sws, src, strides, 0, h, frame.planes, frame.strides);
    benchmark::DoNotOptimize(frame.planes[0][0]);
  }
  sws_freeContext(sws);
  state.SetItemsProcessed(state.iterations() * w * h);
}

BENCHMARK(BM_Ours)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain)->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Swscale)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
