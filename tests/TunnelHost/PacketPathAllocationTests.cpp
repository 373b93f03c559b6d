// The packet path of two daemons, in one process and on real devices, counted for allocations: a
// TCP flow from member A to member B through the test relay (A's TUN device, its uplink, the relay
// session, the relay, B's session, B's TUN device, and B's acknowledgments the other way). After a
// warm-up, every buffer the path needs exists and is reused, so a burst of thousands of packets
// must not allocate on either daemon's I/O thread. The kernel hands A's sends over as 64 KiB
// offload packets, so A's reads are split into segments, as in the daemon. Beside it, two of the
// pieces that make it so: a read handler re-armed without allocating, and segments split into
// kept buffers.
//
// Namespaces: the test body runs in a namespace of its own (A's device, the relay, every socket of
// the sessions); B's device and the TCP server live in a second one, entered by B's thread only.
// Both devices have IPv6 off, as the daemon's host sets its own: otherwise the kernel's IPv6
// router solicitations and listener reports, sent seconds after a device comes up, reach the
// uplink, which logs each as an invalid packet, and a log line allocates.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "Platform/Tunnel/SegmentCoalescer.h"
#include "Platform/Tunnel/TunPacketFlow.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelClient.h"
#include "TunnelCore/TunnelSession.h"
#include "tests/TunnelHost/AllocationCount.h"
#include "tests/TunnelHost/NetNamespace.h"
#include "tools/testrelay/TestRelay.h"
#include "tests/Support/Wait.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using testing::inNewNetNamespace;
using testing::run;

constexpr const char* kKeyText = "alloc-test-key-text-of-32-bytes!";  // 32 bytes, test-only
constexpr std::uint16_t kServerPort = 5301;

// A host that hands out a TUN device's packet flow and applies nothing: the test sets the device
// up itself, in the namespace the device belongs to. Completions run on the I/O thread, after
// the call, as a host's do.
class DeviceHost final : public platform::TunnelHost {
 public:
  explicit DeviceHost(asio::io_context& io) : flow(io), io_(io) {}
  void setTunnelNetworkSettings(std::optional<platform::TunnelNetworkSettings>, Completion completion) override {
    asio::post(io_, [completion = std::move(completion)] { completion(std::nullopt); });
  }
  void revertDNSSettings(Completion completion) override {
    asio::post(io_, [completion = std::move(completion)] { completion(std::nullopt); });
  }
  platform::PacketFlow& packetFlow() override { return flow; }
  void cancelTunnelWithError(std::optional<platform::TunnelCancelError>) override {}

  platform::TunPacketFlow flow;

 private:
  asio::io_context& io_;
};

// One daemon: its I/O thread (in the test body's namespace, where the relay is), its device and
// its tunnel client. Heartbeats and time-outs are far beyond the test, so nothing but packets
// happens on the I/O thread while it is counted.
struct Member {
  Member(const std::string& address, std::uint16_t relayPort) : host(context) {
    TunnelSessionOptions options;
    options.multiplexer.keepAliveInterval = 120s;
    options.multiplexer.deadPeerTimeout = 240s;
    options.handshakeGrace = 120s;
    TunnelClientConfiguration configuration;
    configuration.uniqId = "alloc-" + address;
    configuration.identity = "member-" + address;
    configuration.clusterID = 7;
    configuration.gw = "10.66.0.1";
    configuration.internalIP = address;
    configuration.internalMask = 24;
    configuration.serverIP = "127.0.0.1";
    configuration.serverPort = relayPort;
    configuration.cipher = kKeyText;
    client = std::make_shared<TunnelClient>(
        configuration, std::make_shared<TunnelSessionFactory>(context, counter, limiter, options), counter, limiter);
    thread = std::thread([this] { context.run(); });
  }
  // The I/O thread ends before anything its handlers use; what is left of them goes with the
  // io_context, last.
  ~Member() {
    client->stop();
    host.flow.close();
    work.reset();
    context.stop();
    thread.join();
    client.reset();
  }
  bool start() {
    std::promise<bool> started;
    client->start(host, [&](std::optional<TunnelError> error) { started.set_value(!error); });
    auto future = started.get_future();
    return future.wait_for(veltrune::testing::mustHappenWithin()) == std::future_status::ready && future.get();
  }
  // Runs `body` on the I/O thread and waits for it.
  void onIoThread(const std::function<void()>& body) {
    std::promise<void> done;
    asio::post(context, [&] {
      body();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::uint64_t uploaded() const { return counter.snapshot().upload; }

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  TrafficCounter counter;
  RateLimiter limiter;
  DeviceHost host;
  std::shared_ptr<TunnelClient> client;
  std::thread thread;
};

// Member B's side of the kernel: a thread in a namespace of its own that opens B's device there,
// sets it up and serves one TCP connection, counting what arrives.
class FarSide {
 public:
  explicit FarSide(platform::TunPacketFlow& flow) {
    thread_ = std::thread([this, &flow] { serve(flow); });
  }
  ~FarSide() {
    stopping_ = true;
    // Wakes an accept or a read; the descriptors are closed once the thread has ended.
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    thread_.join();
    if (connection_ >= 0) ::close(connection_);
    if (listener_ >= 0) ::close(listener_);
  }
  // False when the namespace or the device could not be made.
  bool waitReady() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, veltrune::testing::mustHappenWithin(), [&] { return ready_.has_value(); }) && *ready_;
  }
  bool waitReceived(std::uint64_t total) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, veltrune::testing::mustHappenWithin(), [&] { return received_ >= total; });
  }

 private:
  void serve(platform::TunPacketFlow& flow) {
    const bool ok = ::unshare(CLONE_NEWNET) == 0 && !flow.open("vtallocb") &&
                    run("ip link set lo up && echo 1 > /proc/sys/net/ipv6/conf/vtallocb/disable_ipv6 && "
                        "ip addr add 10.66.0.3/24 dev vtallocb && ip link set vtallocb mtu 1400 up && echo ok") ==
                        "ok\n" &&
                    listen();
    {
      std::lock_guard lock(mutex_);
      ready_ = ok;
    }
    changed_.notify_all();
    if (ok) {
      connection_ = ::accept(listener_, nullptr, nullptr);
      std::vector<char> buffer(256 * 1024);
      while (!stopping_ && connection_ >= 0) {
        const auto n = ::read(connection_, buffer.data(), buffer.size());
        if (n <= 0) break;
        {
          std::lock_guard lock(mutex_);
          received_ += static_cast<std::uint64_t>(n);
        }
        changed_.notify_all();
      }
    }
    flow.close();  // while its namespace still exists
  }
  bool listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kServerPort);
    ::inet_pton(AF_INET, "10.66.0.3", &address.sin_addr);
    return listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(listener_, 1) == 0;
  }

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> listener_{-1};
  std::atomic<int> connection_{-1};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> ready_;
  std::uint64_t received_ = 0;
};

