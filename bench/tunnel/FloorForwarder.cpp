// bench_tunnel_floor: the least that a userspace TUN-over-TCP tunnel through a relay costs on
// this machine, so that the other rows of bench/tunnel/run.sh can be read against it. It has the
// shape of packetmoor's path (TUN <-> TCP in A and B, a relay between the two TCP connections)
// and none of its work: no encryption, no multiplexing, no threads, one read and one write per
// packet and hop. Whatever a real tunnel adds on top of this row is its own.
//
//   bench_tunnel_floor relay PORT
//       listens on 0.0.0.0:PORT, accepts exactly two TCP connections and copies bytes both ways.
//   bench_tunnel_floor tun IFNAME HOST PORT
//       attaches to (or creates) the TUN device IFNAME, connects to HOST:PORT (IPv4), and carries
//       each packet as a 2-byte big-endian length followed by the packet.
//
// Exit status: 0 when the peer closes, 1 on a setup or I/O error (with a message on stderr),
// 2 on bad usage. Measuring equipment only: no authentication, never expose its port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrune::bench {
namespace {

constexpr std::size_t maxPacket = 65535;             // what a 2-byte length can carry
constexpr std::size_t maxFrame = 2 + maxPacket;
constexpr std::size_t streamBufferSize = 256 * 1024;  // room for several frames per read

int fail(const char* what) {
  std::fprintf(stderr, "bench_tunnel_floor: %s\n", what);
  return 1;
}

int failErrno(const char* what) {
  std::fprintf(stderr, "bench_tunnel_floor: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_tunnel_floor relay PORT\n"
               "       bench_tunnel_floor tun IFNAME HOST PORT\n");
  return 2;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setNoDelay(int fd) {
  int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

// A peer that resets or vanishes has closed, as far as a measurement is concerned.
bool isPeerGone(int error) { return error == ECONNRESET || error == EPIPE || error == ETIMEDOUT; }

int pollRetrying(pollfd* fds, nfds_t count) {
  for (;;) {
    int ready = poll(fds, count, -1);
    if (ready >= 0 || errno != EINTR) return ready;
  }
}

// Bytes waiting to be sent on a non-blocking socket whose send buffer was full. While a direction
// has bytes here its source is not read, so back-pressure reaches the sender instead of a queue.
struct Pending {
  std::vector<unsigned char> bytes;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
};

enum class SendResult { done, partial, peerGone, failed };

// One send attempt; whatever the socket does not take stays in `pending`.
SendResult sendOrKeep(int fd, const unsigned char* data, std::size_t size, Pending& pending) {
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return isPeerGone(errno) ? SendResult::peerGone : SendResult::failed;
  }
  if (sent == size) return SendResult::done;
  // `data` may live in pending.bytes itself (a retry); memmove keeps that safe.
  std::size_t rest = size - sent;
  std::memmove(pending.bytes.data(), data + sent, rest);
  pending.begin = 0;
  pending.end = rest;
  return SendResult::partial;
}

SendResult flushPending(int fd, Pending& pending) {
  SendResult result = sendOrKeep(fd, pending.bytes.data() + pending.begin, pending.end - pending.begin, pending);
  if (result == SendResult::done) pending.begin = pending.end = 0;
  return result;
}

// Reads once from a socket; 0 means the peer closed, -1 nothing to read now, -2 an error.
ssize_t receiveOnce(int fd, unsigned char* into, std::size_t room) {
  for (;;) {
    ssize_t n = recv(fd, into, room, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    return isPeerGone(errno) ? 0 : -2;
  }
}

// --- relay ---------------------------------------------------------------------------------------

int runRelay(std::uint16_t port) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return failErrno("socket");
  int one = 1;
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failErrno("SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failErrno("bind");
  if (listen(listener, 4) != 0) return failErrno("listen");

  int peers[2];
  for (int& peer : peers) {
    for (;;) {
      peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer >= 0) break;
      if (errno != EINTR && errno != ECONNABORTED) return failErrno("accept");
    }
    if (!setNoDelay(peer) || !setNonBlocking(peer)) return failErrno("socket options");
  }
  close(listener);

  // pending[i] holds what was read from peers[i] and not yet taken by peers[1 - i].
  Pending pending[2];
  for (Pending& p : pending) p.bytes.resize(streamBufferSize);
  std::vector<unsigned char> buffer(streamBufferSize);
  pollfd fds[2];
  for (;;) {
    for (int i = 0; i < 2; ++i) {
      fds[i].fd = peers[i];
      fds[i].events = static_cast<short>((pending[i].empty() ? POLLIN : 0) | (pending[1 - i].empty() ? 0 : POLLOUT));
      fds[i].revents = 0;
    }
    if (pollRetrying(fds, 2) < 0) return failErrno("poll");
    for (int i = 0; i < 2; ++i) {
      const int from = peers[i], to = peers[1 - i];
      if ((fds[i].revents & POLLOUT) != 0) {
        SendResult result = flushPending(from, pending[1 - i]);
        if (result == SendResult::peerGone) return 0;
        if (result == SendResult::failed) return failErrno("send");
      }
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (!pending[i].empty()) {
        // Not reading this side while its bytes wait; a hang-up here means it is gone.
        if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) return 0;
        continue;
      }
      ssize_t n = receiveOnce(from, buffer.data(), buffer.size());
      if (n == 0) return 0;
      if (n == -1) continue;
      if (n < 0) return failErrno("recv");
      SendResult result = sendOrKeep(to, buffer.data(), static_cast<std::size_t>(n), pending[i]);
      if (result == SendResult::peerGone) return 0;
      if (result == SendResult::failed) return failErrno("send");
    }
  }
}

// --- TUN end -------------------------------------------------------------------------------------

int openTun(const char* name) {
  if (std::strlen(name) == 0 || std::strlen(name) >= IFNAMSIZ) {
    std::fprintf(stderr, "bench_tunnel_floor: interface name must be 1 to %d characters\n", IFNAMSIZ - 1);
    return -1;
  }
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    failErrno("open /dev/net/tun");
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name, std::strlen(name));
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    failErrno("TUNSETIFF");
    close(fd);
    return -1;
  }
  if (!setNonBlocking(fd)) {
    failErrno("TUN O_NONBLOCK");
    close(fd);
    return -1;
  }
  return fd;
}

