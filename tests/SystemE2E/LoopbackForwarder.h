#pragma once
// Carries TCP connections made to 127.0.0.1:<port> inside a network namespace to a port on the
// test's own loopback, where the HTTPS test API listens (it binds loopback only, and its
// certificate names 127.0.0.1). A socket keeps the namespace it was made in, so one thread of
// the test serves every namespace; nothing but loopback is ever reached.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltrune::e2e {

class LoopbackForwarder {
 public:
  LoopbackForwarder() { if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe"); }
  ~LoopbackForwarder() {
    stop_ = true;
    (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, _] : listeners_) ::close(fd);
    for (auto& [fd, _] : pairs_) ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  LoopbackForwarder(const LoopbackForwarder&) = delete;
  LoopbackForwarder& operator=(const LoopbackForwarder&) = delete;

  // Listens on 127.0.0.1 (a free port) inside namespace `ns` and forwards to 127.0.0.1:`target`
  // here; returns the port in the namespace. Call before start().
  int forward(const std::string& ns, int target) {
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::setns(home, CLONE_NEWNET);
    ::close(home);
    ::close(there);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      throw std::runtime_error("listen in " + ns);
    listeners_[fd] = target;
    return ntohs(a.sin_port);
  }

  void start() { thread_ = std::thread([this] { run(); }); }

 private:
  static int connectHere(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  void run() {
    char buffer[16384];
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (auto& [fd, _] : listeners_) fds.push_back({fd, POLLIN, 0});
      for (auto& [fd, _] : pairs_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      std::vector<int> dead;
      for (const auto& p : fds) {
        if (p.fd == wake_[0] || p.revents == 0) continue;
        if (auto l = listeners_.find(p.fd); l != listeners_.end()) {
          const int client = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) continue;
          const int upstream = connectHere(l->second);
          if (upstream < 0) {
            ::close(client);
            continue;
          }
          pairs_[client] = upstream;
          pairs_[upstream] = client;
          continue;
        }
        auto pair = pairs_.find(p.fd);
        if (pair == pairs_.end()) continue;
        // Blocking writes are fine here: the peers are a test's HTTPS client and server.
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        if (n <= 0 || ::send(pair->second, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) dead.push_back(p.fd);
      }
      for (int fd : dead) {
        auto pair = pairs_.find(fd);
        if (pair == pairs_.end()) continue;
        const int other = pair->second;
        pairs_.erase(fd);
        pairs_.erase(other);
        ::close(fd);
        ::close(other);
      }
    }
  }

  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::map<int, int> listeners_;  // listening socket -> target port
  std::map<int, int> pairs_;      // each side of a carried connection -> the other side
  std::thread thread_;
};

}  // namespace veltrune::e2e
