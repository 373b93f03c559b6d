// Node choice over 20 candidate nodes whose handshakes take 5 to 62 ms: the probes run at the
// same moment, so a choice costs about the slowest candidate, not the sum of all of them. Then
// the site host scan of a silent /24 (nothing answers its 24 hosts on any of the 5 ports): all
// 120 attempts start together, so it lasts one scan time-out (1.0 s), not two.
//
// The candidates are addresses routed into a TUN device of this program, in a network
// namespace it creates; a responder thread answers each SYN with a SYN-ACK after the delay of
// its address (the kernel here has no netem to delay loopback). Needs root; nothing leaves the
// namespace.
//
//   node_choice_bench [--rounds N]

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "App/Network/NodeChoice.h"

namespace {

using namespace veltrune::network;
using Clock = std::chrono::steady_clock;

constexpr int kCandidates = 20;
constexpr int kPort = 7000;

// 5 to 62 ms, 3 ms apart, so scheduling noise on a shared machine cannot reorder them; the 12th
// candidate (id 11) is the fastest.
int delayMs(int index) { return 5 + 3 * ((index * 7 + 3) % 20); }
std::string address(int index) { return "10.204.0." + std::to_string(10 + index); }

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (size & 1) sum += static_cast<std::uint32_t>(data[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A SYN-ACK for the SYN in `in` (IPv4 without options, TCP).
std::vector<std::uint8_t> synAck(const std::uint8_t* in) {
  std::vector<std::uint8_t> out(40, 0);
  out[0] = 0x45;
  out[3] = 40;
  out[6] = 0x40;  // don't fragment
  out[8] = 64;
  out[9] = IPPROTO_TCP;
  std::memcpy(&out[12], in + 16, 4);  // source: the SYN's destination
  std::memcpy(&out[16], in + 12, 4);
  const std::uint16_t ipSum = checksum(out.data(), 20);
  out[10] = static_cast<std::uint8_t>(ipSum >> 8);
  out[11] = static_cast<std::uint8_t>(ipSum);
  const std::uint8_t* syn = in + 20;
  std::uint8_t* tcp = out.data() + 20;
  std::memcpy(tcp, syn + 2, 2);
  std::memcpy(tcp + 2, syn, 2);
  tcp[4] = 0x12, tcp[5] = 0x34, tcp[6] = 0x56, tcp[7] = 0x78;  // our sequence number
  std::uint32_t ack = (static_cast<std::uint32_t>(syn[4]) << 24 | syn[5] << 16 | syn[6] << 8 | syn[7]) + 1;
  tcp[8] = static_cast<std::uint8_t>(ack >> 24), tcp[9] = static_cast<std::uint8_t>(ack >> 16);
  tcp[10] = static_cast<std::uint8_t>(ack >> 8), tcp[11] = static_cast<std::uint8_t>(ack);
  tcp[12] = 5 << 4;
  tcp[13] = 0x12;  // SYN, ACK
  tcp[14] = 0xff, tcp[15] = 0xff;
  std::uint8_t pseudo[12];
  std::memcpy(pseudo, &out[12], 8);
  pseudo[8] = 0, pseudo[9] = IPPROTO_TCP, pseudo[10] = 0, pseudo[11] = 20;
  std::uint32_t sum = 0;
  for (int i = 0; i < 12; i += 2) sum += static_cast<std::uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
  const std::uint16_t tcpSum = checksum(tcp, 20, sum);
  tcp[16] = static_cast<std::uint8_t>(tcpSum >> 8), tcp[17] = static_cast<std::uint8_t>(tcpSum);
  return out;
}

// Reads the device; answers SYNs to the candidates after their delays. Stops on `stop`.
void respond(int fd, const std::atomic<bool>& stop) {
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> packet;
    bool operator>(const Due& other) const { return at > other.at; }
  };
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
  std::uint8_t buffer[2048];
  while (!stop) {
    int wait = 50;
    if (!due.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due.top().at - Clock::now()).count();
      wait = static_cast<int>(std::clamp<long long>(left, 0, 50));
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait) > 0) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n >= 40 && (buffer[0] >> 4) == 4 && (buffer[0] & 0xf) == 5 && buffer[9] == IPPROTO_TCP && (buffer[33] & 0x12) == 0x02) {
        const int index = buffer[19] - 10;  // last octet of the destination
        if (buffer[18] == 0 && index >= 0 && index < kCandidates)  // 10.204.1.0/24 stays silent
          due.push({Clock::now() + std::chrono::milliseconds(delayMs(index)), synAck(buffer)});
      }
    }
    while (!due.empty() && due.top().at <= Clock::now()) {
      if (::write(fd, due.top().packet.data(), due.top().packet.size()) < 0) {
      }
      due.pop();
    }
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  if (::geteuid() != 0) {
    std::fprintf(stderr, "node_choice_bench needs root (a network namespace and a TUN device)\n");
    return 2;
  }
  const std::string ns = "vnb" + std::to_string(::getpid());
  if (sh("ip netns add " + ns) != 0) return 2;
  const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) return 2;
  ::close(target);
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "vbench0", IFNAMSIZ - 1);
  if (tun < 0 || ::ioctl(tun, TUNSETIFF, &request) != 0) return 2;
  sh("ip link set lo up");
  sh("ip addr add 10.204.0.1/24 dev vbench0");
  sh("ip link set vbench0 up");
  std::atomic<bool> stop{false};
  std::thread responder([&] { respond(tun, stop); });

  int argcQt = 1;
  QCoreApplication app(argcQt, argv);
  TcpProber prober;
  std::vector<veltrune::Node> nodes;
  for (int i = 0; i < kCandidates; ++i) {
    veltrune::Node node;
    node.id = i;
    node.ip = address(i);
    node.port = kPort;
    node.name = "node-" + std::to_string(i);
    nodes.push_back(node);
  }
  auto runUntil = [](const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  };

  std::vector<double> together, oneByOne;
  int right = 0;
  {
    // A first choice warms the route and the sockets' paths up; it is not counted.
    std::optional<NodeChoice> warmUp;
    chooseFastestNode(prober, nodes, 3.0, &prober, [&](NodeChoice c) { warmUp = c; });
    runUntil([&] { return warmUp.has_value(); });
  }
  for (int round = 0; round < rounds; ++round) {
    std::optional<NodeChoice> choice;
    QElapsedTimer clock;
    clock.start();
    chooseFastestNode(prober, nodes, 3.0, &prober, [&](NodeChoice c) { choice = c; });
    runUntil([&] { return choice.has_value(); });
    together.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    right += choice && choice->best && choice->best->node.id == 11;
    if (std::getenv("NODE_CHOICE_TRACE") && choice && choice->best) std::printf("round %d: node %lld %lld ms\n", round, static_cast<long long>(choice->best->node.id), static_cast<long long>(choice->best->latencyMs));
  }
  for (int round = 0; round < std::min(rounds, 3); ++round) {
    // The same probes one after the other, for comparison.
    QElapsedTimer clock;
    clock.start();
    for (const auto& node : nodes) {
      bool done = false;
      prober.probe(QString::fromStdString(node.ip), kPort, 3.0, &prober, [&](ProbeResult) { done = true; });
      runUntil([&] { return done; });
    }
    oneByOne.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  // Routed into the device, where nobody answers: every attempt waits for its deadline.
  sh("ip route add 10.204.1.0/24 dev vbench0");
  std::vector<double> scans;
  for (int round = 0; round < std::min(rounds, 5); ++round) {
    std::optional<std::vector<SiteHost>> found;
    QElapsedTimer clock;
    clock.start();
    prober.scanHosts("10.204.1.0/24", &prober, [&](std::vector<SiteHost> hosts) { found = std::move(hosts); });
    runUntil([&] { return found.has_value(); });
    scans.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
  }
  stop = true;
  responder.join();
  ::close(tun);
  sh("ip netns del " + ns);

  std::printf("node choice over %d candidates (handshakes of 5 to 62 ms), %d rounds\n", kCandidates, rounds);
  std::printf("  all probes at once:     median %.1f ms, min %.1f, max %.1f\n", median(together),
              *std::min_element(together.begin(), together.end()), *std::max_element(together.begin(), together.end()));
  std::printf("  one after the other:    median %.1f ms (for comparison)\n", median(oneByOne));
  std::printf("  the 5 ms node chosen:   %d of %d rounds\n", right, rounds);
  std::printf("site host scan of a silent /24 (24 hosts x 5 ports, 1.0 s time-out), %zu rounds\n", scans.size());
  std::printf("  median %.1f ms, min %.1f, max %.1f; most attempts open at once: %d\n", median(scans),
              *std::min_element(scans.begin(), scans.end()), *std::max_element(scans.begin(), scans.end()),
              prober.highWater());
  return 0;
}