int runTun(const char* interfaceName, const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return fail("HOST must be an IPv4 address");

  int tun = openTun(interfaceName);
  if (tun < 0) return 1;
  int stream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (stream < 0) return failErrno("socket");
  if (!setNoDelay(stream)) return failErrno("TCP_NODELAY");
  int connected;
  do connected = connect(stream, reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (connected != 0 && errno == EINTR);
  if (connected != 0) return failErrno("connect");
  if (!setNonBlocking(stream)) return failErrno("O_NONBLOCK");

  // Uplink: a packet is read straight behind its 2-byte length, so the frame leaves in one send.
  std::vector<unsigned char> frame(maxFrame);
  Pending uplink;
  uplink.bytes.resize(maxFrame);
  // Downlink: the stream is read into `inbound` and cut into frames; a frame split across reads
  // waits at [begin, end) for the rest.
  std::vector<unsigned char> inbound(streamBufferSize);
  std::size_t begin = 0, end = 0;
  bool toldTunRefusal = false;

  pollfd fds[2];
  for (;;) {
    // While a frame waits for the socket the TUN is not read: its own queue then drops, as a
    // full link would.
    fds[0] = {uplink.empty() ? tun : -1, POLLIN, 0};
    fds[1] = {stream, static_cast<short>(POLLIN | (uplink.empty() ? 0 : POLLOUT)), 0};
    if (pollRetrying(fds, 2) < 0) return failErrno("poll");

    if ((fds[1].revents & POLLOUT) != 0) {
      SendResult result = flushPending(stream, uplink);
      if (result == SendResult::peerGone) return 0;
      if (result == SendResult::failed) return failErrno("send");
    }

    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      ssize_t n;
      do n = read(tun, frame.data() + 2, maxPacket);
      while (n < 0 && errno == EINTR);
      if (n > 0) {
        frame[0] = static_cast<unsigned char>(n >> 8);
        frame[1] = static_cast<unsigned char>(n);
        SendResult result = sendOrKeep(stream, frame.data(), static_cast<std::size_t>(n) + 2, uplink);
        if (result == SendResult::peerGone) return 0;
        if (result == SendResult::failed) return failErrno("send");
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return failErrno("TUN read");
      }
    }

    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = receiveOnce(stream, inbound.data() + end, inbound.size() - end);
      if (n == 0) return 0;
      if (n == -2) return failErrno("recv");
      if (n > 0) {
        end += static_cast<std::size_t>(n);
        while (end - begin >= 2) {
          std::size_t length = (std::size_t{inbound[begin]} << 8) | inbound[begin + 1];
          if (end - begin < 2 + length) break;
          if (length > 0) {
            ssize_t written;
            do written = write(tun, inbound.data() + begin + 2, length);
            while (written < 0 && errno == EINTR);
            // A packet the kernel refuses is dropped, as a link would drop it; the stream goes on.
            if (written < 0 && !toldTunRefusal) {
              std::fprintf(stderr, "bench_tunnel_floor: TUN refused a packet (%s); dropping such packets\n",
                           std::strerror(errno));
              toldTunRefusal = true;
            }
          }
          begin += 2 + length;
        }
        if (begin == end) {
          begin = end = 0;
        } else if (inbound.size() - end < maxFrame) {
          // Move the partial frame to the front only when the room behind it could not hold a
          // whole frame, so most reads need no copy.
          std::memmove(inbound.data(), inbound.data() + begin, end - begin);
          end -= begin;
          begin = 0;
        }
      }
    }
  }
}

}  // namespace
}  // namespace veltrune::bench

int main(int argc, char** argv) {
  using namespace veltrune::bench;
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "relay" && argc == 3) {
    auto port = parsePort(argv[2]);
    if (!port) return fail("PORT must be 1 to 65535");
    return runRelay(*port);
  }
  if (mode == "tun" && argc == 5) {
    auto port = parsePort(argv[4]);
    if (!port) return fail("PORT must be 1 to 65535");
    return runTun(argv[2], argv[3], *port);
  }
  return usage();
}
