// Probes and the host scan against listeners on loopback addresses (127.0.0.0/8 is all ours).

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "App/Network/TcpProbe.h"
#include "tests/Network/QtTestSupport.h"
#include "tests/Support/HeldPort.h"

namespace veltrune::network {
namespace {

using veltrune::testing::heldPort;
using veltrune::testing::processEventsUntil;
using namespace std::chrono_literals;

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { veltrune::testing::ensureQtApplication(); }

  // A listener on `address`:`port` (0: any free port); its port, or 0 when the bind failed.
  quint16 listen(const char* address, quint16 port = 0) {
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress(QString::fromLatin1(address)), port)) return 0;
    const auto bound = server->serverPort();
    auto* raw = server.get();
    QObject::connect(raw, &QTcpServer::newConnection, raw, [raw] {
      while (auto* socket = raw->nextPendingConnection()) socket->deleteLater();
    });
    servers_.push_back(std::move(server));
    return bound;
  }
  ProbeResult probeOnce(TcpProber& prober, const QString& host, int port, double timeout = 3.0) {
    std::optional<ProbeResult> result;
    prober.probe(host, port, timeout, &prober, [&](ProbeResult r) { result = r; });
    EXPECT_TRUE(processEventsUntil([&] { return result.has_value(); }));
    return result.value_or(ProbeResult{});
  }

  std::vector<std::unique_ptr<QTcpServer>> servers_;
};

TEST_F(ProbeTest, ConnectedRefusedAndUnusableInputs) {
  TcpProber prober;
  const auto open = listen("127.0.0.1");
  ASSERT_NE(open, 0);
  auto result = probeOnce(prober, "127.0.0.1", open);
  EXPECT_TRUE(result.connected);
  EXPECT_GE(result.latencyMs, 0);
  EXPECT_LT(result.latencyMs, 3000);  // within the probe's own deadline

  EXPECT_EQ(probeOnce(prober, "127.0.0.1", heldPort()), ProbeResult{});
  EXPECT_EQ(probeOnce(prober, "", open), ProbeResult{});
  EXPECT_EQ(probeOnce(prober, "127.0.0.1", 65536), ProbeResult{});
  EXPECT_EQ(probeOnce(prober, "127.0.0.1", -1), ProbeResult{});
  EXPECT_EQ(probeOnce(prober, "not an address..", 80), ProbeResult{});
  EXPECT_EQ(prober.inFlight(), 0);
}

TEST_F(ProbeTest, DeadlineEndsAnAttemptThatNeverCompletes) {
  // A listener with a backlog of 0 that never accepts: once its queue is full, the kernel drops
  // further SYNs and the attempt waits until our deadline.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7f000001);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  // The queue is full once a filler got in; the others' SYNs are dropped.
  ASSERT_TRUE(veltrune::testing::waitUntil([&] {
    return std::any_of(fillers.begin(), fillers.end(), [](int fd) {
      pollfd p{fd, POLLOUT, 0};
      return ::poll(&p, 1, 0) == 1 && p.revents == POLLOUT;
    });
  }));

  TcpProber prober;
  QElapsedTimer clock;
  clock.start();
  auto result = probeOnce(prober, "127.0.0.1", ntohs(address.sin_port), 0.4);
  const auto elapsed = clock.elapsed();
  for (int fd : fillers) ::close(fd);
  ::close(listener);
  EXPECT_EQ(result, ProbeResult{});
  EXPECT_GE(elapsed, 380);
  // Ended by its own deadline, not by the kernel's, which gives up on the SYNs after about 2 minutes.
  EXPECT_LT(elapsed, veltrune::testing::mustHappenWithin().count());
  EXPECT_EQ(prober.inFlight(), 0);
}

