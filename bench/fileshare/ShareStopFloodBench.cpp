// Two scenes against the share's HTTP server on loopback:
//
//   stop    8 clients (8 source addresses) ask for a listing of a 200,000-entry folder; while the
//           listings are being made, stop() is called. Prints how long stop() kept its caller (the
//           GUI thread in the program), per round and the median.
//   flood   one address (127.0.0.2) asks for a 50,000-entry folder and resets at once, as fast as
//           16 threads can, for a few seconds; meanwhile another address (127.0.0.3) asks for a
//           small file every 20 ms. Prints that client's latency (median, p90, worst), the rate
//           of the flood and the server's CPU (it runs in a child process so that its CPU is its own).
//
// Usage: share_stop_flood_bench [stop|flood|both] [--rounds N] [--seconds N]
// Makes its folders under the system's temporary directory and removes them; talks to
// 127.0.0.0/8 only; every loop is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "App/FileShare/FileShareHttpServer.h"
#include "Shared/BrokenPipe.h"

namespace {

using namespace veltrune::fileshare;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Folder {
  explicit Folder(const char* tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  void many(const std::string& name, int count) const {
    std::filesystem::create_directories(path / name);
    char file[64];
    for (int i = 0; i < count; ++i) {
      std::snprintf(file, sizeof file, "entry-%07d-with-a-name-of-some-length.txt", i);
      std::ofstream(path / name / file);
    }
  }
  std::filesystem::path path;
};

int connectFrom(std::uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void resetClose(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

FileShareHttpOptions loopbackOptions() {
  FileShareHttpOptions options;
  options.port = 0;
  options.bindAddress = "127.0.0.1";
  options.allowLoopback = true;
  return options;
}

void stopScene(int rounds) {
  Folder folder("share-stop-bench");
  std::printf("making 200,000 entries...\n");
  std::fflush(stdout);
  folder.many("many", 200000);
  const std::string request = "GET /many/ HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    auto server = std::make_unique<FileShareHttpServer>(
        loopbackOptions(), std::make_shared<FileShareRequestHandler>(folder.path.string(), nullptr));
    if (server->start()) std::abort();
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {
      const std::string source = "127.0.0." + std::to_string(10 + i);
      const int fd = connectFrom(server->port(), source.c_str());
      if (fd < 0) std::abort();
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      clients.push_back(fd);
    }
    std::this_thread::sleep_for(150ms);  // the listings are being made (one takes about a second)
    const auto before = Clock::now();
    server->stop();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    times.push_back(ms);
    std::printf("round %d: stop() took %.3f ms\n", round + 1, ms);
    server.reset();
    for (const int fd : clients) ::close(fd);
    std::this_thread::sleep_for(1500ms);  // what was left to end on its own ends
  }
  std::printf("stop during 8 listings of 200,000 entries: median %.3f ms, worst %.3f ms\n", median(times),
              *std::max_element(times.begin(), times.end()));
}

long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // Fields after the name start at the state (3rd field); utime and stime are the 14th and 15th.
  return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

void floodScene(int seconds) {
  Folder folder("share-flood-bench");
  folder.many("many", 50000);
  std::ofstream(folder.path / "small.txt") << "small";

  int portPipe[2];
  if (::pipe(portPipe) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(portPipe[0]);
    FileShareHttpServer server(loopbackOptions(),
                               std::make_shared<FileShareRequestHandler>(folder.path.string(), nullptr));
    if (server.start()) _exit(1);
    const std::uint16_t port = server.port();
    [[maybe_unused]] const auto written = ::write(portPipe[1], &port, sizeof port);
    ::close(portPipe[1]);
    ::pause();  // ended by SIGTERM
    _exit(0);
  }
  ::close(portPipe[1]);
  std::uint16_t port = 0;
  if (::read(portPipe[0], &port, sizeof port) != sizeof port) std::abort();
  ::close(portPipe[0]);

  const std::string flood = "GET /many/ HTTP/1.1\r\nHost: bench\r\n\r\n";
  const std::string small = "GET /small.txt HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::atomic<bool> done{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> attackers;
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  const long ticksBefore = cpuTicks(child);
  for (int i = 0; i < 16; ++i) {
    attackers.emplace_back([&] {
      while (!done.load() && Clock::now() < until) {
        const int fd = connectFrom(port, "127.0.0.2");
        if (fd < 0) continue;
        ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
        resetClose(fd);
        sent.fetch_add(1);
      }
    });
  }
  std::vector<double> latencies;
  int failures = 0;
  std::this_thread::sleep_for(500ms);  // the flood is running
  while (Clock::now() + 100ms < until) {
    const auto before = Clock::now();
    const int fd = connectFrom(port, "127.0.0.3");
    bool ok = false;
    if (fd >= 0) {
      ::send(fd, small.data(), small.size(), MSG_NOSIGNAL);
      std::string got;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      ok = got.size() > 5 && got.compare(got.size() - 5, 5, "small") == 0;
      ::close(fd);
    }
    if (ok) {
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    } else {
      ++failures;
    }
    std::this_thread::sleep_for(20ms);
  }
  done.store(true);
  for (auto& t : attackers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long ticks = cpuTicks(child) - ticksBefore;
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))];
  };
  std::printf("flood of GET /many/ + reset from one address: %.0f requests/s; server CPU %.0f %%\n",
              static_cast<double>(sent.load()) / elapsed,
              100.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / elapsed);
  std::printf("another address's GET of a small file: %zu answered, %d failed; median %.2f ms, p90 %.2f ms, worst %.2f ms\n",
              latencies.size(), failures, at(0.5), at(0.9), latencies.empty() ? 0.0 : latencies.back());
}

}  // namespace

int main(int argc, char** argv) {
  veltrune::ignoreBrokenPipes();
  std::string scene = "both";
  int rounds = 5, seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::clamp(std::atoi(argv[++i]), 1, 20);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::clamp(std::atoi(argv[++i]), 1, 60);
    } else if (arg == "stop" || arg == "flood" || arg == "both") {
      scene = arg;
    } else {
      std::fprintf(stderr, "usage: %s [stop|flood|both] [--rounds N] [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (scene != "flood") stopScene(rounds);
  if (scene != "stop") floodScene(seconds);
  return 0;
}
