// What strangers who never give the PIN cost the remote-desktop host, on loopback (a host with a
// scripted capturer and a fake encoder: nobody here gets a picture).
//
//   --case pings    16 connections from 4 addresses send pings as fast as they can and read
//                   nothing, each reopened as soon as the host closes it: the host process's
//                   resident size before, at its peak and once they left, and the descriptors
//                   still open then.
//   --case places   N addresses hold K connections each that never send a hello (K = 4, every
//                   waiting place one address may hold, by default), reopening each one the host
//                   closes or drops; a viewer that knows the PIN tries once a second and says
//                   hello D ms after its connect: how many of its tries get in; then the host's
//                   resident size and the descriptors still open once the strangers left.
//                   --ipv6: the N addresses are N /64s of one /48 (2001:db8:7:<i>::1), the viewer
//                   is 2001:db8:9::1 and the host listens on 2001:db8:ffff::1, all on the loopback
//                   interface of a network namespace the bench creates for itself (needs root).
//   --case churn    one stranger opens a connection R times a second (--rate R) and never sends
//                   a hello, keeping what the host leaves open; a viewer that knows the PIN tries
//                   once a second, its hello D ms after its connect, from the stranger's own
//                   address (--viewer same, as behind one NAT) or from another (--viewer other):
//                   how many of its tries get in. With --ipv6 the stranger is 2001:db8:7:1::1 and
//                   the viewer 2001:db8:7:2::1 (the same /48) or 2001:db8:9::1 (another).
//
// Usage: bench_rd_strangers --case pings|places|churn [--addresses N] [--per-address K]
//                           [--rate R] [--viewer same|other] [--hello-delay-ms D] [--ipv6]
//                           [--seconds S]
// Each case runs in a process of its own, so the resident size is the host's and the bench's.

#include <QCoreApplication>
#include <QTimer>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/Protocol.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "bench/RemoteDesktop/BenchHost.h"
#include "tests/RemoteDesktopHost/StrangerPeers.h"

