// The test peers that go down and come back on the same port (the test API's listeners, the test
// relay) and the ports that tests hand to servers keep their port while nothing listens on it:
// connects to it are refused, no other socket takes it, and the peer comes back on it.
//
// Other tests' outgoing connections take free ports as their local ports at random; on a loaded
// machine one of them, now and then, took a peer's port while it was down and the peer could not
// come back. Here that is made certain rather than rare: each case runs in a network namespace of
// its own whose range of local ports for outgoing connections is narrowed to a few, and a bounded
// loop of connections takes every port of it that the kernel gives away while the peer is down.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/HeldPort.h"
#include "tools/testapi/TestApiProcess.h"
#include "tools/testrelay/TestRelay.h"

namespace veltrune {
namespace {

// The namespace's range of local ports for outgoing connections (and for binds to "any port").
constexpr int kRangeLow = 40000;
constexpr int kRangeHigh = 40015;
// Where the loop's connections go: outside the range, so the sink takes none of it.
constexpr std::uint16_t kSinkPort = 5000;

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// The errno of a connect to 127.0.0.1:`port`, 0 when it connected.
int connectError(std::uint16_t port) {
  const int fd = tcpSocket();
  const sockaddr_in to = loopback(port);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Runs `body` on a thread of its own in a fresh network namespace with loopback up and the
// narrow range of local ports; processes started from the body run in it too.
void inNarrowNamespace(const std::function<void()>& body) {
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP;
    const bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    // /proc/sys/net is the opening thread's namespace's.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range")
        << kRangeLow << " " << kRangeHigh << std::flush;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    range >> low >> high;
    if (!up || low != kRangeLow || high != kRangeHigh) {
      ADD_FAILURE() << "cannot set up the namespace";
      return;
    }
    body();
  });
  worker.join();
}

// Connections to a sink that take the namespace's free local ports, as other tests' connections
// would; each holds its local port until it is closed.
class PortTaker {
 public:
  PortTaker() {
    sink_ = tcpSocket();
    const sockaddr_in at = loopback(kSinkPort);
    EXPECT_EQ(::bind(sink_, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(sink_, 64), 0);
  }
  ~PortTaker() {
    for (const auto& [fd, port] : taken_) ::close(fd);
    ::close(sink_);
  }

  // Connects until the kernel has no local port left to give (bounded by the size of the range);
  // the local ports taken.
  std::set<std::uint16_t> takeAll() {
    for (int i = 0; i <= kRangeHigh - kRangeLow + 1; ++i) {
      const int fd = tcpSocket();
      const sockaddr_in to = loopback(kSinkPort);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        EXPECT_EQ(errno, EADDRNOTAVAIL) << std::strerror(errno);
        ::close(fd);
        break;
      }
      sockaddr_in local{};
      socklen_t length = sizeof local;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
      taken_.emplace_back(fd, ntohs(local.sin_port));
    }
    std::set<std::uint16_t> ports;
    for (const auto& [fd, port] : taken_) ports.insert(port);
    return ports;
  }

  // Gives one port back (one other than `keep`), so that the test's own next connection has one.
  void giveOneBack(std::uint16_t keep) {
    const auto it = std::find_if(taken_.begin(), taken_.end(), [&](const auto& entry) { return entry.second != keep; });
    ASSERT_NE(it, taken_.end());
    ::close(it->first);
    taken_.erase(it);
  }

