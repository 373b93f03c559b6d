// What a flood of refused hellos costs the program: the remote-desktop service over a real host
// (scripted capturer, fake encoder) on loopback, its notifications through the program's own D-Bus
// poster to a notification server in another process (this binary again, --serve), all on the
// session bus the bench is given (run it under tests/Support/with-private-bus.sh).
//
// Strangers from --sources addresses connect as fast as they can, one connection after the other,
// for --seconds, each doing what --pattern says: wrong-pin (the default) says hello with a wrong
// PIN and reads the refusal; bad-frame announces a frame longer than a connection without the PIN
// may send; garbage sends a frame that decodes to nothing; bye says goodbye without a hello; each
// of the last three waits for the host to close. Meanwhile a viewer that knows the PIN joins from
// an address of its own every 2 s and leaves 1 s later. The remote desktop's lines go to the
// program's app log (redaction, standard output, the journal, the log store on the main thread),
// standard output being /dev/null while the flood runs. Reported: strangers' connections a second;
// the lines handed to the app log, and a second; notes the server got; the program's resident
// size before, at its peak and --after seconds after the flood; how late the main thread's 50 ms
// timer ran (median, p99, worst); for each viewer the time from its hello to the page's list
// showing it and to its "connected" note reaching notify(), and from its leaving to its
// "disconnected" note; the time the switch takes to close the host, while the flood still runs.
//
// Usage: with-private-bus.sh bench_rd_refusals [--sources N] [--seconds S] [--after S]
//          [--pattern wrong-pin|bad-frame|garbage|bye]

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/Core/AppLog.h"
#include "App/Core/AppSettings.h"
#include "App/Core/LogStore.h"
#include "App/Core/Notifications.h"
#include "App/RemoteDesktop/RemoteAppLog.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "bench/RemoteDesktop/BenchHost.h"
#include "tests/RemoteDesktopHost/StrangerPeers.h"
#include "tests/RemoteDesktopService/DisplayChecks.h"
#include "tests/RemoteDesktopService/HostSettingsOnPort.h"
#include "tests/Support/FakeNotifications.h"