namespace {

using namespace veltrune;
using namespace veltrune::rd;
using namespace std::chrono_literals;
using bench::fakeHostDependencies;
using bench::rssKiB;

constexpr const char* kPin = "123456";

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// 16 pingers from 4 addresses; each writes without blocking, so a host that stops reading only
// slows it down, and reopens its connection when the host closes it.
void pingers(std::uint16_t port, std::atomic<bool>& stop, std::atomic<long>& reopened) {
  Bytes batch;
  for (int i = 0; i < 256; ++i) {
    const Bytes one = test::framed(Message{Ping{i}});
    batch.insert(batch.end(), one.begin(), one.end());
  }
  struct Pinger {
    std::string source;
    int fd = -1;
  };
  std::vector<Pinger> all;
  for (int a = 0; a < 4; ++a) {
    for (int i = 0; i < 4; ++i) all.push_back({"127.0.0." + std::to_string(60 + a), -1});
  }
  while (!stop) {
    bool wrote = false;
    for (Pinger& p : all) {
      if (p.fd < 0) {
        p.fd = test::connectFrom(p.source, "127.0.0.1", port);
        if (p.fd < 0) continue;
        reopened += 1;
      }
      const ssize_t n = ::send(p.fd, batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) wrote = true;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
    if (!wrote) std::this_thread::sleep_for(1ms);
  }
  for (Pinger& p : all) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

// One stranger that opens a connection `rate` times a second from `source` and never says hello;
// it keeps the connections the host leaves open (at most 256, the oldest closed first) and closes
// those the host closed.
void churner(const std::string& source, const std::string& target, std::uint16_t port, double rate,
             std::atomic<bool>& stop, std::atomic<long>& opened) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / rate));
  std::vector<int> open;
  auto next = std::chrono::steady_clock::now();
  while (!stop) {
    std::erase_if(open, [](int fd) {
      if (!test::closedByHost(fd)) return false;
      ::close(fd);
      return true;
    });
    if (open.size() >= 256) {
      ::close(open.front());
      open.erase(open.begin());
    }
    const int fd = test::connectFrom(source, target, port);
    if (fd >= 0) {
      open.push_back(fd);
      opened += 1;
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  for (const int fd : open) ::close(fd);
}

// The bench's own network namespace, with `addresses` on its loopback interface; false (said on
// stderr) when it cannot be made.
bool ownNamespaceWith(const std::vector<std::string>& addresses) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET), which needs root");
    return false;
  }
  std::string batch = "link set lo up\n";
  for (const std::string& a : addresses) batch += "addr add " + a + "/128 dev lo nodad\n";
  FILE* ip = ::popen("ip -6 -batch -", "w");
  if (ip == nullptr) return false;
  std::fputs(batch.c_str(), ip);
  return ::pclose(ip) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "pings";
  int addresses = 4;
  int perAddress = kMaxWaitingPerAddress;
  int helloDelayMs = 100;
  double rate = 18;
  std::string viewerIs = "same";
  bool ipv6 = false;
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (key == "--ipv6") ipv6 = true;
    else if (key == "--case") which = argv[++i];
    else if (key == "--addresses") addresses = std::atoi(value), ++i;
    else if (key == "--per-address") perAddress = std::atoi(value), ++i;
    else if (key == "--hello-delay-ms") helloDelayMs = std::atoi(value), ++i;
    else if (key == "--rate") rate = std::atof(value), ++i;
    else if (key == "--viewer") viewerIs = value, ++i;
    else if (key == "--seconds") seconds = std::atoi(value), ++i;
  }
  if ((which != "pings" && which != "places" && which != "churn") || rate <= 0 || (viewerIs != "same" && viewerIs != "other")) {
    std::fprintf(stderr, "usage: bench_rd_strangers --case pings|places|churn [--addresses N] [--per-address K] "
                         "[--rate R] [--viewer same|other] [--hello-delay-ms D] [--ipv6] [--seconds S]\n");
    return 2;
  }
  // Where the host listens and the viewer comes from; the strangers' addresses.
  std::string hostAddress = "127.0.0.1";
  std::string viewerAddress = "127.0.0.2";
  std::vector<std::string> sources;
  for (int a = 0; a < addresses; ++a) {
    char text[64];
    if (ipv6) std::snprintf(text, sizeof text, "2001:db8:7:%x::1", a);
    else std::snprintf(text, sizeof text, "127.0.%d.%d", 1 + a / 250, 1 + a % 250);
    sources.push_back(text);
  }
  if (which == "churn") {
    sources = {ipv6 ? "2001:db8:7:1::1" : "127.0.0.50"};
    if (viewerIs == "same") viewerAddress = ipv6 ? "2001:db8:7:2::1" : "127.0.0.50";
  }
  if (ipv6) {
    hostAddress = "2001:db8:ffff::1";
    if (viewerAddress == "127.0.0.2") viewerAddress = "2001:db8:9::1";
    std::vector<std::string> all = sources;
    all.push_back(hostAddress);
    all.push_back(viewerAddress);
    if (!ownNamespaceWith(all)) return 1;  // before any thread, so every thread is in it
  }
  QCoreApplication app(argc, argv);
  setRemoteLogSink([](RemoteLogLevel, const std::string&) {});  // a line per stranger is not the point

  HostSettings settings;
  settings.port = 0;
  settings.pin = kPin;
  settings.bindAddress = hostAddress;
  HostServer host(settings, fakeHostDependencies());
  std::uint16_t port = 0;
  host.onStatusChange = [&](const HostStatus& s) {
    if (s.kind == HostStatus::Kind::listening) port = s.port;
  };
  host.start();
  while (port == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread load;
  std::unique_ptr<test::Strangers> holders;
  const long before = rssKiB();
  long peak = before;
  std::atomic<int> tries{0};
  std::atomic<int> gotIn{0};
  std::thread viewer;
  if (which == "pings") {
    load = std::thread([&] { pingers(port, stop, reopened); });
  } else {
    if (which == "places") holders = std::make_unique<test::Strangers>(sources, perAddress, hostAddress, port);
    else load = std::thread([&] { churner(sources.front(), hostAddress, port, rate, stop, reopened); });
    viewer = std::thread([&] {
      std::this_thread::sleep_for(1s);  // the strangers take their places first
      while (!stop) {
        tries += 1;
        gotIn += test::viewerGetsIn(viewerAddress, hostAddress, port, kPin, std::chrono::milliseconds(helloDelayMs), 2s);
        std::this_thread::sleep_for(1s);
      }
    });
  }
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] { peak = std::max(peak, rssKiB()); });
  sample.start(50);
  QTimer::singleShot(std::chrono::seconds(seconds), [&] {
    stop = true;
    QCoreApplication::quit();
  });
  app.exec();
  if (load.joinable()) load.join();
  if (viewer.joinable()) viewer.join();
  const long opened = holders ? holders->opened() : reopened.load();
  holders.reset();
  // The strangers' sockets are closed; the host sees them go within its next turns.
  const auto settle = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  if (which == "pings") {
    std::printf("pings from 16 connections of 4 addresses, never read, %d s: host RSS %.1f MiB before, peak %.1f MiB (+%.1f), "
                "%.1f MiB and %d descriptors open 1.5 s after they left; %ld connections opened\n",
                seconds, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, rssKiB() / 1024.0, openDescriptors(),
                reopened.load());
  } else if (which == "churn") {
    std::printf("a stranger at %s opening %.1f connections a second without a hello, %d s: the viewer from %s (%s, hello %d ms "
                "after its connect) got in %d of %d tries; %ld stranger connections opened\n",
                sources.front().c_str(), rate, seconds, viewerAddress.c_str(),
                viewerIs == "same" ? (ipv6 ? "the same /48" : "the same address") : (ipv6 ? "another /48" : "another address"),
                helloDelayMs, gotIn.load(), tries.load(), opened);
  } else {
    std::printf("strangers from %d %s holding %d connections each without a hello, %d s: the viewer (hello %d ms after its "
                "connect) got in %d of %d tries; %ld stranger connections opened; RSS %.1f MiB before, peak %.1f MiB, "
                "%.1f MiB and %d descriptors open 1.5 s after the strangers left\n",
                addresses, ipv6 ? "/64s of one /48" : "IPv4 addresses", perAddress, seconds, helloDelayMs, gotIn.load(),
                tries.load(), opened, before / 1024.0, peak / 1024.0, rssKiB() / 1024.0, openDescriptors());
  }
  host.stop();
  return 0;
}