 private:
  int sink_ = -1;
  std::vector<std::pair<int, std::uint16_t>> taken_;
};

bool isRoot() { return ::geteuid() == 0; }

TEST(PortKeeping, TheTestApisListenerKeepsItsPortWhileDown) {
  if (!isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  inNarrowNamespace([] {
    testapi::TestApiProcess api;
    const auto port = static_cast<std::uint16_t>(api.primaryPort());
    ASSERT_NO_THROW(api.setListenerUp("primary", false));
    EXPECT_EQ(connectError(port), ECONNREFUSED) << "a listener that is down refuses connections";
    {
      PortTaker taker;
      const auto taken = taker.takeAll();
      EXPECT_FALSE(taken.empty());
      EXPECT_EQ(taken.count(port), 0u) << "a connection took the port of the listener that is down";
      taker.giveOneBack(port);  // the admin call needs one
      EXPECT_NO_THROW(api.setListenerUp("primary", true));
    }
    EXPECT_EQ(connectError(port), 0) << "the listener is not back on its port";
    // And down again, then back: the hold is made anew each time.
    ASSERT_NO_THROW(api.setListenerUp("primary", false));
    EXPECT_EQ(connectError(port), ECONNREFUSED);
    ASSERT_NO_THROW(api.setListenerUp("primary", true));
    EXPECT_EQ(connectError(port), 0);
  });
}

testrelay::RelayOptions quietRelay(std::uint16_t port = 0) {
  testrelay::RelayOptions options;
  options.port = port;
  options.keyText = "k3y-text-for-loopback-tests-0032";
  options.log = [](std::string_view) {};
  return options;
}

TEST(PortKeeping, TheTestRelayKeepsItsPortWhileRefusingAndAfterItsStop) {
  if (!isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  inNarrowNamespace([] {
    testrelay::TestRelay relay(quietRelay());
    ASSERT_FALSE(relay.start());
    const std::uint16_t port = relay.port();

    // Refusing connections, then accepting them again on the same port.
    ASSERT_FALSE(relay.setRefuseConnections(true));
    EXPECT_EQ(connectError(port), ECONNREFUSED);
    {
      PortTaker taker;
      EXPECT_EQ(taker.takeAll().count(port), 0u) << "a connection took the port of the refusing relay";
      EXPECT_FALSE(relay.setRefuseConnections(false)) << "the relay could not listen again on its port";
    }
    EXPECT_EQ(connectError(port), 0);

    // Stopped, and a new relay started on its port while the old one still exists.
    relay.stop();
    EXPECT_EQ(connectError(port), ECONNREFUSED);
    PortTaker taker;
    EXPECT_EQ(taker.takeAll().count(port), 0u) << "a connection took the port of the stopped relay";
    testrelay::TestRelay next(quietRelay(port));
    EXPECT_FALSE(next.start()) << "a new relay could not start on the stopped one's port";
    EXPECT_EQ(next.port(), port);
  });
}

// A switch waits for the relay thread to do its work: a relay started again after its stop must
// run that work, and one that has stopped says so instead.
TEST(PortKeeping, TheTestRelayStartedAgainOnTheSameObjectAnswersItsSwitches) {
  if (!isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  inNarrowNamespace([] {
    testrelay::TestRelay relay(quietRelay());
    ASSERT_FALSE(relay.start());
    relay.stop();
    ASSERT_FALSE(relay.start());
    const std::uint16_t port = relay.port();
    EXPECT_EQ(connectError(port), 0);
    // Asked on a thread of its own, so that a relay that never answers fails the test rather than
    // hanging it (the thread is then left behind).
    auto answer = std::make_shared<std::promise<std::error_code>>();
    auto answered = answer->get_future();
    std::thread([&relay, answer] { answer->set_value(relay.setRefuseConnections(true)); }).detach();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the relay started again did not answer";
    EXPECT_FALSE(answered.get());
    EXPECT_EQ(connectError(port), ECONNREFUSED);
    EXPECT_FALSE(relay.setRefuseConnections(false));
    EXPECT_EQ(connectError(port), 0);
    relay.stop();
    EXPECT_EQ(relay.setRefuseConnections(true), std::make_error_code(std::errc::not_connected));
  });
}

// What tests hand to a server before it listens, or use as a port that refuses.
TEST(PortKeeping, AHeldPortRefusesIsTakenByNoOneAndLetsAServerListen) {
  if (!isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  inNarrowNamespace([] {
    const testing::HeldPort held;
    EXPECT_EQ(connectError(held.port()), ECONNREFUSED);
    {
      PortTaker taker;
      EXPECT_EQ(taker.takeAll().count(held.port()), 0u) << "a connection took the held port";
    }
    const int server = tcpSocket();
    const int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = loopback(held.port());
    EXPECT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(server, 4), 0);
    EXPECT_EQ(connectError(held.port()), 0);
    ::close(server);
  });
}

}  // namespace
}  // namespace veltrune
