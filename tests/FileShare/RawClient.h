#pragma once
// A plain TCP client for the share's tests: sends bytes as given (or one at a time) and reads
// until the server closes, with a bounded wait (mustHappenWithin(), tests/Support/Wait.h, unless a
// test gives a quiet period of its own).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "tests/Support/Wait.h"

namespace veltrune::fileshare {

struct RawResult {
  std::string bytes;
  bool closed = false;   // the server ended the stream (EOF or reset)
  bool reset = false;    // ECONNRESET
  std::string head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }
  std::string body() const {
    const auto end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : bytes.substr(end + 4);
  }
};

class RawClient {
 public:
  // `source`: the local address to connect from (any of 127.0.0.0/8 on loopback); `receiveBuffer`:
  // a receive buffer this small (set before connecting), so a peer that does not read stalls soon.
  RawClient(std::uint16_t port, const char* address = "127.0.0.1", const char* source = nullptr,
            int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool sendSlowly(std::string_view bytes, std::chrono::milliseconds gap) {
    for (char c : bytes) {
      if (!send(std::string_view(&c, 1))) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }

  // Reads until at least `count` bytes arrived, the server closes or `limit` passes.
  RawResult readSome(std::size_t count, std::chrono::milliseconds limit = veltrune::testing::mustHappenWithin()) {
    RawResult result;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (result.bytes.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        result.closed = true;
        break;
      }
      result.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return result;
  }

  // Ends the connection now: with a reset when `reset`, else with a FIN (which the kernel turns
  // into a reset itself when unread bytes are waiting).
  void leave(bool reset) {
    if (reset) {
      const linger abort{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd_);
    fd_ = -1;
  }

  // Reads until the server closes or `limit` passes without the stream ending.
  RawResult readAll(std::chrono::milliseconds limit = veltrune::testing::mustHappenWithin()) {
    RawResult result;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return result;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return result;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        result.bytes.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      result.closed = true;
      result.reset = n < 0 && errno == ECONNRESET;
      return result;
    }
  }

  // Whether the server (in this network namespace, over IPv4) has read every byte this client
  // sent: its end of the connection holds none unread (/proc/net/tcp). For waits on "the server
  // has taken the request" instead of a pause.
  bool readByServer() const {
    sockaddr_in self{}, peer{};
    socklen_t length = sizeof self;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &length) != 0) return false;
    length = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    // The kernel writes an address as the hex of its bytes in memory order, the port in host order.
    const auto key = [](const sockaddr_in& a) {
      char text[16];
      std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
      return std::string(text);
    };
    const std::string local = key(peer), remote = key(self);  // as the server's end sees them
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state, queues;
      fields >> slot >> from >> to >> state >> queues;
      if (from != local || to != remote) continue;
      const auto colon = queues.find(':');
      return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace veltrune::fileshare
