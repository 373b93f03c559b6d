#pragma once
// Peers for the host's tests and for bench_rd_strangers, on plain blocking sockets bound to chosen
// local addresses (127.0.0.0/8 is all local; an IPv6 source must be an address of the namespace):
// strangers that hold waiting places without ever sending a hello, on a thread of their own, and
// one try of a viewer whose hello follows its connect after a delay. Nothing here pumps a Qt event
// loop: the host runs on its own control thread.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/RemoteDesktop/Protocol.h"

namespace veltrune::rd::test {

// A TCP connection from `source` to `target`:`port` (both IPv4 or both IPv6 literals); -1 when
// it fails.
inline int connectFrom(const std::string& source, const std::string& target, std::uint16_t port) {
  const addrinfo hints{AI_NUMERICHOST | AI_NUMERICSERV, AF_UNSPEC, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
  addrinfo* from = nullptr;
  addrinfo* to = nullptr;
  int fd = -1;
  if (::getaddrinfo(source.c_str(), "0", &hints, &from) == 0 &&
      ::getaddrinfo(target.c_str(), std::to_string(port).c_str(), &hints, &to) == 0 && from->ai_family == to->ai_family) {
    fd = ::socket(to->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && (::bind(fd, from->ai_addr, from->ai_addrlen) != 0 || ::connect(fd, to->ai_addr, to->ai_addrlen) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (from != nullptr) ::freeaddrinfo(from);
  if (to != nullptr) ::freeaddrinfo(to);
  return fd;
}

// `message` with its 4-byte big-endian length in front.
inline Bytes framed(const Message& message) {
  const Bytes body = message.encode();
  // Sized once and filled in place (GCC 12 takes an insert after four bytes for an overflow).
  Bytes out(body.size() + 4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body.size() >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

// Whether the host has closed `fd`, without waiting; what arrived is dropped.
inline bool closedByHost(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

// Sends `hello` on `fd` and reads one frame back: the host's helloAck, or nothing when the send
// fails, the connection ends or times out first, or the frame is something else (or 64 KiB or
// more, or not decodable).
inline std::optional<HelloAck> helloAnswer(int fd, const Bytes& hello) {
  if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return std::nullopt;
  std::uint8_t header[4];
  if (::recv(fd, header, 4, MSG_WAITALL) != 4) return std::nullopt;
  const std::size_t n = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
  Bytes body(n);
  if (n >= 65536 || ::recv(fd, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return std::nullopt;
  try {
    const Message m = Message::decode(body);
    if (std::holds_alternative<HelloAck>(m.value)) return std::get<HelloAck>(m.value);
  } catch (const WireError&) {
  }
  return std::nullopt;
}

// A thread for each source, each running `body(source)`; when the object goes it sets
// stopping() and joins them. The peers below declare it last, so it goes first, while everything
// their threads use is still there.
class ThreadPerSource {
 public:
  ThreadPerSource(const std::vector<std::string>& sources, const std::function<void(const std::string&)>& body) {
    for (const std::string& source : sources) threads_.emplace_back([body, source] { body(source); });
  }
  ~ThreadPerSource() {
    stop_ = true;
    join();
  }
  ThreadPerSource(const ThreadPerSource&) = delete;
  ThreadPerSource& operator=(const ThreadPerSource&) = delete;

  bool stopping() const { return stop_; }
  std::size_t size() const { return threads_.size(); }
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> stop_{false};  // before threads_: set up before any thread reads it
  std::vector<std::thread> threads_;
};

// `perSource` connections from each source that never send anything; every one the host closes
// (or drops) is opened again within a few milliseconds, until the object goes. Each source runs
// on a thread of its own, as separate machines would: a connect that waits for the kernel's
// backlog holds up only its own source.
class Strangers {
 public:
  Strangers(const std::vector<std::string>& sources, int perSource, std::string target, std::uint16_t port)
      : target_(std::move(target)),
        port_(port),
        threads_(sources, [this, perSource](const std::string& s) { run(s, perSource); }) {}

  // Connections opened so far.
  long opened() const { return opened_; }

 private:
  void run(const std::string& source, int perSource) {
    std::vector<int> fds(static_cast<std::size_t>(perSource), -1);
    while (!threads_.stopping()) {
      for (int& fd : fds) {
        if (fd >= 0 && !closedByHost(fd)) continue;
        if (fd >= 0) ::close(fd);
        fd = connectFrom(source, target_, port_);
        if (fd >= 0) opened_ += 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::string target_;
  const std::uint16_t port_;
  std::atomic<long> opened_{0};
  ThreadPerSource threads_;
};

// A viewer that knows `pin`: connects from `source`, waits `helloDelay`, says hello, and reads
// the host's helloAck for at most `timeout`. Its connection when the host let it in, else -1.
inline int enterAsViewer(const std::string& source, const std::string& target, std::uint16_t port, const std::string& pin,
                         std::chrono::milliseconds helloDelay, std::chrono::milliseconds timeout) {
  const int fd = connectFrom(source, target, port);
  if (fd < 0) return -1;
  std::this_thread::sleep_for(helloDelay);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval limit{static_cast<time_t>(seconds.count()),
                      static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count())};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::optional<HelloAck> ack =
      helloAnswer(fd, framed(Message{Hello{TavrelleProtocol::version, pin, "viewer", 0, 0}}));
  const bool accepted = ack && ack->accepted;
  const timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  if (accepted) return fd;
  ::close(fd);
  return -1;
}

// Strangers that say hello with a wrong PIN, `perSource` times from each source, one connection
// after the other (connect, hello, the host's answer, hang up), each source on a thread of its
// own; refused() counts the answers that were refusals. Bounded: each source stops after its
// tries, or when the object goes.
class RefusedHellos {
 public:
  RefusedHellos(const std::vector<std::string>& sources, int perSource, std::string target, std::uint16_t port)
      : target_(std::move(target)),
        port_(port),
        threads_(sources, [this, perSource](const std::string& s) { run(s, perSource); }) {}

  void wait() { threads_.join(); }
  long refused() const { return refused_; }
  long tried() const { return tried_; }
  bool done() const { return finished_ == static_cast<long>(threads_.size()); }

 private:
  void run(const std::string& source, int perSource) {
    const Bytes hello = framed(Message{Hello{TavrelleProtocol::version, "000000", "stranger", 0, 0}});
    const timeval limit{30, 0};
    for (int i = 0; i < perSource && !threads_.stopping(); ++i) {
      const int fd = connectFrom(source, target_, port_);
      tried_ += 1;
      if (fd < 0) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (const std::optional<HelloAck> ack = helloAnswer(fd, hello); ack && !ack->accepted) refused_ += 1;
      ::close(fd);
    }
    finished_ += 1;
  }

  const std::string target_;
  const std::uint16_t port_;
  std::atomic<long> refused_{0};
  std::atomic<long> tried_{0};
  std::atomic<long> finished_{0};
  ThreadPerSource threads_;
};

// Strangers that send `bytes` on each connection and wait for the host to close it (the end of
// the stream or a reset), `perSource` connections from each source one after the other, each
// source on a thread of its own; closed() counts the connections the host closed. Bounded: each
// source stops after its connections (a host that never closes one costs 30 s of it), or when the
// object goes.
class ClosedStrangers {
 public:
  ClosedStrangers(const std::vector<std::string>& sources, int perSource, std::string target, std::uint16_t port, Bytes bytes)
      : target_(std::move(target)),
        port_(port),
        bytes_(std::move(bytes)),
        threads_(sources, [this, perSource](const std::string& s) { run(s, perSource); }) {}

  long closed() const { return closed_; }
  bool done() const { return finished_ == static_cast<long>(threads_.size()); }

 private:
  void run(const std::string& source, int perSource) {
    const timeval limit{30, 0};
    for (int i = 0; i < perSource && !threads_.stopping(); ++i) {
      const int fd = connectFrom(source, target_, port_);
      if (fd < 0) continue;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      if (::send(fd, bytes_.data(), bytes_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes_.size())) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        }
        if (n == 0 || errno == ECONNRESET) closed_ += 1;
      }
      ::close(fd);
    }
    finished_ += 1;
  }

  const std::string target_;
  const std::uint16_t port_;
  const Bytes bytes_;
  std::atomic<long> closed_{0};
  std::atomic<long> finished_{0};
  ThreadPerSource threads_;
};

// One try of such a viewer, which then leaves.
inline bool viewerGetsIn(const std::string& source, const std::string& target, std::uint16_t port, const std::string& pin,
                         std::chrono::milliseconds helloDelay, std::chrono::milliseconds timeout) {
  const int fd = enterAsViewer(source, target, port, pin, helloDelay, timeout);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace veltrune::rd::test