// Sends `chunks` chunks of `chunkSize` bytes on `fd`, each once the one before has arrived, so no
// more than a chunk is ever on its way: the path's buffers never need more than the warm-up made.
bool sendChunks(int fd, FarSide& far, std::uint64_t& sent, int chunks, std::size_t chunkSize) {
  const std::vector<char> chunk(chunkSize, 'v');
  for (int i = 0; i < chunks; ++i) {
    std::size_t offset = 0;
    while (offset < chunk.size()) {
      const auto n = ::send(fd, chunk.data() + offset, chunk.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) return false;
      offset += static_cast<std::size_t>(n);
    }
    sent += chunk.size();
    if (!far.waitReceived(sent)) return false;
  }
  return true;
}

// Allocations the calling thread makes while `body` runs.
template <class Body>
std::uint64_t allocationsOf(Body&& body) {
  testing::countAllocationsOnThisThread(true);
  const std::uint64_t before = testing::countedAllocations();
  body();
  const std::uint64_t made = testing::countedAllocations() - before;
  testing::countAllocationsOnThisThread(false);
  return made;
}

// A read handler that holds its reader through a shared_ptr is armed for every batch: it must
// cost no allocation (std::function allocates for any target that is not trivially copyable),
// and every handler, kept inline or on the heap, must release what it holds exactly once.
template <std::size_t Extra>
void checkHandlerHolding(std::uint64_t expectedAllocations) {
  auto reader = std::make_shared<int>(0);
  const std::uint64_t made = allocationsOf([&] {
    const std::array<char, Extra> more{};
    platform::PacketFlow::ReadHandler handler = [reader, more](std::vector<platform::Packet>, std::vector<int>) {
      (void)more;  // only its size counts
      ++*reader;
    };
    platform::PacketFlow::ReadHandler moved(std::move(handler));
    platform::PacketFlow::ReadHandler other;
    other = std::move(moved);
    other.swap(handler);
    EXPECT_TRUE(handler && !other && !moved);
    handler({}, {});
    other = std::move(handler);
    other = nullptr;
  });
  EXPECT_EQ(made, expectedAllocations) << Extra << " bytes beside the shared_ptr";
  EXPECT_EQ(*reader, 1);
  EXPECT_EQ(reader.use_count(), 1) << "the handler's target was not destroyed once";
}

TEST(PacketPathAllocations, AReadHandlerHoldingItsReaderIsArmedWithoutAllocating) {
  checkHandlerHolding<0>(0);
  checkHandlerHolding<16>(0);
  checkHandlerHolding<64>(1);  // too large to keep inline: one allocation, freed once
}

