// What the viewer's window costs to put a 1920x1080 stream's picture on the screen 30 times a
// second, the way RemoteScreenView paints it (background, then the picture in the letterbox),
// through Qt's xcb backing store. As in the viewer, the picture comes converted to the size the
// window shows (on the decoding thread, not measured here), so it is drawn pixel for pixel. Run
// it with and without QT_XCB_NO_MITSHM to see what X shared memory saves (driven by
// viewer_paint.sh, which alternates the two).
//
// Prints one line: frames painted, this process's CPU and the X server's CPU (from
// /proc/PID/schedstat of --xserver) over the window, as shares of one core.
//
// Usage: bench_rd_viewer_paint --xserver PID [--seconds N] [--window WxH] [--fps N]

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "App/RemoteDesktop/RemoteScreenView.h"
#include "App/RemoteDesktop/VideoDecoder.h"

namespace {

const QColor kBackground = QColor::fromRgbF(0.08f, 0.08f, 0.08f, 1.0f);
const QSizeF kStream(1920, 1080);

// Two pictures with a different pattern, so that every frame changes every pixel as a moving
// scene can.
QImage picture(int seed, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) line[x] = qRgb((x + seed * 40) & 255, (y + seed * 80) & 255, (x ^ y) & 255);
  }
  return image;
}

class Screen : public QWidget {
 public:
  // `shown`: the picture's size as the renderer hands it for this window.
  explicit Screen(QSize shown) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    pictures_[0] = picture(0, shown);
    pictures_[1] = picture(1, shown);
  }
  long painted = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    // As RemoteScreenView::paintEvent.
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);
    const QImage& image = pictures_[painted & 1];
    veltrune::rd::RemoteScreenView::drawPicture(
        painter, veltrune::rd::RemoteScreenView::videoRect(QSizeF(size()), kStream), image, devicePixelRatioF());
    ++painted;
  }

 private:
  QImage pictures_[2];
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double schedSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  int seconds = 10;
  int width = 1920;
  int height = 1080;
  int fps = 30;
  long xserver = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    else if (a == "--fps") fps = std::atoi(argv[i + 1]);
    else if (a == "--xserver") xserver = std::atol(argv[i + 1]);
    else if (a == "--window" && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2) continue;
    else {
      std::fprintf(stderr, "usage: %s --xserver PID [--seconds N] [--window WxH] [--fps N]\n", argv[0]);
      return 2;
    }
  }
  if (xserver <= 0 || seconds <= 0 || fps <= 0 || width <= 0 || height <= 0) {
    std::fprintf(stderr, "usage: %s --xserver PID [--seconds N] [--window WxH] [--fps N]\n", argv[0]);
    return 2;
  }

  const veltrune::rd::SpsSize shown = veltrune::rd::convertedSize(
      {1920, 1080}, {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)}, ~std::uint64_t{0});
  Screen screen(QSize(static_cast<int>(shown.width), static_cast<int>(shown.height)));
  screen.setWindowTitle(QStringLiteral("viewer paint"));
  screen.resize(width, height);
  screen.show();
  QTimer frames;
  frames.setTimerType(Qt::PreciseTimer);
  frames.setInterval(1000 / fps);
  QObject::connect(&frames, &QTimer::timeout, &screen, qOverload<>(&QWidget::update));
  frames.start();

  // One second to settle (the window mapped, the backing store made), then the window.
  double cpu0 = 0, x0 = 0;
  long painted0 = 0;
  QElapsedTimer clock;
  QTimer::singleShot(1000, [&] {
    cpu0 = processCpuSeconds();
    x0 = schedSeconds(xserver);
    painted0 = screen.painted;
    clock.start();
    QTimer::singleShot(seconds * 1000, [&] {
      const double wall = double(clock.nsecsElapsed()) / 1e9;
      const double cpu = processCpuSeconds() - cpu0;
      const double x = schedSeconds(xserver) - x0;
      const char* shm = qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM") ? "no MIT-SHM" : "MIT-SHM   ";
      std::printf("%s window %dx%d: %.1f frames/s, program %.1f %% of a core, X server %.1f %%, together %.1f %%\n", shm,
                  width, height, double(screen.painted - painted0) / wall, cpu / wall * 100, x / wall * 100,
                  (cpu + x) / wall * 100);
      std::fflush(stdout);
      application.quit();
    });
  });
  return application.exec();
}
