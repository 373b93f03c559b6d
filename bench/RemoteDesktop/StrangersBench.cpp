// What strangers who never give the PIN cost the remote-desktop host, on loopback (a host with a
// scripted capturer and a fake encoder: nobody here gets a picture).
//
//   --case pings    16 connections from 4 addresses send pings as fast as they can and read
//                   nothing, each reopened as soon as the host closes it: the host process's
//                   resident size before and at its peak.
//   --case places   N addresses hold every waiting place they can with connections that never
//                   send a hello, reopening each one the host closes; a viewer that knows the PIN
//                   tries once a second: how many of its tries get in.
//
// Usage: bench_rd_strangers --case pings|places [--addresses N] [--seconds S]
// Each case runs in a process of its own, so the resident size is the host's and the bench's.

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/Protocol.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Capture/FakeScreenCapturer.h"
#include "Platform/Encoder/FakeVideoEncoder.h"

namespace {

using namespace veltrune;
using namespace veltrune::rd;
using namespace std::chrono_literals;

constexpr const char* kPin = "123456";

long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

int connectFrom(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Bytes framed(const Message& message) {
  const Bytes body = message.encode();
  Bytes out = {static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
               static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Whether the host has closed `fd` (it reads nothing else: what arrived is dropped).
bool closedByHost(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// 16 pingers from 4 addresses; each writes without blocking, so a host that stops reading only
// slows it down, and reopens its connection when the host closes it.
void pingers(std::uint16_t port, std::atomic<bool>& stop, std::atomic<long>& reopened) {
  Bytes batch;
  for (int i = 0; i < 256; ++i) {
    const Bytes one = framed(Message{Ping{i}});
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
        p.fd = connectFrom(p.source, port);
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

// Strangers holding places: 4 connections per address, reopened when the host closes them.
void holders(int addresses, std::uint16_t port, std::atomic<bool>& stop, std::atomic<long>& reopened) {
  struct Holder {
    std::string source;
    int fd = -1;
  };
  std::vector<Holder> all;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < kMaxWaitingPerAddress; ++i) all.push_back({"127.0.0." + std::to_string(60 + a), -1});
  }
  while (!stop) {
    for (Holder& h : all) {
      if (h.fd >= 0 && !closedByHost(h.fd)) continue;
      if (h.fd >= 0) ::close(h.fd);
      h.fd = connectFrom(h.source, port);
      if (h.fd >= 0) reopened += 1;
    }
    std::this_thread::sleep_for(5ms);
  }
  for (Holder& h : all) {
    if (h.fd >= 0) ::close(h.fd);
  }
}

// One try of a viewer that knows the PIN: whether its helloAck says accepted within 2 s.
bool viewerGetsIn(std::uint16_t port) {
  const int fd = connectFrom("127.0.0.2", port);
  if (fd < 0) return false;
  const timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const Bytes hello = framed(Message{Hello{TavrelleProtocol::version, kPin, "bench", 0, 0}});
  bool accepted = false;
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size())) {
    std::uint8_t header[4];
    if (::recv(fd, header, 4, MSG_WAITALL) == 4) {
      const std::size_t n = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
      Bytes body(n);
      if (n < 65536 && ::recv(fd, body.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n)) {
        try {
          const Message m = Message::decode(body);
          accepted = std::holds_alternative<HelloAck>(m.value) && std::get<HelloAck>(m.value).accepted;
        } catch (const WireError&) {
        }
      }
    }
  }
  ::close(fd);
  return accepted;
}

HostDependencies fakeDependencies() {
  HostDependencies deps;
  deps.makeCapturer = []() -> std::unique_ptr<ScreenCapturer> {
    return std::make_unique<FakeScreenCapturer>(FakeScreenCapturer::Script{});
  };
  deps.makeEncoder = [](const EncoderSettings& s) -> EncoderResult {
    return std::shared_ptr<VideoEncoder>(std::make_shared<FakeVideoEncoder>(s));
  };
  deps.makeInputSink = [] { return std::unique_ptr<InputSink>(); };
  return deps;
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "pings";
  int addresses = 4;
  int seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--case") which = argv[i + 1];
    else if (key == "--addresses") addresses = std::atoi(argv[i + 1]);
    else if (key == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  QCoreApplication app(argc, argv);
  setRemoteLogSink([](RemoteLogLevel, const std::string&) {});  // a line per stranger is not the point

  HostSettings settings;
  settings.port = 0;
  settings.pin = kPin;
  settings.bindAddress = "127.0.0.1";
  HostServer host(settings, fakeDependencies());
  std::uint16_t port = 0;
  host.onStatusChange = [&](const HostStatus& s) {
    if (s.kind == HostStatus::Kind::listening) port = s.port;
  };
  host.start();
  while (port == 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread load;
  const long before = rssKiB();
  long peak = before;
  int tries = 0;
  int gotIn = 0;
  if (which == "pings") {
    load = std::thread([&] { pingers(port, stop, reopened); });
  } else {
    load = std::thread([&] { holders(addresses, port, stop, reopened); });
  }
  std::atomic<bool> viewerDone{false};
  std::thread viewer;
  if (which == "places") {
    viewer = std::thread([&] {
      std::this_thread::sleep_for(1s);  // the strangers take their places first
      while (!stop) {
        tries += 1;
        gotIn += viewerGetsIn(port) ? 1 : 0;
        std::this_thread::sleep_for(1s);
      }
      viewerDone = true;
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
  load.join();
  if (viewer.joinable()) viewer.join();
  if (which == "pings") {
    std::printf("pings from 16 connections of 4 addresses, never read, %d s: host RSS %.1f MiB before, peak %.1f MiB (+%.1f), %ld connections opened\n",
                seconds, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, reopened.load());
  } else {
    std::printf("strangers from %d addresses holding places without a hello, %d s: the viewer got in %d of %d tries; %ld stranger connections opened\n",
                addresses, seconds, gotIn, tries, reopened.load());
  }
  host.stop();
  return 0;
}
