// What a hostile host's stream costs the viewer. The renderer feeds a screen view of the viewer
// window's default size (1100x660 above the status bar, Qt's offscreen platform), which paints
// every picture as in the viewer. Reports the viewer process's peak memory, how late a 10 ms timer
// on its main thread fires at worst, and the pictures decoded and shown, while the frames arrive
// at 30 a second:
//   normal   frames of the configured size (320x240), for comparison;
//   hostile  after a 320x240 configuration, frames carrying their own parameter sets for an
//            8192x8192 picture (a real libx264 stream of that size);
//   refs16   an 8192x8192 stream configured as such, with 16 reference frames (24 black frames,
//            about 200 KB): the decoder would keep 17 pictures of 96 MiB;
//   refs1    the same with 1 reference frame, which the viewer takes;
//   configs  50,000 identical configurations (as a host's messages arrive: 1,000 every
//            millisecond), then the frames of the normal case.
// After the last frame the case runs until no picture has been decoded for a second (at most
// 20 s), so a decoder that is behind still shows what it decodes; the rate is the pictures shown
// from the first frame sent to the last picture.
//
// Usage: bench_rd_hostile [--frames N] [--cases a,b,...]
// The streams are made first and saved; each case then runs in a fresh process of its own
// (--case normal|hostile --streams DIR), so its peak resident size is the viewer's alone.

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/RemoteScreenView.h"
#include "App/RemoteDesktop/VideoRenderer.h"
#include "tests/RemoteDesktop/H264TestStream.h"

