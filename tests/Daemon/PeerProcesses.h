#pragma once
// Peers of the control socket for the daemon's tests: a raw connection for what the typed client
// never sends, and processes with members' credentials (the socket tells users apart by the
// kernel's record of the peer, so other users need processes of their own).
//
// A child forked from the test process starts no threads and speaks the protocol by hand. The
// test process runs the server's threads, and a child forked while one of them held an allocator
// lock (the sanitizers' allocator does not release it in the child) would wait for it forever: a
// child that may be forked while the server works allocates nothing (statusAnswered, the
// flooders once under way), and every wait for a child has a deadline.
//
// Every wait for what must come (a reply, a close, a child's exit) gives up only after
// mustHappenWithin() (tests/Support/Wait.h).

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Support/Wait.h"

namespace veltrune::daemon::testing {

using namespace std::chrono_literals;
using veltrune::testing::mustHappenWithin;

// A receive time-out of mustHappenWithin() for `fd`.
inline void patientReceive(int fd) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(mustHappenWithin());
  const timeval timeout{static_cast<time_t>(seconds.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Whether the daemon has read every byte written to `fd` (a Unix stream socket): what it has not
// read yet is still charged to the writer's end.
inline bool allReadByPeer(int fd) {
  int unread = 0;
  return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
}

inline int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A raw connection, for what the typed client never sends.
class RawPeer {
 public:
  static std::array<std::uint8_t, 4> frameHeader(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  }
  static std::string frame(const std::string& body) {
    const auto header = frameHeader(static_cast<std::uint32_t>(body.size()));
    return std::string(header.begin(), header.end()) + body;
  }

  explicit RawPeer(const std::string& path) : fd_(connectTo(path)) {
    if (fd_ >= 0) patientReceive(fd_);
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void sendFrame(std::uint32_t length, const std::string& body) {
    const auto header = frameHeader(length);
    ASSERT_EQ(::send(fd_, header.data(), 4, MSG_NOSIGNAL), 4);
    if (!body.empty()) {
      ASSERT_EQ(::send(fd_, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    }
  }
  void send(const std::string& body) { sendFrame(static_cast<std::uint32_t>(body.size()), body); }
  // Many requests in one write, as a peer that pipelines them does.
  void sendAll(const std::vector<std::string>& bodies) {
    std::string bytes;
    for (const auto& body : bodies) bytes += frame(body);
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // For a peer the daemon may already have answered and closed (a refused one): what it wrote
  // before closing can still be read, so a failed send is no failure of its own. True when it
  // was all sent. Safe in a forked child.
  bool trySend(const std::string& body) {
    const auto bytes = frame(body);
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next message, or none when the daemon closed the connection (or nothing came within
  // mustHappenWithin()).
  std::optional<nlohmann::json> receive() {
    std::uint8_t header[4];
    if (!readAll(header, 4)) return std::nullopt;
    const std::uint32_t length = (header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    std::string body(length, '\0');
    if (!readAll(body.data(), length)) return std::nullopt;
    return nlohmann::json::parse(body, nullptr, false);
  }

 private:
  bool readAll(void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const auto n = ::recv(fd_, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

// A "status" on a fresh connection: the reply, or none when nothing came within mustHappenWithin().
inline std::optional<nlohmann::json> statusReply(const std::string& path) {
  RawPeer peer(path);
  if (!peer.connected()) return std::nullopt;
  peer.trySend(R"({"id":1,"method":"status"})");
  return peer.receive();
}

// Whether a "status" on a fresh connection is answered with success (within mustHappenWithin()).
// Allocates nothing, so a child forked while the server works may call it.
inline bool statusAnswered(const std::string& path) {
  const int fd = connectTo(path);
  if (fd < 0) return false;
  patientReceive(fd);
  static constexpr char kBody[] = R"({"id":1,"method":"status"})";
  constexpr std::size_t kLength = sizeof kBody - 1;
  char request[4 + kLength];
  const auto header = RawPeer::frameHeader(kLength);
  std::memcpy(request, header.data(), 4);
  std::memcpy(request + 4, kBody, kLength);
  bool ok = ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
  std::uint8_t replyHeader[4];
  ok = ok && ::recv(fd, replyHeader, 4, MSG_WAITALL) == 4;
  const std::size_t length = (std::size_t{replyHeader[0]} << 24) | (replyHeader[1] << 16) | (replyHeader[2] << 8) | replyHeader[3];
  char body[64 * 1024];
  ok = ok && length < sizeof body && ::recv(fd, body, length, MSG_WAITALL) == static_cast<ssize_t>(length);
  ::close(fd);
  if (!ok) return false;
  body[length] = '\0';
  return std::strstr(body, "\"ok\":true") != nullptr;
}

// Waits at most `timeout` for `child` to exit; kills it past that. Its exit code, or -1 when it
// was killed or ended by a signal.
inline int awaitChild(pid_t child, std::chrono::milliseconds timeout = mustHappenWithin()) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "a member's process did not end within " << timeout.count() << " ms";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process with the given credentials; true when it exits 0.
inline bool asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  return awaitChild(child) == 0;
}

// What the daemon did with `fd` within `timeout`: true when it closed the connection (after an
// error reply or without one), false when it kept it open.
inline bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return true;  // end of stream (or reset): the slot is free again
  }
}

// Exit codes of a member's process from 200 up say that it failed on its own side.
inline constexpr int kMemberFailed = 200;

// Member processes, each with a user id of its own and the group. A body gets the write end of
// `ready` (one byte once it is set up) and the read end of `proceed` (it ends when the test lets
// the members go on) and returns the process's exit code. Bodies start together once waitReady()
// is called, so every member is forked while the server has nothing of theirs to work on.
// closedByAll() counts the connections the daemon closed, of all members together: the processes
// share it.
class MemberProcesses {
 public:
  using Body = std::function<int(int ready, int proceed)>;

  MemberProcesses() {
    if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(proceed_, O_CLOEXEC) != 0 || ::pipe2(start_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
    }
    void* page = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      ADD_FAILURE() << "mmap";
      page = nullptr;
    }
    closedByAll_ = page ? new (page) std::atomic<int>(0) : &fallback_;
  }
  ~MemberProcesses() {
    finish();
    if (closedByAll_ != &fallback_) ::munmap(closedByAll_, sizeof(std::atomic<int>));
  }
  std::atomic<int>& closedByAll() { return *closedByAll_; }
  MemberProcesses(const MemberProcesses&) = delete;
  MemberProcesses& operator=(const MemberProcesses&) = delete;

  void add(uid_t uid, gid_t group, const Body& body) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready_[0]);
      ::close(proceed_[1]);
      ::close(start_[1]);
      char byte;
      while (::read(start_[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0) ::_exit(kMemberFailed);
      ::_exit(body(ready_[1], proceed_[0]));
    }
    ASSERT_GT(child, 0);
    children_.push_back(child);
  }

  // Waits until every member said it is ready; false when one ended before or time ran out.
  bool waitReady(std::chrono::milliseconds timeout = mustHappenWithin()) {
    closeChildEnds();
    std::size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count < children_.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{ready_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char byte = 0;
      if (::read(ready_[0], &byte, 1) != 1) break;  // every child ended
      ++count;
    }
    return count == children_.size();
  }

  // Lets the members go on and returns their exit codes, in the order they were added (-1: one
  // that did not exit by itself).
  std::vector<int> finish() {
    closeChildEnds();
    if (proceed_[1] >= 0) ::close(proceed_[1]);
    proceed_[1] = -1;
    std::vector<int> codes;
    for (pid_t child : children_) codes.push_back(awaitChild(child));
    children_.clear();
    if (ready_[0] >= 0) ::close(ready_[0]);
    ready_[0] = -1;
    return codes;
  }

 private:
  void closeChildEnds() {
    for (int* fd : {&ready_[1], &proceed_[0], &start_[1], &start_[0]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  int ready_[2] = {-1, -1};
  int proceed_[2] = {-1, -1};
  int start_[2] = {-1, -1};  // closed by the test to start the bodies
  std::vector<pid_t> children_;
  std::atomic<int> fallback_{0};
  std::atomic<int>* closedByAll_ = &fallback_;
};

// Whether the daemon closed its end of `fd`; reads what it wrote before. Does not wait.
inline bool hungUp(int fd) {
  char buffer[4096];
  for (;;) {
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// What the daemon closes, of all members together: `closedByAll` (MemberProcesses::closedByAll())
// and the number the test expects there.
struct ExpectedCloses {
  std::atomic<int>* closedByAll;
  int count;
};

// The end of a member's body: says it is ready, waits until the test lets it go, and returns the
// number of `fds` the daemon closed (from kMemberFailed up when the pipes fail). The closes the
// test expects must come (the wait gives up after mustHappenWithin()); any other close must not,
// and is looked for in a quiet period after them. The daemon decides every close of one event
// (a deadline, a newcomer let in) at once, so by the time the expected ones of that event have
// arrived, any wrong one made with them has too, however slow the machine.
inline int countClosedWhenLetGo(const std::vector<int>& fds, int ready, int proceed, ExpectedCloses expected) {
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1) return kMemberFailed + 6;
  if (::read(proceed, &byte, 1) < 0) return kMemberFailed + 7;
  std::vector<bool> seen(fds.size(), false);
  int closed = 0;
  const auto look = [&] {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (seen[i] || !hungUp(fds[i])) continue;
      seen[i] = true;
      ++closed;
      ++*expected.closedByAll;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + mustHappenWithin();
  for (look(); *expected.closedByAll < expected.count && std::chrono::steady_clock::now() < deadline; look()) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);  // the quiet period
  look();
  return closed;
}

// A member's body: holds `count` subscribed connections whose events it never reads; ready once
// all are subscribed; when let go, exits with the number of them the daemon had closed.
inline int holdSubscribers(const std::string& path, int count, int ready, int proceed, ExpectedCloses expected) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectTo(path);
    if (fd < 0) return kMemberFailed + 1;
    const auto request = RawPeer::frame(R"({"id":1,"method":"subscribe"})");
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return kMemberFailed + 2;
    // The reply's header and body: it says the subscription stands (an error would be shorter).
    std::uint8_t replyHeader[4];
    if (::recv(fd, replyHeader, 4, MSG_WAITALL) != 4) return kMemberFailed + 3;
    const std::size_t length = (replyHeader[0] << 24) | (replyHeader[1] << 16) | (replyHeader[2] << 8) | replyHeader[3];
    std::string body(length, '\0');
    if (length > 4096 || ::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) return kMemberFailed + 4;
    if (body.find("\"ok\":true") == std::string::npos) return kMemberFailed + 5;
    fds.push_back(fd);
  }
  return countClosedWhenLetGo(fds, ready, proceed, expected);
}

}  // namespace veltrune::daemon::testing
