/*
 * Runs the real host against the kernel, each test in a network namespace of its own, and checks
 * the outcome with the ip tool and plain sockets rather than through the host. The first test
 * follows what settings do to the device, the routing table and the policy rule, up to their
 * removal on close. The second sends real packets both ways: one leaves a socket and is read from
 * the device, another is written into the device and arrives at a socket. Settings are applied
 * through a helper that turns the asynchronous call into a blocking one.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "Platform/Tunnel/LinuxTunnelHost.h"
#include "tests/TunnelHost/IoThread.h"
#include "tests/TunnelHost/NetNamespace.h"
#include "tests/Support/Wait.h"

namespace veltrune::platform {
namespace {

using namespace std::chrono_literals;
using veltrune::testing::inNewNetNamespace;
using veltrune::testing::run;
using veltrune::testing::IoThread;

constexpr std::uint32_t kTable = 4242;
constexpr std::uint32_t kMark = 0x77;

// The name vttest0 and the priority 1234 are repeated literally in the ip commands and checks
// below, so they have to change together.
LinuxTunnelHostOptions testOptions() {
  LinuxTunnelHostOptions options;
  options.interfaceName = "vttest0";
  options.routeTable = kTable;
  options.fwmark = kMark;
  options.rulePriority = 1234;
  options.useResolved = false;
  return options;
}

// An empty result means the settings were applied; otherwise it holds the error. A completion that
// does not arrive in time is reported as an error too, so callers need only one check. Passing
// nullopt as the settings clears them.
std::optional<std::string> applySync(LinuxTunnelHost& host, std::optional<TunnelNetworkSettings> settings) {
  std::promise<std::optional<std::string>> done;
  host.setTunnelNetworkSettings(std::move(settings), [&](auto error) { done.set_value(error); });
  auto future = done.get_future();
  if (future.wait_for(veltrune::testing::mustHappenWithin()) != std::future_status::ready) return "timed out";
  return future.get();
}

std::set<std::string> tableRoutes() {
  std::set<std::string> routes;
  auto text = run("ip -j route show table " + std::to_string(kTable) + " 2>/dev/null");
  // A table without routes may print nothing at all, and parsing an empty text would throw.
  if (text.empty()) return routes;
  for (const auto& route : nlohmann::json::parse(text)) routes.insert(route.value("dst", "") + "@" + route.value("dev", ""));
  return routes;
}

std::set<std::string> linkAddresses() {
  std::set<std::string> out;
  auto text = run("ip -j -4 addr show dev vttest0 2>/dev/null");
  if (text.empty()) return out;
  for (const auto& link : nlohmann::json::parse(text))
    for (const auto& info : link["addr_info"]) out.insert(info["local"].get<std::string>() + "/" + std::to_string(info["prefixlen"].get<int>()));
  return out;
}

// The rule has to be the negated one: traffic that does not carry the mark is sent to the tunnel's
// table, while marked traffic passes on to the later rules. The table is compared as text, since
// ip prints it as a string.
bool ourRulePresent() {
  auto text = run("ip -j rule show 2>/dev/null");
  if (text.empty()) return false;
  for (const auto& rule : nlohmann::json::parse(text)) {
    if (rule.value("priority", 0) == 1234 && rule.contains("not") &&
        rule.value("table", "") == std::to_string(kTable))
      return true;
  }
  return false;
}

TunnelNetworkSettings settingsWith(std::vector<IPv4Route> routes, std::optional<int> mtu) {
  TunnelNetworkSettings settings;
  settings.tunnelRemoteAddress = "10.7.0.1";
  settings.addresses = {"10.7.0.2"};
  settings.subnetMasks = {"255.255.0.0"};
  settings.includedRoutes = std::move(routes);
  settings.mtu = mtu;
  return settings;
}

TEST(LinuxTunnelHost, DeviceAddressRoutesAndRuleFollowTheSettingsAndVanishOnClose) {
  VELTRUNE_REQUIRE_NETNS();
  inNewNetNamespace([] {
    IoThread io;  // reads the device; declared first so it outlives the host
    LinuxTunnelHost host(testOptions(), io.context);
    ASSERT_EQ(host.open(), std::nullopt);
    auto link = nlohmann::json::parse(run("ip -j link show dev vttest0"));
    // The MTU before any settings are applied; settings without an MTU bring it back to 1400
    // further down.
    EXPECT_EQ(link[0]["mtu"], 1400);
    EXPECT_TRUE(ourRulePresent());
    std::ifstream ipv6("/proc/sys/net/ipv6/conf/vttest0/disable_ipv6");
    // The file is missing on a kernel without IPv6, and then there is nothing to check.
    if (ipv6) {
      std::string value;
      ipv6 >> value;
      EXPECT_EQ(value, "1");
    }

    // Destinations are masked: 10.8.1.5/16 becomes 10.8.0.0/16.
    ASSERT_EQ(applySync(host, settingsWith({{"10.8.1.5", "255.255.0.0"}, {"192.168.50.0", "255.255.255.0"}}, 1300)),
              std::nullopt);
    EXPECT_EQ(linkAddresses(), (std::set<std::string>{"10.7.0.2/16"}));
    EXPECT_EQ(tableRoutes(), (std::set<std::string>{"10.7.0.0/16@vttest0", "10.8.0.0/16@vttest0", "192.168.50.0/24@vttest0"}));
    EXPECT_EQ(nlohmann::json::parse(run("ip -j link show dev vttest0"))[0]["mtu"], 1300);
    // The main table gets no prefix route for the address: tunnel routes stay in their table.
    EXPECT_EQ(run("ip route show table main dev vttest0"), "");

    // Re-applying is a diff: a dropped route goes, a new one comes, the rest stays.
    ASSERT_EQ(applySync(host, settingsWith({{"10.8.0.0", "255.255.0.0"}, {"172.16.0.0", "255.240.0.0"}}, std::nullopt)),
              std::nullopt);
    EXPECT_EQ(tableRoutes(), (std::set<std::string>{"10.7.0.0/16@vttest0", "10.8.0.0/16@vttest0", "172.16.0.0/12@vttest0"}));
    EXPECT_EQ(nlohmann::json::parse(run("ip -j link show dev vttest0"))[0]["mtu"], 1400);

    // Refused settings change nothing.
    EXPECT_TRUE(applySync(host, settingsWith({{"10.9.0.0", "255.0.255.0"}}, std::nullopt)).has_value());
    EXPECT_EQ(tableRoutes().size(), 3u);

    // Clearing takes addresses and routes away but leaves the host open, as the next call shows.
    ASSERT_EQ(applySync(host, std::nullopt), std::nullopt);
    EXPECT_TRUE(tableRoutes().empty());
    EXPECT_TRUE(linkAddresses().empty());

    // Applied again so that close has an address and routes to remove.
    ASSERT_EQ(applySync(host, settingsWith({{"10.8.0.0", "255.255.0.0"}}, std::nullopt)), std::nullopt);
    host.close();
    EXPECT_EQ(run("ip link show dev vttest0 2>/dev/null"), "");
    EXPECT_FALSE(ourRulePresent());
    EXPECT_TRUE(tableRoutes().empty());
    EXPECT_TRUE(applySync(host, settingsWith({}, std::nullopt)).has_value());  // closed
  });
}

// A mark of 0 leaves the socket unmarked. Setting SO_MARK needs privileges, which the root check
// at the start of the test covers.
int udpSocket(std::uint32_t mark) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (mark) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  return fd;
}

// Returns what sendto does: the payload size, or -1 when, for instance, no route leads to the
// address.
ssize_t sendTo(int fd, const char* address, std::uint16_t port, const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST(LinuxTunnelHost, UnmarkedTrafficEntersTheTunnelMarkedTrafficDoesNotAndWritesAreDelivered) {
  VELTRUNE_REQUIRE_NETNS();
  inNewNetNamespace([] {
    // A new namespace starts with its loopback device down.
    run("ip link set lo up");
    IoThread io;  // reads the device; declared first so it outlives the host
    LinuxTunnelHost host(testOptions(), io.context);
    ASSERT_EQ(host.open(), std::nullopt);
    ASSERT_EQ(applySync(host, settingsWith({{"10.8.0.0", "255.255.0.0"}}, std::nullopt)), std::nullopt);

    std::promise<std::vector<Packet>> read;
    // The read is armed before anything is sent. The promise can be set only once, which fits a
    // handler that is called for a single batch.
    host.packetFlow().readPackets([&](std::vector<Packet> packets, std::vector<int> protocols) {
      EXPECT_EQ(protocols, std::vector<int>(packets.size(), 2));
      read.set_value(std::move(packets));
    });
    int plain = udpSocket(0);
    int marked = udpSocket(kMark);
    ASSERT_GT(sendTo(plain, "10.8.0.9", 5000, "hello"), 0);
    // The marked socket keeps the main table, which has no route there.
    EXPECT_LT(sendTo(marked, "10.8.0.9", 5000, "hello"), 0);
    auto future = read.get_future();
    ASSERT_EQ(future.wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);
    auto packets = future.get();
    ASSERT_FALSE(packets.empty());
    const auto& packet = packets.front();
    // 20 bytes is the smallest IPv4 header, so the fixed offsets below stay inside the packet. The
    // upper half of byte 0 is the version, and bytes 16 to 19 are the destination address.
    ASSERT_GE(packet.size(), 20u);
    EXPECT_EQ(packet[0] >> 4, 4);
    EXPECT_EQ((std::vector<std::uint8_t>(packet.begin() + 16, packet.begin() + 20)), (std::vector<std::uint8_t>{10, 8, 0, 9}));
    ::close(plain);
    ::close(marked);

    // Downlink: a UDP packet written into the device reaches a local socket.
    int listener = udpSocket(0);
    // Bound to the tunnel's own address, which is the packet's destination, so the kernel delivers
    // it locally.
    sockaddr_in bindTo{};
    bindTo.sin_family = AF_INET;
    bindTo.sin_port = htons(6000);
    ::inet_pton(AF_INET, "10.7.0.2", &bindTo.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo), 0);
    Packet udp = {0x45, 0, 0, 30, 0, 1, 0x40, 0, 64, 17, 0, 0,  // header, checksum below
                  10, 7, 0, 9, 10, 7, 0, 2,
                  0x13, 0x88, 0x17, 0x70, 0, 10, 0, 0,  // ports 5000 -> 6000, length 10, no checksum
                  'o', 'k'};
    // The IPv4 header checksum, without which the kernel would drop the packet: the ten 16-bit
    // words are added with the checksum field still zero, carries are folded back in, and the
    // result is inverted. Here the sum is 0xd949, so the bytes stored are 0x26 and 0xb6.
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (udp[i] << 8) | udp[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    udp[10] = static_cast<std::uint8_t>(~sum >> 8);
    udp[11] = static_cast<std::uint8_t>(~sum);
    EXPECT_TRUE(host.packetFlow().writePackets({udp}, {2}));
    // With a limit of 3 seconds a lost packet makes recv return -1 and the test fail, instead of
    // hanging.
    timeval timeout{3, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[16] = {};
    // Only the payload is received: the kernel has taken off both headers.
    EXPECT_EQ(::recv(listener, buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "ok");
    ::close(listener);

    host.close();
    // A closed host's flow reports the write as failed.
    EXPECT_FALSE(host.packetFlow().writePackets({udp}, {2}));
  });
}

}  // namespace
}  // namespace veltrune::platform