TEST_F(ProbeTest, AttemptsPastTheCapWaitTheirTurn) {
  TcpProber prober;
  const auto port = listen("127.0.0.1");
  ASSERT_NE(port, 0);
  int answered = 0, connected = 0;
  for (int i = 0; i < 150; ++i)
    prober.probe("127.0.0.1", port, 3.0, &prober, [&](ProbeResult r) {
      ++answered;
      connected += r.connected;
    });
  EXPECT_LE(prober.inFlight(), TcpProber::kMaxInFlight);
  ASSERT_TRUE(processEventsUntil([&] { return answered == 150; }));
  EXPECT_EQ(connected, 150);
  EXPECT_EQ(prober.highWater(), TcpProber::kMaxInFlight);
}

TEST_F(ProbeTest, AScanOfA24OpensAllItsAttemptsAtOnce) {
  // 24 hosts times 5 ports: every attempt starts at the same moment, so a silent subnet costs one
  // time-out, not two. Ports on which nothing listens on this loopback /24 refuse at once.
  const std::vector<int> ports = {heldPort(), heldPort(), heldPort(), heldPort(), heldPort()};
  TcpProber prober;
  std::optional<std::vector<SiteHost>> hosts;
  prober.scanHosts("127.79.0.0/24", &prober, [&](std::vector<SiteHost> found) { hosts = std::move(found); }, ports);
  EXPECT_EQ(prober.inFlight(), 120);
  ASSERT_TRUE(processEventsUntil([&] { return hosts.has_value(); }));
  EXPECT_EQ(prober.highWater(), 120);
  EXPECT_EQ(prober.inFlight(), 0);
}

TEST_F(ProbeTest, ADeadContextGetsNoAnswer) {
  TcpProber prober;
  const auto port = listen("127.0.0.1");
  auto context = std::make_unique<QObject>();
  bool called = false;
  prober.probe("127.0.0.1", port, 3.0, context.get(), [&](ProbeResult) { called = true; });
  context.reset();
  // A quiet period: the probe's connect to loopback completes at once, so a callback that outlived
  // its context would come within it on any machine that runs at all.
  veltrune::testing::processEventsFor(200ms);
  EXPECT_FALSE(called);
}

TEST_F(ProbeTest, ScanFindsListenersOfA28InAddressOrder) {
  // Listeners on a few addresses of a loopback /28, on two ports chosen for the test (the
  // product's ports could be taken by anything listening on the wildcard address).
  const auto p1 = listen("127.77.0.2");
  ASSERT_NE(p1, 0);
  const auto p2 = listen("127.77.0.14");
  ASSERT_NE(p2, 0);
  for (const char* address : {"127.77.0.5", "127.77.0.10"})
    if (listen(address, p1) == 0) GTEST_SKIP() << "port taken on " << address;
  if (listen("127.77.0.2", p2) == 0) GTEST_SKIP() << "port taken on 127.77.0.2";
  const int refused = heldPort();

  TcpProber prober;
  std::optional<std::vector<SiteHost>> hosts;
  prober.scanHosts("127.77.0.0/28, 10.0.0.0/8", &prober, [&](std::vector<SiteHost> found) { hosts = std::move(found); },
                   {refused, p1, p2});
  EXPECT_LE(prober.inFlight(), TcpProber::kMaxInFlight);
  ASSERT_TRUE(processEventsUntil([&] { return hosts.has_value(); }));
  std::vector<std::string> ips;
  for (const auto& host : *hosts) ips.push_back(host.ip);
  // Numeric order (.2 before .5 before .10); .2 once although two of its ports answer; a port
  // that refuses does not end its host's scan.
  EXPECT_EQ(ips, (std::vector<std::string>{"127.77.0.2", "127.77.0.5", "127.77.0.10", "127.77.0.14"}));
  EXPECT_LE(prober.highWater(), TcpProber::kMaxInFlight);

  std::optional<std::vector<SiteHost>> none;
  prober.scanHosts("127.77.0.0/32", &prober, [&](std::vector<SiteHost> found) { none = std::move(found); }, {p1});
  ASSERT_TRUE(processEventsUntil([&] { return none.has_value(); }));
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace veltrune::network
