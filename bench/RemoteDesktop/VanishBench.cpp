// How long each side of a remote-desktop session keeps a peer whose network vanished without a
// FIN or a reset. Our host (X11 capture on a private Xvfb, libx264) listens in one network
// namespace, a viewer connects from another over a veth pair, and once the session runs the link
// is made to drop everything both ways in silence (a blackhole queue on both ends). Timed from
// the cut: until the host logs the viewer disconnected, and until our viewer's session fails.
// Needs root.
//
// Cases (each round runs every case, in this order):
//   silent    a still screen and a viewer by hand that only reads (never pings): nothing is on the
//             way either way at the cut, so only the sockets' keep-alive can notice
//   still     a still screen and our viewer session, which pings every second
//   changing  the screen redrawn 25 times a second and our viewer session
//
// Usage: sudo bench_rd_vanish [--rounds 3] [--cases silent,still,changing] [--busy N]
// --busy N runs N busy loops (separate processes) for the whole run, stopped at its end.
// Prints a line per case and round (which rule closed the host's side: the write stall, else the
// kernel's keep-alive or user time-out), then per case the median, least and most, and the load
// average before and after.

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/ViewerSession.h"
#include "tests/E2E/NamespacePair.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktopE2E/SilentViewer.h"

namespace {

using namespace veltrune::rd;
using Clock = std::chrono::steady_clock;
using veltrune::e2e::NamespacePair;

constexpr const char* kPin = "135790";
constexpr int kSetUpMs = 60'000;
constexpr int kGiveUpMs = 180'000;  // a side that takes longer is reported as not noticing

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ::usleep(1000);
  }
  return true;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (5 min " + five + ")";
}

// When the host logged the viewer gone, and whether its write stall closed it.
struct HostLog {
  std::mutex mutex;
  std::optional<Clock::time_point> gone;
  bool writeStall = false;
  std::string viewer;
};

struct Outcome {
  std::optional<double> hostSeconds;
  std::optional<double> viewerSeconds;  // our viewer only
  bool writeStall = false;
};

std::optional<Outcome> runCase(const std::string& kind, veltrune::test::XDrawing& x, xcb_window_t box, HostLog& log) {
  const std::string name = kind + " viewer";
  {
    std::lock_guard guard(log.mutex);
    log.gone.reset();
    log.writeStall = false;
    log.viewer = name;
  }
  auto net = std::make_unique<NamespacePair>();
  net->enterHost();
  HostSettings settings;
  settings.port = 0;
  settings.pin = kPin;
  settings.bindAddress = NamespacePair::kHostAddress;
  auto host = std::make_unique<HostServer>(settings);
  std::optional<std::uint16_t> port;
  std::vector<StreamStats> stats;
  host->onStatusChange = [&](const HostStatus& s) {
    if (s.kind == HostStatus::Kind::listening) port = s.port;
  };
  host->onStatsChange = [&](const StreamStats& s) { stats.push_back(s); };
  host->start();
  std::optional<Outcome> outcome;
  if (!pumpUntil([&] { return port.has_value(); }, kSetUpMs)) {
    std::fprintf(stderr, "%s: the host did not start\n", kind.c_str());
  } else {
    net->enterPeer();
    std::unique_ptr<veltrune::rd::test::SilentViewer> silent;
    std::unique_ptr<ViewerSession> session;
    bool ready = false;
    if (kind == "silent") {
      silent = std::make_unique<veltrune::rd::test::SilentViewer>(NamespacePair::kHostAddress, *port, kPin, name);
      ready = silent->connected() && pumpUntil([&] { return silent->videoFrames() > 0; }, kSetUpMs);
    } else {
      session = std::make_unique<ViewerSession>();
      session->setDeviceName(QString::fromStdString(name));
      session->connectTo(QString::fromLatin1(NamespacePair::kHostAddress), *port, QString::fromLatin1(kPin));
      ready = pumpUntil([&] { return !session->renderer().image().isNull(); }, kSetUpMs);
    }
    // A still screen: two statistics seconds in a row without a frame (the last picture's
    // refreshes are over). A changing one: a second with more than the six refreshes a still
    // screen may send.
    QTimer changing;
    bool blue = false;
    QObject::connect(&changing, &QTimer::timeout, [&] { x.recolour(box, (blue = !blue) ? 0x2040a0 : 0xa04020); });
    if (kind == "changing") changing.start(40);
    const std::size_t from = stats.size();
    ready = ready && pumpUntil(
                         [&] {
                           if (kind == "changing")
                             return std::any_of(stats.begin() + static_cast<std::ptrdiff_t>(from), stats.end(),
                                                [](const StreamStats& s) { return s.encodedFPS > 6; });
                           int still = 0;
                           for (std::size_t i = from; i < stats.size(); ++i) still = stats[i].encodedFPS == 0 ? still + 1 : 0;
                           return still >= 2;
                         },
                         kSetUpMs);
    if (!ready) {
      std::fprintf(stderr, "%s: the session did not get going\n", kind.c_str());
    } else {
      net->cut();
      const auto cut = Clock::now();
      std::optional<Clock::time_point> viewerFailed;
      if (session) {
        QObject::connect(session.get(), &ViewerSession::stateChanged, [&] {
          if (session->state().kind == ViewerSession::State::Kind::failed && !viewerFailed) viewerFailed = Clock::now();
        });
      }
      const auto hostGone = [&] {
        std::lock_guard guard(log.mutex);
        return log.gone.has_value();
      };
      pumpUntil([&] { return hostGone() && (!session || viewerFailed); }, kGiveUpMs);
      changing.stop();
      Outcome o;
      const auto seconds = [&](Clock::time_point t) { return std::chrono::duration<double>(t - cut).count(); };
      {
        std::lock_guard guard(log.mutex);
        if (log.gone) o.hostSeconds = seconds(*log.gone);
        o.writeStall = log.writeStall;
      }
      if (viewerFailed) o.viewerSeconds = seconds(*viewerFailed);
      outcome = o;
    }
    if (session) session->disconnect();
    silent.reset();
  }
  bool stopped = false;
  host->stop([&] { stopped = true; });
  pumpUntil([&] { return stopped; }, kSetUpMs);
  host.reset();
  net.reset();
  return outcome;
}

