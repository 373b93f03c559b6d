// packetmoor follows the shared settings file while it runs: a change its watch sees (the folder
// made after the start, the file written in place, replaced, turned into a link), and on SIGHUP
// one it cannot see (the link's target changed in another folder). The real daemon, with its
// lines on stderr; it opens no TUN device, as no tunnel is started.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/Support/Wait.h"

namespace veltrune::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrune::testing::mustHappenWithin;

// The daemon started with its stderr on a pipe; its lines are read as they come.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeEnds[1], 2);
      std::vector<char*> argv;
      args.insert(args.begin(), PACKETMOOR_PATH);
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(PACKETMOOR_PATH, argv.data());
      ::_exit(127);
    }
    ::close(pipeEnds[1]);
    out_ = pipeEnds[0];
  }
  ~Daemon() {
    if (pid_ > 0) stop(SIGKILL);
    if (out_ >= 0) ::close(out_);
  }

  // Whether a line holding `text` comes within `wait` (lines seen before count too, once).
  bool awaitLine(const std::string& text, std::chrono::milliseconds wait = mustHappenWithin()) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (it->find(text) == std::string::npos) continue;
        lines_.erase(lines_.begin(), it + 1);
        return true;
      }
      // What is in the pipe already is read even when no time is left.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready == 0 && left.count() <= 0) return false;
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      partial_.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1)) {
        lines_.push_back(partial_.substr(0, end));
      }
    }
  }
  void signal(int number) const { ::kill(pid_, number); }
  // Signals the daemon and waits (at most mustHappenWithin()) for it; its exit status, or -1.
  int stop(int number) {
    ::kill(pid_, number);
    int status = 0;
    if (veltrune::testing::waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// Asks the daemon for its status on a connection of its own; whether the answer came.
bool statusAnswered(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  const std::string body = R"({"id": 1, "method": "status"})";
  std::string request(4, '\0');
  for (int i = 0; i < 4; ++i) request[static_cast<std::size_t>(i)] = static_cast<char>(body.size() >> (24 - 8 * i));
  request += body;
  std::string reply;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    answered = veltrune::testing::waitUntil([&] {
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) reply.append(buffer, static_cast<std::size_t>(got));
      return got == 0 || reply.find(R"("ok":true)") != std::string::npos;
    });
    answered = answered && reply.find(R"("ok":true)") != std::string::npos;
  }
  ::close(fd);
  return answered;
}

// Written whole under another name, then renamed into place, as configuration tools save.
void replace(const fs::path& path, const std::string& text) {
  write(path.string() + ".new", text);
  fs::rename(path.string() + ".new", path);
}

TEST(PacketmoorLogLevel, FollowsTheSharedSettingsFileAndRereadsItOnSighup) {
  const fs::path root = fs::path(::testing::TempDir()) / ("packetmoor-level-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "state");
  fs::create_directories(root / "elsewhere");
  const fs::path folder = root / "etc" / "veltrune";
  const fs::path settings = folder / "shared.conf";
  Daemon daemon({"--socket", (root / "control.sock").string(), "--state-dir", (root / "state").string(),
                 "--group", "veltrune-level-test-nogroup", "--log-stderr", "--shared-settings", settings.string()});
  ASSERT_TRUE(daemon.awaitLine("packetmoor ready"));
  const std::string changedTo = "日志级别改为 ";

  fs::create_directories(folder);
  replace(settings, "TunnelLogLevel=debug\n");
  EXPECT_TRUE(daemon.awaitLine(changedTo + "DEBUG"));
  write(settings, "TunnelLogLevel=info\n");
  EXPECT_TRUE(daemon.awaitLine(changedTo + "INFO"));

  // A link to a file in another folder: making the link is seen, a change of its target is not.
  write(root / "elsewhere" / "real.conf", "TunnelLogLevel=debug\n");
  fs::create_symlink(root / "elsewhere" / "real.conf", settings.string() + ".link");
  fs::rename(settings.string() + ".link", settings);
  EXPECT_TRUE(daemon.awaitLine(changedTo + "DEBUG"));
  write(root / "elsewhere" / "real.conf", "TunnelLogLevel=info\n");
  // This change is one the daemon does not see (the watch is on the folder, not on the link's
  // target), so the level that follows comes from SIGHUP. A barrier shows the watch had its turn:
  // the write queued any event of a watch at once, and the watch and the control socket share the
  // daemon's one I/O thread, where a connection made after the write is accepted only in a turn
  // of its loop that reports that event too, and the status is answered there. A line the watch
  // wrote is in the pipe before the answer.
  ASSERT_TRUE(statusAnswered(root / "control.sock"));
  EXPECT_FALSE(daemon.awaitLine(changedTo + "INFO", 0ms)) << "the daemon saw a change of the link's target";
  daemon.signal(SIGHUP);
  EXPECT_TRUE(daemon.awaitLine(changedTo + "INFO"));

  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrune::daemon
