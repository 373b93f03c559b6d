#pragma once
// A raw TCP peer on loopback for the connection tests: plain sockets, so the bytes on the wire are
// exactly what a test writes. Reads pump the Qt event loop while they wait, so the connection under
// test (on this thread) keeps running.

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

#include "tests/Support/QtWait.h"

namespace veltrune::rd::test {

using ByteVec = std::vector<std::uint8_t>;

// Waits for what must come run the event loop, so the connection under test keeps running, and
// give up only after mustHappenWithin() (tests/Support/QtWait.h).
using veltrune::testing::kMustHappenWithinMs;
using veltrune::testing::processEventsFor;
using veltrune::testing::processEventsUntil;

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // accept() pumps events while it waits
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, 8);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Waits (pumping events) for the connection under test to arrive.
  int accept() {
    int client = -1;
    processEventsUntil([&] {
      client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      return client >= 0;
    });
    return client;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool writeAll(int fd, const ByteVec& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      continue;
    }
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly n bytes (pumping events), or fewer if the stream ends or time runs out.
inline ByteVec readBytes(int fd, std::size_t n, int timeoutMs = kMustHappenWithinMs) {
  ByteVec out;
  out.reserve(n);
  std::uint8_t buf[65536];
  processEventsUntil(
      [&] {
        while (out.size() < n) {
          const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
          if (got == 0) return true;
          if (got < 0) return false;
          out.insert(out.end(), buf, buf + got);
        }
        return true;
      }, std::chrono::milliseconds(timeoutMs));
  return out;
}

// True once the peer has closed its side (pumping events meanwhile); data before the end is dropped.
inline bool waitForEof(int fd, int timeoutMs = kMustHappenWithinMs) {
  std::uint8_t buf[65536];
  return processEventsUntil(
      [&] {
        for (;;) {
          const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (got == 0) return true;
          if (got < 0) return errno == ECONNRESET;
        }
      }, std::chrono::milliseconds(timeoutMs));
}

inline ByteVec frame(const ByteVec& body) {
  // Sized once and filled in place (GCC 12 takes an insert after four bytes for an overflow).
  ByteVec out(body.size() + 4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

}  // namespace veltrune::rd::test