std::string secondsText(const std::optional<double>& seconds) {
  if (!seconds) return "did not notice";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", *seconds);
  return text;
}

std::string figures(std::vector<double> v, int missing) {
  if (v.empty()) return "none noticed (" + std::to_string(missing) + " not within " + std::to_string(kGiveUpMs / 1000) + " s)";
  std::sort(v.begin(), v.end());
  char text[160];
  std::snprintf(text, sizeof text, "median %.1f s, least %.1f s, most %.1f s", v[v.size() / 2], v.front(), v.back());
  std::string out = text;
  if (missing > 0) out += ", " + std::to_string(missing) + " not within " + std::to_string(kGiveUpMs / 1000) + " s";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int busy = 0;
  std::vector<std::string> cases = {"silent", "still", "changing"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--busy") busy = std::clamp(std::atoi(argv[i + 1]), 0, 64);
    else if (flag == "--cases") {
      cases.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string c; std::getline(list, c, ',');)
        if (c == "silent" || c == "still" || c == "changing") cases.push_back(c);
    }
  }
  if (const std::string missing = NamespacePair::missingPrerequisite(); !missing.empty()) {
    std::fprintf(stderr, "needs network namespaces: %s\n", missing.c_str());
    return 2;
  }
  // Started before anything else runs threads; each dies with the bench however it ends.
  std::vector<pid_t> loops;
  for (int i = 0; i < busy; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      volatile unsigned long spins = 0;
      for (;;) spins = spins + 1;
    }
    if (pid > 0) loops.push_back(pid);
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  veltrune::test::Xvfb xvfb("320x240x24");
  if (xvfb.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  xvfb.becomeTheSession();
  veltrune::test::XDrawing x(xvfb.name());
  const xcb_window_t box = x.window(40, 30, 160, 120, 0x2040a0);

  HostLog log;
  setRemoteLogSink([&log](RemoteLogLevel, const std::string& line) {
    std::lock_guard guard(log.mutex);
    if (log.viewer.empty()) return;
    if (line == "远程桌面：client " + log.viewer + " disconnected" && !log.gone) log.gone = Clock::now();
    if (line.rfind("远程桌面：closing ", 0) == 0 && line.find("it has read nothing") != std::string::npos) log.writeStall = true;
  });

  const std::string before = loadAverage();
  std::map<std::string, std::vector<double>> hostTimes, viewerTimes;
  std::map<std::string, int> hostMissing, viewerMissing;
  for (int round = 1; round <= rounds; ++round) {
    for (const std::string& kind : cases) {
      const std::optional<Outcome> o = runCase(kind, x, box, log);
      if (!o) continue;
      std::printf("round %d %-8s host %s", round, kind.c_str(), secondsText(o->hostSeconds).c_str());
      if (o->hostSeconds) std::printf(o->writeStall ? " (write stall)" : " (kernel)");
      if (kind != "silent") std::printf(", viewer %s", secondsText(o->viewerSeconds).c_str());
      std::printf("\n");
      std::fflush(stdout);
      if (o->hostSeconds) hostTimes[kind].push_back(*o->hostSeconds);
      else hostMissing[kind] += 1;
      if (kind != "silent") {
        if (o->viewerSeconds) viewerTimes[kind].push_back(*o->viewerSeconds);
        else viewerMissing[kind] += 1;
      }
    }
  }
  const std::string after = loadAverage();
  for (const std::string& kind : cases) {
    std::printf("%-8s host: %s\n", kind.c_str(), figures(hostTimes[kind], hostMissing[kind]).c_str());
    if (kind != "silent") std::printf("%-8s viewer: %s\n", kind.c_str(), figures(viewerTimes[kind], viewerMissing[kind]).c_str());
  }
  std::printf("load average before %s, after %s; %d busy loops\n", before.c_str(), after.c_str(), busy);
  setRemoteLogSink(nullptr);
  for (pid_t pid : loops) ::kill(pid, SIGKILL);
  for (pid_t pid : loops) ::waitpid(pid, nullptr, 0);
  return 0;
}