namespace {

using namespace veltrune;
using namespace veltrune::rd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::fakeHostDependencies;
using bench::rssKiB;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The notification server's process: counts what it is given, writes the count to `path` every
// 100 ms, until killed.
int serve(const char* path) {
  int argc = 1;
  char name[] = "bench_rd_refusals";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  veltrune::testing::FakeNotificationServer server;
  if (!server.registered()) {
    std::fprintf(stderr, "the notification server could not take its name\n");
    return 1;
  }
  QTimer tick;
  const std::string next = std::string(path) + ".next";
  QObject::connect(&tick, &QTimer::timeout, [&] {
    // Replaced whole, so a reader never finds it half written.
    std::ofstream(next, std::ios::trunc) << server.calls.size() << "\n";
    std::rename(next.c_str(), path);
  });
  tick.start(100);
  return app.exec();
}

long servedCount(const std::string& path) {
  std::ifstream in(path);
  long n = -1;
  in >> n;
  return n;
}

enum class Pattern { wrongPin, badFrame, garbage, bye };

// What a stranger of `pattern` sends on each connection.
Bytes strangerBytes(Pattern pattern) {
  switch (pattern) {
    case Pattern::wrongPin: return test::framed(Message{Hello{TavrelleProtocol::version, "000000", "stranger", 0, 0}});
    case Pattern::badFrame: {
      const std::uint32_t length = TavrelleProtocol::unauthenticatedFrameBytes + 1;
      return Bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    }
    case Pattern::garbage: return Bytes{0, 0, 0, 1, 0xEE};  // one byte, an opcode nobody knows
    case Pattern::bye: return test::framed(Message{Bye{"stranger leaving"}});
  }
  return {};
}

// Strangers of `pattern`, one connection after another, until `stop`; `done` counts those that
// got their answer (a refusal) or, for the others, the host's close.
void stranger(const std::string& source, std::uint16_t port, Pattern pattern, std::atomic<bool>& stop, std::atomic<long>& done) {
  const Bytes bytes = strangerBytes(pattern);
  const timeval limit{30, 0};
  while (!stop) {
    const int fd = test::connectFrom(source, "127.0.0.1", port);
    if (fd < 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      std::uint8_t buffer[4096];
      if (pattern == Pattern::wrongPin) {
        if (::recv(fd, buffer, 4, MSG_WAITALL) == 4) done += 1;
      } else {
        // Until the end of the stream or a reset: the host has closed.
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        }
        if (n == 0 || errno == ECONNRESET) done += 1;
      }
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int sources = 1;
  int seconds = 20;
  int after = 10;
  std::string patternName = "wrong-pin";
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (key == "--serve") return serve(value);
    if (key == "--sources") sources = std::atoi(value), ++i;
    else if (key == "--seconds") seconds = std::atoi(value), ++i;
    else if (key == "--after") after = std::atoi(value), ++i;
    else if (key == "--pattern") patternName = value, ++i;
  }
  const std::map<std::string, Pattern> patterns = {
      {"wrong-pin", Pattern::wrongPin}, {"bad-frame", Pattern::badFrame}, {"garbage", Pattern::garbage}, {"bye", Pattern::bye}};
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || sources < 1 || seconds < 1 || !patterns.contains(patternName)) {
    std::fprintf(stderr,
                 "usage: with-private-bus.sh bench_rd_refusals [--sources N] [--seconds S] [--after S] "
                 "[--pattern wrong-pin|bad-frame|garbage|bye]\n");
    return 2;
  }
  const Pattern pattern = patterns.at(patternName);
  QTemporaryDir dir;
  const std::string countFile = dir.filePath(QStringLiteral("served")).toStdString();
  const pid_t server = ::fork();
  if (server == 0) {
    ::execl("/proc/self/exe", argv[0], "--serve", countFile.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // The server has its name once it writes its first count.
  for (int i = 0; i < 3000 && servedCount(countFile) < 0; ++i) std::this_thread::sleep_for(10ms);
  if (servedCount(countFile) < 0) {
    std::fprintf(stderr, "the notification server did not start\n");
    return 1;
  }

  QCoreApplication app(argc, argv);
  // The program's own route into its app log, counted on the way. The app log writes every line
  // to standard output: that goes to /dev/null while the flood runs, the report to the real one.
  routeRemoteLogToAppLog();
  std::atomic<long> logLines{0};
  setRemoteLogSink([&logLines, appSink = setRemoteLogSink({})](RemoteLogLevel level, const std::string& line) {
    logLines += 1;
    appSink(level, line);
  });
  std::fflush(stdout);
  const int report = ::dup(STDOUT_FILENO);
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  QSettings store(dir.filePath(QStringLiteral("veltrune.ini")), QSettings::IniFormat);
  keychain::FakeKeychain keychain;
  AppSettings settings(store, keychain);
  settings.setRemoteDesktopEnabled(true);
  settings.setRemoteDesktopOverlayOnly(false);

  struct Network final : HostNetworkState {
    bool isConnected() const override { return true; }
    std::optional<QString> overlayAddress() const override { return QStringLiteral("127.0.0.1"); }
  } network;
  struct Login final : HostLoginState {
    bool isLoggedIn() const override { return true; }
  } login;

  const HostDependencies host = fakeHostDependencies();

  // When the service handed each viewer's note to notify(), by its text.
  std::mutex notedMutex;
  std::vector<std::pair<QString, Clock::time_point>> noted;
  RemoteDesktopService::Dependencies deps;
  deps.makeHost = hostFactory(host);
  deps.permissions = std::make_shared<test::FakePermissions>();
  deps.hostSettings = test::hostSettingsOnPort(0);
  deps.notify = [&settings, &noted, &notedMutex](const QString& title, const QString& body) {
    if (!body.startsWith(QStringLiteral("已拒绝"))) {
      std::lock_guard guard(notedMutex);
      noted.emplace_back(body, Clock::now());
    }
    notify(settings, title, body);
  };
  RemoteDesktopService service(settings, deps);
  service.attach(&network, &login);
  while (service.status().kind != HostStatus::Kind::listening) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const std::uint16_t port = service.status().port;
  const std::string pin = service.pin().toStdString();

  // The page's list as it changes.
  std::vector<std::pair<std::size_t, Clock::time_point>> lists;
  QObject::connect(&service, &RemoteDesktopService::changed, [&] {
    const std::size_t size = service.viewers().size();
    if (lists.empty() || lists.back().first != size) lists.emplace_back(size, Clock::now());
  });

  // The main thread's 50 ms timer: how late each tick ran.
  std::vector<double> lateness;
  Clock::time_point due = Clock::now() + 50ms;
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    lateness.push_back(std::max(0.0, ms(now - due)));
    due = now + 50ms;
  });
  ticker.start(50);