// A TCP/IPv4 send of `segments` full segments of `gso` bytes, as the kernel hands it over with
// segmentation offload (its checksums are made by the split).
platform::Packet offloadedSend(std::size_t segments, std::size_t gso) {
  platform::Packet packet(40 + segments * gso, 0);
  const std::size_t total = packet.size();
  const std::uint8_t ip[] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0x12, 0x34,
                             0x40, 0, 64, 6, 0, 0, 10, 66, 0, 2, 10, 66, 0, 3};
  std::copy(std::begin(ip), std::end(ip), packet.begin());
  const std::uint8_t tcp[] = {0x9c, 0x40, 0x14, 0xb5, 0, 0, 0x10, 0, 0, 0, 0, 1, 0x50, 0x18, 0x01, 0xf5};
  std::copy(std::begin(tcp), std::end(tcp), packet.begin() + 20);
  for (std::size_t i = 40; i < total; ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  return packet;
}

TEST(PacketPathAllocations, SplittingIntoKeptBuffersAllocatesNothingAndGivesTheSameSegments) {
  const platform::Packet send = offloadedSend(45, 1348);
  std::vector<platform::Packet> fresh;
  ASSERT_TRUE(platform::splitSegments(send, 1348, fresh));
  ASSERT_EQ(fresh.size(), 45u);

  std::vector<platform::Packet> spare(45);
  std::vector<const std::uint8_t*> kept;
  for (auto& buffer : spare) {
    buffer.reserve(platform::kPacketBufferCapacity);
    kept.push_back(buffer.data());
  }
  std::vector<platform::Packet> out;
  out.reserve(45);
  bool split = false;
  EXPECT_EQ(allocationsOf([&] { split = platform::splitSegments(send, 1348, out, spare); }), 0u);
  ASSERT_TRUE(split);
  EXPECT_EQ(out, fresh);
  EXPECT_TRUE(spare.empty());
  for (const auto& segment : out)
    EXPECT_NE(std::find(kept.begin(), kept.end(), segment.data()), kept.end()) << "a segment in a new buffer";

  // Too few kept buffers: the rest are made, and the segments are the same.
  std::vector<platform::Packet> two(2), outOfTwo;
  ASSERT_TRUE(platform::splitSegments(send, 1348, outOfTwo, two));
  EXPECT_EQ(outOfTwo, fresh);
}

TEST(PacketPathAllocations, ABurstThroughBothDaemonsAllocatesNothingOnTheirIoThreadsAfterAWarmUp) {
  VELTRUNE_REQUIRE_NETNS();
  inNewNetNamespace([] {
    ASSERT_EQ(run("ip link set lo up && echo ok"), "ok\n");
    testrelay::RelayOptions relayOptions;
    relayOptions.keyText = kKeyText;
    relayOptions.log = [](std::string_view) {};
    relayOptions.multiplexer.deadPeerTimeout = 240s;  // the members send no heartbeat in the test
    testrelay::TestRelay relay(relayOptions);
    ASSERT_FALSE(relay.start());

    Member a("10.66.0.2", relay.port());
    ASSERT_EQ(a.host.flow.open("vtalloca"), std::nullopt);
    ASSERT_EQ(run("echo 1 > /proc/sys/net/ipv6/conf/vtalloca/disable_ipv6 && ip addr add 10.66.0.2/24 dev vtalloca && "
                  "ip link set vtalloca mtu 1400 up && echo ok"),
              "ok\n");
    Member b("10.66.0.3", relay.port());
    FarSide far(b.host.flow);
    ASSERT_TRUE(far.waitReady()) << "member B's namespace or device";
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kServerPort);
    ::inet_pton(AF_INET, "10.66.0.3", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "through the tunnel";

    // Warm-up: chunks of 1 MiB, which leave as several 64 KiB offload packets at once. Below, no
    // more than 64 KiB is ever on its way, so no batch, queue or pool needs more than it had here.
    std::uint64_t sent = 0;
    ASSERT_TRUE(sendChunks(fd, far, sent, 24, 1024 * 1024));

    const std::uint64_t uploadBefore = a.uploaded();
    a.onIoThread([] { testing::countAllocationsOnThisThread(true); });
    b.onIoThread([] { testing::countAllocationsOnThisThread(true); });
    const std::uint64_t before = testing::countedAllocations();
    ASSERT_TRUE(sendChunks(fd, far, sent, 256, 64 * 1024));  // 16 MiB: about 12,000 segments
    const std::uint64_t allocations = testing::countedAllocations() - before;
    a.onIoThread([] { testing::countAllocationsOnThisThread(false); });
    b.onIoThread([] { testing::countAllocationsOnThisThread(false); });
    ::close(fd);

    const std::uint64_t packets = (a.uploaded() - uploadBefore) / 1400;
    ASSERT_GT(packets, 10'000u) << "A's uplink carried the burst";
    EXPECT_EQ(allocations, 0u) << "allocations on the daemons' I/O threads over a burst of about " << packets
                               << " packets";
  });
}

}  // namespace
}  // namespace veltrune
