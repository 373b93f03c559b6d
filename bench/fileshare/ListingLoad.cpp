// Helper for run.sh: GETs of one path as several members would send them, each member from its
// own loopback address with a few connections of its own, for a fixed time. A connection is kept
// for the next request when the answer allows it (Content-Length or chunked, no
// "Connection: close"), as a browser would; otherwise a new one is made.
//
// Usage: bench_fileshare_listing_load PORT PATH ADDRESSES CONNECTIONS SECONDS
//   ADDRESSES members at 127.0.5.1 and up (1 to 200), CONNECTIONS each (1 to 16), SECONDS (1 to 120)
// Prints one line: requests/s, failed requests, median and 99th percentile time of a request (ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/DescriptorLimit.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Target {
  std::uint16_t port;
  std::string request;
};

int connectFrom(const Target& target, std::uint32_t source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

enum class Outcome { keep, closed, failed };

// Reads one answer and throws its body away. `keep`: the connection may carry the next request.
Outcome readAnswer(int fd, std::vector<char>& buffer) {
  std::string head;
  std::size_t start = 0, end = 0;  // unread bytes of the body in `buffer`
  const auto fill = [&]() -> bool {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    start = 0;
    end = static_cast<std::size_t>(n);
    return true;
  };
  for (;;) {
    if (!fill()) return Outcome::failed;
    head.append(buffer.data(), end);
    const auto at = head.find("\r\n\r\n");
    if (at == std::string::npos) {
      if (head.size() > 65536) return Outcome::failed;
      continue;
    }
    start = end - (head.size() - at - 4);
    head.resize(at + 2);
    break;
  }
  if (head.compare(0, 12, "HTTP/1.1 200") != 0) return Outcome::failed;
  const std::string fields = lower(head);
  const bool closes = fields.find("\r\nconnection: close\r\n") != std::string::npos;
  const auto lengthAt = fields.find("\r\ncontent-length:");
  const bool chunked = fields.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos;

  if (lengthAt != std::string::npos) {
    std::uint64_t left = std::strtoull(fields.c_str() + lengthAt + 17, nullptr, 10);
    for (;;) {
      const std::uint64_t take = std::min<std::uint64_t>(left, end - start);
      left -= take;
      if (left == 0) return closes ? Outcome::closed : Outcome::keep;
      if (!fill()) return Outcome::failed;
    }
  }
  if (!chunked) {  // the body ends with the connection
    while (fill()) {
    }
    return Outcome::closed;
  }
  // Chunked: size lines, data, CR LF after each; a zero size, then trailer lines up to an empty one.
  enum class State { size, data, dataEnd, trailer } state = State::size;
  std::string line;
  std::uint64_t left = 0;
  for (;;) {
    while (start < end) {
      switch (state) {
        case State::size:
        case State::trailer: {
          const char c = buffer[start++];
          if (c != '\n') {
            line.push_back(c);
            break;
          }
          if (state == State::trailer) {
            if (line.empty() || line == "\r") return closes ? Outcome::closed : Outcome::keep;
          } else {
            left = std::strtoull(line.c_str(), nullptr, 16);
            state = left == 0 ? State::trailer : State::data;
          }
          line.clear();
          break;
        }
        case State::data: {
          const std::uint64_t take = std::min<std::uint64_t>(left, end - start);
          start += take;
          left -= take;
          if (left == 0) {
            state = State::dataEnd;
            left = 2;
          }
          break;
        }
        case State::dataEnd:
          ++start;
          if (--left == 0) state = State::size;
          break;
      }
    }
    if (!fill()) return Outcome::failed;
  }
}

}  // namespace

int main(int argc, char** argv) {
  veltrune::raiseDescriptorLimit();
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT PATH ADDRESSES CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int addresses = std::atoi(argv[3]);
  const int connections = std::atoi(argv[4]);
  const int seconds = std::atoi(argv[5]);
  if (port < 1 || port > 65535 || addresses < 1 || addresses > 200 || connections < 1 || connections > 16 ||
      seconds < 1 || seconds > 120) {
    std::fprintf(stderr, "out of range\n");
    return 2;
  }
  const Target target{static_cast<std::uint16_t>(port),
                      std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<std::uint64_t> failed{0};
  std::mutex timesMutex;
  std::vector<double> times;  // ms per answered request

  std::vector<std::thread> threads;
  for (int a = 0; a < addresses; ++a) {
    const std::uint32_t source = (127u << 24) | (5u << 8) | static_cast<std::uint32_t>(1 + a);
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, source] {
        std::vector<char> buffer(256 << 10);
        std::vector<double> mine;
        int fd = -1;
        while (Clock::now() < until) {
          const auto began = Clock::now();
          const bool reused = fd >= 0;
          if (fd < 0) fd = connectFrom(target, source);
          Outcome outcome = Outcome::failed;
          if (fd >= 0 && ::send(fd, target.request.data(), target.request.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(target.request.size())) {
            outcome = readAnswer(fd, buffer);
          }
          if (outcome != Outcome::keep && fd >= 0) {
            ::close(fd);
            fd = -1;
          }
          if (outcome == Outcome::failed) {
            if (!reused) ++failed;  // a kept connection the server had closed meanwhile: asked again
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        }
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(timesMutex);
        times.insert(times.end(), mine.begin(), mine.end());
      });
    }
  }
  for (auto& thread : threads) thread.join();
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times.empty() ? 0.0 : times[static_cast<std::size_t>(q * (times.size() - 1))]; };
  std::printf("%.0f %llu %.2f %.2f\n", static_cast<double>(times.size()) / seconds,
              static_cast<unsigned long long>(failed.load()), at(0.5), at(0.99));
  return 0;
}
