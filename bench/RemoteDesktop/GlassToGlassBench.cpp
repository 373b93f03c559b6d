// Glass to glass on one machine: a stamp drawn on the host's private Xvfb screen until the viewer
// has decoded a picture that shows it. The stamp is a strip of 16 black or white squares along the
// top edge holding a 16-bit counter; each sample draws the next counter and waits for the
// viewer's renderer to hand out a picture whose strip reads it. Our host (X11 capture, libx264)
// and our viewer session (libavcodec) talk over loopback as they would across the network.
//
// Usage: bench_rd_glass [--size 1920x1080] [--samples 120] [--gap-ms 40] [--bound WxH]
// --bound: the display bound a viewer window of that size in device pixels gives the renderer, so
// pictures are converted down to it as in that window (the stamp is read where it lands);
// without it they come at the screen's size.
// Prints the median, p95 and worst latency in milliseconds, and how it splits at the capture (the
// host stamps each frame with the monotonic clock when it reads the screen, the clock this
// process reads too): drawn until captured, captured until decoded.

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "App/RemoteDesktop/ViewerSession.h"
#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"

namespace {

using namespace veltrune::rd;
using Clock = std::chrono::steady_clock;

constexpr int kBits = 16;
constexpr int kSquare = 32;

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// `scale`: the picture's width over the screen's.
std::optional<int> readStamp(const QImage& image, double scale) {
  const auto at = [scale](int screen) { return static_cast<int>(screen * scale); };
  if (image.width() <= at(kBits * kSquare) || image.height() <= at(kSquare)) return std::nullopt;
  int value = 0;
  for (int i = 0; i < kBits; ++i) {
    const int luma = qGray(image.pixel(at(i * kSquare + kSquare / 2), at(kSquare / 2)));
    value |= (luma > 128 ? 1 : 0) << i;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string size = "1920x1080";
  QSize bound;
  int samples = 120;
  int gapMs = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--size") size = argv[i + 1];
    else if (flag == "--samples") samples = std::atoi(argv[i + 1]);
    else if (flag == "--gap-ms") gapMs = std::atoi(argv[i + 1]);
    else if (int w = 0, h = 0; flag == "--bound" && std::sscanf(argv[i + 1], "%dx%d", &w, &h) == 2) bound = QSize(w, h);
  }
  int screenWidth = 0;
  std::sscanf(size.c_str(), "%d", &screenWidth);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  veltrune::test::Xvfb xvfb(size + "x24");
  if (xvfb.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  veltrune::test::XDrawing x(xvfb.name());
  x.window(0, 0, 4000, 4000, 0x303030);  // a still background
  std::vector<xcb_window_t> squares;
  for (int i = 0; i < kBits; ++i) squares.push_back(x.window(i * kSquare, 0, kSquare, kSquare, 0x000000));

  setRemoteLogSink([](RemoteLogLevel level, const std::string& line) {
    if (level >= RemoteLogLevel::warning) std::fprintf(stderr, "%s\n", line.c_str());
  });

  HostSettings settings;
  settings.port = 0;
  settings.pin = "135790";
  settings.bindAddress = "127.0.0.1";
  std::optional<std::uint16_t> port;
  HostServer host(settings);
  host.onStatusChange = [&](const HostStatus& s) {
    if (s.kind == HostStatus::Kind::listening) port = s.port;
  };
  host.start();
  if (!pumpUntil([&] { return port.has_value(); }, 5000)) {
    std::fprintf(stderr, "host did not start\n");
    return 1;
  }

  ViewerSession session;
  session.renderer().setDisplayBound(bound);
  session.setDeviceName(QStringLiteral("bench"));
  session.connectTo(QStringLiteral("127.0.0.1"), *port, QStringLiteral("135790"));
  if (!pumpUntil([&] { return !session.renderer().image().isNull(); }, 10000)) {
    std::fprintf(stderr, "no picture: %s\n", session.state().reason.toStdString().c_str());
    return 1;
  }

  int expected = -1;
  std::optional<Clock::time_point> seen;
  std::int64_t seenPts = 0;
  QObject::connect(&session.renderer(), &VideoRenderer::frameReady, [&] {
    const QImage& image = session.renderer().image();
    if (!seen && screenWidth > 0 && readStamp(image, double(image.width()) / screenWidth) == expected) {
      seen = Clock::now();
      seenPts = session.renderer().lastPtsNanos();
    }
  });

  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter(0, 33);  // so samples fall anywhere in the capture period
  std::vector<double> latencies, toCapture, fromCapture;
  int lost = 0;
  for (int n = 1; n <= samples; ++n) {
    expected = n & 0xFFFF;
    seen.reset();
    const auto drawn = Clock::now();
    for (int i = 0; i < kBits; ++i) {
      const uint32_t rgb = ((expected >> i) & 1) ? 0xFFFFFF : 0x000000;
      xcb_change_window_attributes(x.connection(), squares[static_cast<std::size_t>(i)], XCB_CW_BACK_PIXEL, &rgb);
      xcb_clear_area(x.connection(), 0, squares[static_cast<std::size_t>(i)], 0, 0, 0, 0);
    }
    x.sync();
    if (pumpUntil([&] { return seen.has_value(); }, 2000)) {
      latencies.push_back(std::chrono::duration<double, std::milli>(*seen - drawn).count());
      const double drawnNs = static_cast<double>(drawn.time_since_epoch().count());
      const double seenNs = static_cast<double>(seen->time_since_epoch().count());
      toCapture.push_back((static_cast<double>(seenPts) - drawnNs) / 1e6);
      fromCapture.push_back((seenNs - static_cast<double>(seenPts)) / 1e6);
    } else {
      ++lost;
    }
    const int pause = gapMs + jitter(random);
    pumpUntil([] { return false; }, pause);
  }

  const QSize shown = session.renderer().image().size();
  session.disconnect();
  bool stopped = false;
  host.stop([&] { stopped = true; });
  pumpUntil([&] { return stopped; }, 5000);

  if (latencies.empty()) {
    std::fprintf(stderr, "no sample arrived\n");
    return 1;
  }
  const auto at = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  std::printf("glass to glass at %s (pictures of %dx%d): %zu samples, median %.1f ms, p95 %.1f ms, worst %.1f ms, "
              "lost %d\n",
              size.c_str(), shown.width(), shown.height(), latencies.size(), at(latencies, 0.5), at(latencies, 0.95), at(latencies, 1.0), lost);
  std::printf("  drawn to captured: median %.1f ms, p95 %.1f ms; captured to decoded: median %.1f ms, p95 %.1f ms\n",
              at(toCapture, 0.5), at(toCapture, 0.95), at(fromCapture, 0.5), at(fromCapture, 0.95));
  return 0;
}
