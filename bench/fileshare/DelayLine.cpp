// Helper for run.sh: a link with a delay, for kernels without netem. Between two network
// interfaces (one end of each of two veth pairs, in a namespace the bench made for it), every
// frame that arrives on one leaves by the other DELAY_MS later, in order, both ways: a switch with
// a long wire. Frames are taken with their offload header (PACKET_VNET_HDR), so a sender's large
// segments cross whole and are cut to the MTU by the kernel on the far side. At most QUEUE_MIB of
// frames wait each way; beyond, frames are dropped, as by a router whose queue is full.
//
// Usage: bench_fileshare_delay_line IF_A IF_B DELAY_MS [QUEUE_MIB]
// Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOffloadHeader = 10;  // struct virtio_net_hdr

std::atomic<bool> stopping{false};

void onSignal(int) { stopping.store(true); }

int openEnd(const char* name) {
  const unsigned index = ::if_nametoindex(name);
  if (index == 0) return -1;
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  const int on = 1;
  // Room for a burst while this process waits for the processor: the line itself drops nothing
  // its queue has room for.
  const int buffer = 64 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Frame {
  Clock::time_point due;
  std::vector<char> bytes;  // the offload header, then the frame
};

// One way: from `in` to `out`, each frame `delay` after it came.
void carry(int in, int out, Clock::duration delay, std::size_t queueBytes) {
  std::deque<Frame> waiting;
  std::size_t held = 0;
  std::vector<char> buffer(kOffloadHeader + 65536 + 64);
  while (!stopping.load()) {
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
    if (!waiting.empty()) {
      wait = std::max(std::chrono::nanoseconds(0),
                      std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(waiting.front().due - Clock::now())));
    }
    const timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
    pollfd p{in, POLLIN, 0};
    const int ready = ::ppoll(&p, 1, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) {
      for (int turn = 0; turn < 256; ++turn) {
        const ssize_t n = ::recv(in, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        if (held + static_cast<std::size_t>(n) > queueBytes) continue;  // a full queue drops
        held += static_cast<std::size_t>(n);
        waiting.push_back({Clock::now() + delay, std::vector<char>(buffer.data(), buffer.data() + n)});
      }
    }
    const auto now = Clock::now();
    while (!waiting.empty() && waiting.front().due <= now) {
      const Frame& frame = waiting.front();
      [[maybe_unused]] const ssize_t sent = ::send(out, frame.bytes.data(), frame.bytes.size(), 0);  // a failure drops
      held -= frame.bytes.size();
      waiting.pop_front();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: %s IF_A IF_B DELAY_MS [QUEUE_MIB]\n", argv[0]);
    return 2;
  }
  const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(std::atof(argv[3])));
  const std::size_t queueBytes = static_cast<std::size_t>(argc == 5 ? std::atoi(argv[4]) : 32) << 20;
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  const int a = openEnd(argv[1]);
  const int b = openEnd(argv[2]);
  if (a < 0 || b < 0) {
    std::fprintf(stderr, "cannot open %s and %s: %s\n", argv[1], argv[2], std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread there([&] { carry(a, b, delay, queueBytes); });
  carry(b, a, delay, queueBytes);
  there.join();
  ::close(a);
  ::close(b);
  return 0;
}
