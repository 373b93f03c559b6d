// The host's capture and encode path on a live X display: every changed picture is read,
// converted, encoded and handed out as an access unit on the capture thread, as the host does.
// Reports the time from the start of the screen read to the finished access unit (median, p95),
// the sustained frame rate and the CPU the path used.
//
//   bench_rd_host --display :N [--seconds 10] [--fps 30] [--preset superfast] [--threads 1]
//   bench_rd_host --display :N --scene     draws a changing scene until killed
//   --psnr decodes every access unit and reports the luma PSNR against the captured picture
//   (a quality figure for comparing settings; the decoding slows the path, so timings of such a
//   run do not count)
//   --progress FILE appends "frame=N" (access units since the start) to FILE ten times a second,
//   as ffmpeg's -progress does, so run.sh counts both sides' frames over the same window
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Capture/X11ScreenCapturer.h"
#include "Platform/Encoder/VideoEncoder.h"
#include "tests/HostMedia/H264Decoder.h"

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A busy desktop: the whole screen scrolls by 6 pixels at 60 ticks a second while new lines of
// text and coloured blocks appear, so every captured picture differs everywhere.
int runScene(const std::string& display) {
  xcb_connection_t* conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  const xcb_window_t window = xcb_generate_id(conn);
  const uint32_t attrs[] = {0xf0f0f0, 1};
  xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, uint16_t(w), uint16_t(h), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, attrs);
  xcb_map_window(conn, window);
  const xcb_font_t font = xcb_generate_id(conn);
  xcb_open_font(conn, font, 5, "fixed");
  const xcb_gcontext_t gc = xcb_generate_id(conn);
  const uint32_t gcValues[] = {0x202020, 0xf0f0f0, font};
  xcb_create_gc(conn, gc, window, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, gcValues);
  std::mt19937 random(7);
  const char* words[] = {"remote desktop ", "frame ", "tunnel ", "member ", "overlay ", "H.264 ", "latency "};
  constexpr int step = 6;
  for (uint64_t tick = 0;; ++tick) {
    xcb_copy_area(conn, window, window, gc, 0, step, 0, 0, uint16_t(w), uint16_t(h - step));
    const uint32_t background = 0xf0f0f0;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &background);
    xcb_rectangle_t stripe{0, int16_t(h - step), uint16_t(w), uint16_t(step)};
    xcb_poly_fill_rectangle(conn, window, gc, 1, &stripe);
    for (int i = 0; i < 6; ++i) {
      const uint32_t colour = random() & 0xffffff;
      xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &colour);
      xcb_rectangle_t r{int16_t(random() % w), int16_t(random() % h), uint16_t(20 + random() % 160), uint16_t(10 + random() % 60)};
      xcb_poly_fill_rectangle(conn, window, gc, 1, &r);
    }
    const uint32_t ink = 0x202020;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &ink);
    std::string line = std::to_string(tick) + " ";
    while (line.size() < 200) line += words[random() % 7];
    for (int x = 0; x < w; x += 1200) {
      xcb_image_text_8(conn, uint8_t(line.size() > 255 ? 255 : line.size()), window, gc, int16_t(x + 4), int16_t(h - 2),
                       line.c_str());
    }
    xcb_flush(conn);
    if (xcb_connection_has_error(conn)) return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(16'667));
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  int seconds = 10, fps = 30, threads = 1;
  double bpp = 0.15;
  std::string preset = "superfast";
  std::string params;
  std::string progressPath;
  bool scene = false;
  bool psnr = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--display") display = next();
    else if (arg == "--seconds") seconds = std::atoi(next().c_str());
    else if (arg == "--fps") fps = std::atoi(next().c_str());
    else if (arg == "--threads") threads = std::atoi(next().c_str());
    else if (arg == "--preset") preset = next();
    else if (arg == "--x264-params") params = next();
    else if (arg == "--bpp") bpp = std::atof(next().c_str());
    else if (arg == "--scene") scene = true;
    else if (arg == "--psnr") psnr = true;
    else if (arg == "--progress") progressPath = next();
    else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (display.empty()) {
    std::fprintf(stderr, "--display is required\n");
    return 2;
  }
  if (scene) return runScene(display);

  veltrune::X11CaptureOptions captureOptions;
  captureOptions.display = display;
  auto capturer = veltrune::makeX11ScreenCapturer(captureOptions);

  std::mutex mutex;  // guards encoder and latencies
  std::shared_ptr<veltrune::VideoEncoder> encoder;
  std::vector<double> latencies;
  std::vector<double> psnrs;
  veltrune::VideoFramePtr current;  // the picture being encoded, for --psnr
  veltrune::test::Decoder decoder;
  std::vector<double> captureParts;  // read and conversion: screen read start to frame handed on
  std::atomic<bool> measuring{false};
  std::atomic<long> produced{0};  // access units since the start, for --progress
  int64_t bytes = 0;
  int keyframes = 0;
  std::string failure;
  capturer->onFrame = [&](veltrune::VideoFramePtr frame, int64_t pts) {
    std::lock_guard lock(mutex);
    if (measuring) captureParts.push_back((nowNanos() - pts) / 1e6);
    if (!encoder) {
      const int64_t rate = std::clamp<int64_t>(
          static_cast<int64_t>(static_cast<double>(int64_t(frame->width) * frame->height * fps) * bpp), 4'000'000, 40'000'000);
      veltrune::H264Options options;
      options.preset = preset;
      options.threads = threads;
      options.x264Params = params;
      auto result = veltrune::makeH264Encoder({frame->width, frame->height, fps, rate}, options);
      if (auto* error = std::get_if<veltrune::HostError>(&result)) {
        failure = error->description();
        return;
      }
      encoder = std::get<std::shared_ptr<veltrune::VideoEncoder>>(result);
      encoder->onFrame = [&](const veltrune::EncodedFrame& out) {
        static std::optional<veltrune::ParameterSets> sets;
        if (out.parameterSets) sets = out.parameterSets;
        produced += 1;
        if (!measuring) return;
        latencies.push_back((nowNanos() - out.ptsNanos) / 1e6);
        bytes += static_cast<int64_t>(out.avccData.size());
        keyframes += out.isKeyframe ? 1 : 0;
        if (!psnr || !current) return;
        veltrune::EncodedFrame withSets = out;
        withSets.parameterSets = sets;
        const std::vector<uint8_t> luma = decoder.decode(withSets, current->width, current->height);
        if (luma.empty()) return;
        double sum = 0;
        for (int y = 0; y < current->height; ++y) {
          for (int x = 0; x < current->width; ++x) {
            const double d = double(current->planes[0][y * current->strides[0] + x]) - luma[std::size_t(y) * current->width + x];
            sum += d * d;
          }
        }
        const double mse = sum / (double(current->width) * current->height);
        psnrs.push_back(mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse));
      };
    }
    current = frame;
    encoder->encode(frame, pts);
  };
  std::atomic<bool> finished{false};
  std::thread progress;
  if (!progressPath.empty()) {
    progress = std::thread([&] {
      FILE* out = std::fopen(progressPath.c_str(), "a");
      if (out == nullptr) return;
      while (!finished) {
        std::fprintf(out, "frame=%ld\n", produced.load());
        std::fflush(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::fclose(out);
    });
  }
  struct Join {
    std::atomic<bool>& finished;
    std::thread& thread;
    ~Join() {
      finished = true;
      if (thread.joinable()) thread.join();
    }
  } joinProgress{finished, progress};
  if (auto error = capturer->start(fps, 0)) {
    std::fprintf(stderr, "capture failed: %s\n", error->description().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: encoder creation, first key frame
  const double cpuBefore = cpuSeconds();
  const int64_t start = nowNanos();
  {
    // The decoder of --psnr starts at a key frame.
    std::lock_guard lock(mutex);
    if (psnr && encoder) encoder->requestKeyframe();
  }
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  const double elapsed = (nowNanos() - start) / 1e9;
  const double cpu = cpuSeconds() - cpuBefore;
  capturer->stop();
  std::lock_guard lock(mutex);
  if (!failure.empty()) {
    std::fprintf(stderr, "encoder failed: %s\n", failure.c_str());
    return 1;
  }
  std::printf("host %dx%d preset=%s threads=%d: %zu frames in %.1f s = %.1f fps, latency median %.1f ms p95 %.1f ms "
              "max %.1f ms (read and convert: median %.1f ms), cpu %.0f%% of one core, %.1f Mbit/s, %d key frames\n",
              capturer->captureWidth(), capturer->captureHeight(), preset.c_str(), threads, latencies.size(), elapsed,
              latencies.size() / elapsed, percentile(latencies, 0.5), percentile(latencies, 0.95),
              percentile(latencies, 1.0), percentile(captureParts, 0.5), 100 * cpu / elapsed, bytes * 8 / elapsed / 1e6, keyframes);
  if (psnr) std::printf("  luma PSNR median %.2f dB, p5 %.2f dB\n", percentile(psnrs, 0.5), percentile(psnrs, 0.05));
  return 0;
}