  long peakKiB = rssKiB();
  const long beforeKiB = peakKiB;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] { peakKiB = std::max(peakKiB, rssKiB()); });
  sampler.start(250);

  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  std::vector<std::thread> strangers;
  // The owner's own line, logged before the flood: is it still on the logs page afterwards?
  const QString ownLine = QStringLiteral("bench: the owner's own line before the flood");
  appLog(LogEntry::Level::info, ownLine);
  const long linesBefore = logLines.load();
  for (int s = 0; s < sources; ++s) {
    strangers.emplace_back(stranger, "127.0.0." + std::to_string(10 + s), port, pattern, std::ref(stop), std::ref(refused));
  }

  // Viewers: one every 2 s, each staying 1 s.
  struct Visit {
    Clock::time_point hello, left;
    int fd = -1;
  };
  std::vector<Visit> visits;
  std::atomic<bool> viewerDone{false};
  std::mutex visitsMutex;
  std::thread viewers([&] {
    const auto end = Clock::now() + std::chrono::seconds(seconds) - 2s;
    while (Clock::now() < end) {
      Visit v;
      v.hello = Clock::now();
      v.fd = test::enterAsViewer("127.0.0.200", "127.0.0.1", port, pin, 0ms, 30s);
      std::this_thread::sleep_for(1s);
      v.left = Clock::now();
      if (v.fd >= 0) ::close(v.fd);
      {
        std::lock_guard guard(visitsMutex);
        visits.push_back(v);
      }
      std::this_thread::sleep_for(1s);
    }
    viewerDone = true;
  });

  const auto floodStart = Clock::now();
  const auto floodEnd = floodStart + std::chrono::seconds(seconds);
  while (Clock::now() < floodEnd - 1s || !viewerDone) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  // The switch goes off while the strangers still come.
  const auto switchedOff = Clock::now();
  settings.setRemoteDesktopEnabled(false);
  service.coordinate();
  while (service.hasServer() || service.hasStoppingServer()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const double switchMs = ms(Clock::now() - switchedOff);
  stop = true;
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
  for (std::thread& t : strangers) t.join();
  const long floodLines = logLines.load() - linesBefore;
  viewers.join();
  const auto quietEnd = Clock::now() + std::chrono::seconds(after);
  while (Clock::now() < quietEnd) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  const long afterKiB = rssKiB();
  const auto& entries = LogStore::shared().entries();
  const bool ownLineKept =
      std::any_of(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.message == ownLine; });

  std::fflush(stdout);
  ::dup2(report, STDOUT_FILENO);
  ::close(report);
  std::printf("strangers (%s): %ld connections answered or closed in %.1f s (%.0f a second) from %d address(es)\n",
              patternName.c_str(), refused.load(), floodSeconds, static_cast<double>(refused.load()) / floodSeconds, sources);
  std::printf("app log: %ld lines during the flood (%.1f a second), %ld in all; the owner's line before the flood %s\n",
              floodLines, static_cast<double>(floodLines) / floodSeconds, logLines.load(),
              ownLineKept ? "still in the log store" : "pushed out of the log store");
  std::printf("notes the server got: %ld\n", servedCount(countFile));
  std::printf("RSS: %.1f MiB before, peak %.1f MiB, %.1f MiB %d s after the flood\n", beforeKiB / 1024.0, peakKiB / 1024.0,
              afterKiB / 1024.0, after);
  std::printf("main thread's 50 ms timer late: median %.1f ms, p99 %.1f ms, worst %.1f ms (%zu ticks)\n", percentile(lateness, 0.5),
              percentile(lateness, 0.99), percentile(lateness, 1.0), lateness.size());
  std::vector<double> toList, toNote, toGone;
  int gotIn = 0;
  for (const Visit& v : visits) {
    if (v.fd < 0) continue;
    gotIn += 1;
    for (const auto& [size, at] : lists) {
      if (size == 1 && at >= v.hello) {
        toList.push_back(ms(at - v.hello));
        break;
      }
    }
    std::lock_guard guard(notedMutex);
    for (const auto& [body, at] : noted) {
      if (body.endsWith(QStringLiteral("已连接到你的桌面。")) && at >= v.hello) {
        toNote.push_back(ms(at - v.hello));
        break;
      }
    }
    for (const auto& [body, at] : noted) {
      if (body.endsWith(QStringLiteral("已断开。")) && at >= v.left) {
        toGone.push_back(ms(at - v.left));
        break;
      }
    }
  }
  std::printf("viewers: %d of %zu got in; hello to the page's list median %.1f ms, worst %.1f ms; to the connected note "
              "median %.1f ms, worst %.1f ms; leaving to the disconnected note median %.1f ms, worst %.1f ms\n",
              gotIn, visits.size(), percentile(toList, 0.5), percentile(toList, 1.0), percentile(toNote, 0.5),
              percentile(toNote, 1.0), percentile(toGone, 0.5), percentile(toGone, 1.0));
  std::printf("switch off to the host closed, during the flood: %.1f ms\n", switchMs);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
