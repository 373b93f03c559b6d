#pragma once
// TCP ports for tests that must know a port before anything listens on it, or that need a port
// nothing listens on. A port taken from the kernel and closed again is free for anyone: another
// test's outgoing connection may take it as its local port, or another listener may bind it, and
// the test then fails by chance. A held port is a socket bound to the port that never listens:
// connects to it are refused (RST), the kernel gives it to no outgoing connection and to no bind
// for "any port", and a server that sets SO_REUSEADDR (every server here does) can still listen on
// it, since the hold sets it too and does not listen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrune::testing {

class HeldPort {
 public:
  // Binds `address` (IPv4) on `port` (0: one the kernel picks).
  explicit HeldPort(const char* address = "0.0.0.0", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    socklen_t length = sizeof sin;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::inet_pton(AF_INET, address, &sin.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error(std::string("cannot hold a port on ") + address);
    }
    port_ = ntohs(sin.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(HeldPort&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
  HeldPort& operator=(HeldPort&&) = delete;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // Listens on the port: a server that starts there finds it in use.
  void listen() {
    if (::listen(fd_, 1) != 0) throw std::runtime_error("cannot listen on a held port");
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Another program listening on `port` of `address` (IPv4), beside any hold of that port, while
// the object lives.
inline HeldPort listeningOn(std::uint16_t port, const char* address = "0.0.0.0") {
  HeldPort held(address, port);
  held.listen();
  return held;
}

// A port on `address` held for the rest of the test program: nothing listens on it unless a test
// makes a server (with SO_REUSEADDR) listen there.
inline std::uint16_t heldPort(const char* address = "0.0.0.0") {
  static std::mutex mutex;
  static std::vector<HeldPort> held;  // closed when the program exits
  HeldPort port(address);
  const std::uint16_t number = port.port();
  std::lock_guard lock(mutex);
  held.push_back(std::move(port));
  return number;
}

}  // namespace veltrune::testing