namespace {

using namespace veltrune::rd;

long peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

void putBytes(std::ofstream& out, const Bytes& bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out.write(reinterpret_cast<const char*>(&n), sizeof n);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes getBytes(std::ifstream& in) {
  std::uint32_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  Bytes bytes(in ? n : 0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

bool save(const test::H264Stream& s, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  putBytes(out, s.sps);
  putBytes(out, s.pps);
  const auto count = static_cast<std::uint32_t>(s.frames.size());
  out.write(reinterpret_cast<const char*>(&count), sizeof count);
  for (const auto& f : s.frames) putBytes(out, f);
  return static_cast<bool>(out);
}

test::H264Stream load(const std::string& path) {
  test::H264Stream s;
  std::ifstream in(path, std::ios::binary);
  s.sps = getBytes(in);
  s.pps = getBytes(in);
  std::uint32_t count = 0;
  in.read(reinterpret_cast<char*>(&count), sizeof count);
  for (std::uint32_t i = 0; in && i < count; ++i) s.frames.push_back(getBytes(in));
  s.ok = in && !s.sps.empty() && !s.pps.empty() && !s.frames.empty();
  return s;
}

int runCase(const std::string& which, const std::string& dir, int frames, int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  setRemoteLogSink([](RemoteLogLevel, const std::string&) {});

  const bool hostile = which == "hostile";
  const bool own = which == "refs16" || which == "refs1";  // configured with the big stream itself
  const test::H264Stream config = own ? load(dir + "/" + which + ".h264s") : load(dir + "/small.h264s");
  const test::H264Stream sent = hostile ? load(dir + "/big.h264s") : config;
  if (!config.ok || !sent.ok) {
    std::fprintf(stderr, "could not read the streams\n");
    return 1;
  }
  const std::uint32_t edge = own ? 8192 : 320;
  const long before = peakRssMiB();

  VideoRenderer renderer;
  const bool taken = renderer.setFormat(config.sps, config.pps, edge, own ? 8192 : 240);
  if (!taken && !own) return 1;

  // The viewer's screen view at the window's default size, painting every picture.
  RemoteScreenView view(renderer);
  view.resize(1100, 660);
  view.show();
  QElapsedTimer run;
  run.start();
  qint64 firstSent = -1;
  qint64 lastPicture = 0;
  int shown = 0;
  QObject::connect(&renderer, &VideoRenderer::frameReady, [&] {
    if (renderer.image().isNull()) return;
    ++shown;
    lastPicture = run.elapsed();
  });

  // The main thread's lateness: a precise 10 ms timer, measured against when it was due.
  QElapsedTimer clock;
  clock.start();
  qint64 due = 10;
  qint64 worstLate = 0;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    worstLate = std::max(worstLate, clock.elapsed() - due);
    due = clock.elapsed() + 10;
  });
  tick.start(10);

  int sentFrames = 0;
  QTimer feed;  // a frame every 33 ms, as a host at 30 fps sends them
  feed.setTimerType(Qt::PreciseTimer);
  QObject::connect(&feed, &QTimer::timeout, [&] {
    const std::size_t i = static_cast<std::size_t>(sentFrames) % sent.frames.size();
    if (firstSent < 0) firstSent = run.elapsed();
    renderer.enqueue(i == 0 && hostile ? test::withParameterSets(sent, 0) : sent.frames[i], sentFrames);
    if (++sentFrames == frames) feed.stop();
  });
  int configsSent = 0;
  QTimer configs;  // the flood: 1,000 configurations a millisecond, then the frames
  QObject::connect(&configs, &QTimer::timeout, [&] {
    for (int i = 0; i < 1000 && configsSent < 50'000; ++i, ++configsSent)
      renderer.setFormat(config.sps, config.pps, 320, 240);
    if (configsSent == 50'000) {
      configs.stop();
      feed.start(33);
    }
  });
  if (which == "configs") {
    configs.start(1);
  } else {
    feed.start(33);
  }
  // Until the frames are sent and no picture has come for a second, within 20 s of the last one.
  // The main thread waits in its event loop between events, as the viewer's does (a thread that
  // polls is the first the scheduler holds back under load).
  qint64 lastSent = -1;
  qint64 lastChange = 0;
  std::uint64_t seenDecoded = 0;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (renderer.framesDecoded() != seenDecoded) {
      seenDecoded = renderer.framesDecoded();
      lastChange = run.elapsed();
    }
    if (sentFrames < frames) return;
    if (lastSent < 0) lastSent = run.elapsed();
    if (run.elapsed() - std::max(lastSent, lastChange) > 1000 || run.elapsed() - lastSent > 20'000) app.quit();
  });
  watch.start(50);
  app.exec();
  const double seconds = std::max<qint64>(lastPicture - firstSent, 1) / 1000.0;

  const std::string what = hostile ? "frames of 8192x8192 after a 320x240 configuration"
                           : own   ? std::string("frames of 8192x8192, ") + (which == "refs16" ? "16" : "1") +
                                       " reference frames, configuration " + (taken ? "taken" : "refused")
                           : which == "configs" ? "frames of 320x240 after 50,000 identical configurations"
                                                : "frames of 320x240";
  std::printf("%-7s %d %s: peak RSS %ld MiB (%ld MiB before the viewer started), main thread at most %lld ms "
              "late, %llu pictures decoded, %d shown (%.1f a second)\n",
              which.c_str(), frames, what.c_str(), peakRssMiB(), before, static_cast<long long>(worstLate),
              static_cast<unsigned long long>(renderer.framesDecoded()), shown, shown / seconds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 30;
  std::string which;
  std::string dir;
  std::string cases = "normal,hostile,refs16,refs1,configs";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--frames") frames = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--case") which = argv[i + 1];
    else if (flag == "--streams") dir = argv[i + 1];
    else if (flag == "--cases") cases = argv[i + 1];
  }
  if (!which.empty()) return runCase(which, dir, frames, argc, argv);

  char dirTemplate[] = "/tmp/rd-hostile-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  dir = dirTemplate;
  {
    const test::H264Stream small = test::makeH264Stream(320, 240, 2, 81, 90, 240);
    const test::H264Stream big = test::makeH264Stream(8192, 8192, 2, 41, 240, 110);
    bool ok = small.ok && big.ok && save(small, dir + "/small.h264s") && save(big, dir + "/big.h264s");
    for (const int refs : {16, 1}) {
      const std::string name = "refs" + std::to_string(refs);
      if (ok && cases.find(name) != std::string::npos) {
        const test::H264Stream s = test::makeH264Stream(8192, 8192, 24, 16, 128, 128, refs);
        ok = s.ok && save(s, dir + "/" + name + ".h264s");
      }
    }
    if (!ok) {
      std::fprintf(stderr, "could not make the streams\n");
      return 1;
    }
  }
  int status = 0;
  const std::string framesText = std::to_string(frames);
  for (const char* c : {"normal", "hostile", "refs16", "refs1", "configs"}) {
    if (cases.find(c) == std::string::npos) continue;
    const pid_t child = fork();
    if (child == 0) {
      execl("/proc/self/exe", argv[0], "--case", c, "--streams", dir.c_str(), "--frames", framesText.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int childStatus = 0;
    waitpid(child, &childStatus, 0);
    if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
  }
  for (const char* f : {"/small.h264s", "/big.h264s", "/refs16.h264s", "/refs1.h264s"}) std::remove((dir + f).c_str());
  rmdir(dir.c_str());
  return status;
}
