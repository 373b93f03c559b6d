// The TUN packet flow on an I/O thread, against a real device in a namespace of the test's own:
// packets are read only while a handler is armed, in batches, on the I/O thread; an armed read
// survives a restart of the device; close() waits for a batch in delivery; what is written
// reaches the next hop with every segment's checksum as true or as false as it came.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "Platform/Tunnel/TunPacketFlow.h"
#include "tests/TunnelHost/IoThread.h"
#include "tests/TunnelHost/NetNamespace.h"
#include "tests/TunnelHost/TcpSegments.h"
#include "tests/Support/Wait.h"

namespace veltrune::platform {
namespace {

using namespace std::chrono_literals;
using veltrune::testing::inNewNetNamespace;
using veltrune::testing::IoThread;
using veltrune::testing::run;

constexpr const char* kDevice = "vtflow0";

// Gives the device an address, so that UDP to 10.77.0.0/24 enters it.
void bringUp() {
  run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1; ip link set vtflow0 up && ip addr add 10.77.0.1/24 dev vtflow0");
}

// Sends `count` UDP datagrams to 10.77.0.9, each carrying its index as the first payload byte.
void sendNumbered(int first, int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  ::inet_pton(AF_INET, "10.77.0.9", &to.sin_addr);
  for (int i = first; i < first + count; ++i) {
    const std::uint8_t payload = static_cast<std::uint8_t>(i);
    ASSERT_EQ(::sendto(fd, &payload, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
  }
  ::close(fd);
}

// The index carried by one of our datagrams (IPv4, UDP, to 10.77.0.9); -1 for anything else.
int numberOf(const Packet& packet) {
  if (packet.size() != 29 || packet[0] != 0x45 || packet[9] != 17) return -1;
  if (packet[16] != 10 || packet[17] != 77 || packet[18] != 0 || packet[19] != 9) return -1;
  return packet[28];
}

// Collects the numbered datagrams of every batch and re-arms until `expected` have come.
struct Collector {
  explicit Collector(PacketFlow& flow, std::size_t expected) : flow(flow), expected(expected) {}
  void arm() {
    flow.readPackets([this](std::vector<Packet> packets, std::vector<int> protocols) {
      bool more = true;
      {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        batchSizes.push_back(packets.size());
        EXPECT_EQ(protocols, std::vector<int>(packets.size(), 2));
        for (const auto& packet : packets)
          if (const int n = numberOf(packet); n >= 0) numbers.push_back(n);
        more = numbers.size() < expected;
        if (!more) done.set_value();
      }
      if (more) arm();
    });
  }
  bool wait() { return done.get_future().wait_for(veltrune::testing::mustHappenWithin()) == std::future_status::ready; }

  PacketFlow& flow;
  const std::size_t expected;
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::vector<std::size_t> batchSizes;
  std::vector<int> numbers;
  std::promise<void> done;
};

TEST(TunPacketFlow, ReadsOnlyWhileArmedInBatchesOnTheIoThreadAndLosesNothingWaiting) {
  VELTRUNE_REQUIRE_NETNS();
  inNewNetNamespace([] {
    IoThread io;
    TunPacketFlow flow(io.context);
    ASSERT_EQ(flow.open(kDevice), std::nullopt);
    bringUp();
    // Sent before any read is armed: they wait in the kernel's queue, not in ours.
    sendNumbered(0, 150);
    Collector collector(flow, 150);
    collector.arm();
    ASSERT_TRUE(collector.wait());
    std::lock_guard lock(collector.mutex);
    std::vector<int> expected(150);
    for (int i = 0; i < 150; ++i) expected[i] = i;
    EXPECT_EQ(collector.numbers, expected);
    EXPECT_GE(collector.batchSizes.size(), 3u);  // 150 packets cannot fit two batches of 64
    for (std::size_t size : collector.batchSizes) EXPECT_LE(size, TunPacketFlow::kMaxBatch);
    for (const auto& thread : collector.threads) EXPECT_EQ(thread, io.thread.get_id());
  });
}

TEST(TunPacketFlow, AReadArmedAcrossARestartIsServedByTheNewDevice) {
  VELTRUNE_REQUIRE_NETNS();
  inNewNetNamespace([] {
    IoThread io;
    TunPacketFlow flow(io.context);
    ASSERT_EQ(flow.open(kDevice), std::nullopt);
    Collector collector(flow, 1);
    collector.arm();
    flow.close();
    EXPECT_FALSE(flow.isOpen());
    EXPECT_TRUE(run("ip link show vtflow0 2>/dev/null").empty()) << "the device outlived close()";
    // Armed while closed, too: the read waits for the next open().
    collector.arm();
    ASSERT_EQ(flow.open(kDevice), std::nullopt);
    bringUp();
    sendNumbered(7, 1);
    ASSERT_TRUE(collector.wait());
    std::lock_guard lock(collector.mutex);
    EXPECT_EQ(collector.numbers, std::vector<int>{7});
    EXPECT_EQ(collector.batchSizes.size(), 1u);
  });  // destroyed with the I/O thread still running and nothing armed
}

TEST(TunPacketFlow, CloseFromAnotherThreadWaitsForTheBatchInDeliveryAndEndsReading) {
  VELTRUNE_REQUIRE_NETNS();
  inNewNetNamespace([] {
    IoThread io;
    auto flow = std::make_unique<TunPacketFlow>(io.context);
    ASSERT_EQ(flow->open(kDevice), std::nullopt);
    bringUp();
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<int> calls{0};
    auto releaseFuture = release.get_future().share();
    flow->readPackets([&, releaseFuture](std::vector<Packet>, std::vector<int>) {
      ++calls;
      entered.set_value();
      releaseFuture.wait();
      // Re-armed just before the device goes: never called, and no use of the closed flow.
      flow->readPackets([&](std::vector<Packet>, std::vector<int>) { ++calls; });
    });
    sendNumbered(0, 3);
    ASSERT_EQ(entered.get_future().wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);

    auto closed = std::async(std::launch::async, [&] { flow->close(); });
    EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout) << "close() did not wait for the handler";
    release.set_value();
    ASSERT_EQ(closed.wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // a quiet period for a (wrong) late delivery
    EXPECT_EQ(calls.load(), 1);
    flow.reset();  // an armed read is released with the flow while the I/O thread runs
  });
}

// A plain TUN device (no offloads) standing for the next hop's wire: what the kernel sends
// through it is read here exactly as it would leave. -1 when it cannot be made.
int openNextHop(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// This namespace forwards what enters the device for 10.78.0.0/24 out through a second device. A
// forwarding kernel checks no TCP checksum, and splits a joined packet with fresh checksums: a
// segment that came damaged would leave with a checksum that vouches for the damage. Each must
// leave with the checksum it came with, true or false, so the host behind drops the damaged one.
TEST(TunPacketFlow, ForwardedSegmentsLeaveWithTheChecksumsTheyCameWith) {
  VELTRUNE_REQUIRE_NETNS();
  inNewNetNamespace([] {
    namespace seg = veltrune::testing::segments;
    IoThread io;
    TunPacketFlow flow(io.context);
    ASSERT_EQ(flow.open(kDevice), std::nullopt);
    bringUp();
    const int next = openNextHop("vtnext0");
    ASSERT_GE(next, 0);
    run("ip link set vtnext0 up && ip route add 10.78.0.0/24 dev vtnext0 && sysctl -qw net.ipv4.ip_forward=1 && "
        "sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.vtflow0.rp_filter=0");

    // 10.77.0.3 (beside this end, on the device's network) sends to 10.78.0.5, behind the next hop.
    seg::Segment shape;
    shape.source = 0x0A4D0003;
    shape.destination = 0x0A4E0005;
    std::vector<Packet> packets = seg::run(8, 1388, 0, 1000, shape);
    seg::damageWord(packets[2], 100, +1);  // alone among good ones
    seg::damageWord(packets[5], 100, +1);  // two whose errors cancel out
    seg::damageWord(packets[6], 100, -1);
    std::map<std::uint32_t, bool> verifies;  // by sequence number, as sent
    for (const auto& packet : packets) verifies[seg::get32(packet, 24)] = seg::tcpChecksumGood(packet);
    ASSERT_TRUE(flow.writePackets(packets, std::vector<int>(packets.size(), 2)));

    std::map<std::uint32_t, Packet> left;
    const auto deadline = std::chrono::steady_clock::now() + veltrune::testing::mustHappenWithin();
    Packet buffer(65536);
    while (left.size() < packets.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{next, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const auto n = ::read(next, buffer.data(), buffer.size());
      if (n < 40 || buffer[0] != 0x45 || buffer[9] != 6) continue;
      Packet packet(buffer.begin(), buffer.begin() + n);
      left[seg::get32(packet, 24)] = packet;
    }
    ::close(next);
    ASSERT_EQ(left.size(), packets.size()) << "not every segment was forwarded";
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const std::uint32_t seq = seg::get32(packets[i], 24);
      const Packet& out = left[seq];
      EXPECT_EQ(out[8], 63) << "segment " << i << " was not forwarded";
      EXPECT_TRUE(std::equal(out.begin() + 20, out.end(), packets[i].begin() + 20, packets[i].end()))
          << "segment " << i << " left with other TCP bytes";
      EXPECT_EQ(seg::tcpChecksumGood(out), verifies[seq]) << "segment " << i;
    }
  });
}

}  // namespace
}  // namespace veltrune::platform
