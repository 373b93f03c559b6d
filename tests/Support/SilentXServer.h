#pragma once
// An X display whose server accepts connections and never answers them: what a client sees of a
// server that hangs, or of a host whose packets stop once the connection stands. It listens on
// loopback TCP port 6000 + N, so the display "127.0.0.1:N" reaches it; N is the first number from
// 100 up whose port this program can hold (tests/Support/HeldPort.h). Connections are counted as
// they are accepted and held, unanswered, until hangUp(), `hangUpAfter` past their accept, or the
// end of the object.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/Support/HeldPort.h"

namespace veltrune::testing {

class SilentXServer {
 public:
  // `hangUpAfter`: closes each connection that long after accepting it (a bound for a client that
  // would otherwise wait for ever); none: holds them.
  explicit SilentXServer(std::optional<std::chrono::seconds> hangUpAfter = std::nullopt) : hangUpAfter_(hangUpAfter) {
    for (int n = 100; n < 1000 && !port_; ++n) {
      try {
        HeldPort held("127.0.0.1", static_cast<std::uint16_t>(6000 + n));
        held.listen();
        port_.emplace(std::move(held));
        number_ = n;
      } catch (const std::runtime_error&) {
      }
    }
    if (!port_) throw std::runtime_error("no port from 6100 to 6999 could be held for a silent X display");
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    thread_ = std::thread([this] { run(); });
  }
  ~SilentXServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    poke();
    thread_.join();
    for (const auto& held : held_) ::close(held.first);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  SilentXServer(const SilentXServer&) = delete;
  SilentXServer& operator=(const SilentXServer&) = delete;

  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }
  int accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Until `count` connections have been accepted, for at most 30 s.
  bool waitForAccepted(int count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return accepted_ >= count; });
  }
  // Closes every connection held now: a client waiting for the server's answer sees the end.
  void hangUp() {
    {
      std::lock_guard lock(mutex_);
      hangUpNow_ = true;
    }
    poke();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !hangUpNow_; });
  }

 private:
  using Clock = std::chrono::steady_clock;

  void poke() {
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  }

  void run() {
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (hangUpNow_) {
          for (const auto& held : held_) ::close(held.first);
          held_.clear();
          hangUpNow_ = false;
          changed_.notify_all();
        }
        const auto now = Clock::now();
        for (auto it = held_.begin(); hangUpAfter_ && it != held_.end();) {
          if (it->second <= now) {
            ::close(it->first);
            it = held_.erase(it);
          } else {
            const auto left = std::min<std::int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(it->second - now).count(), 60000);
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
            ++it;
          }
        }
      }
      pollfd polled[2] = {{port_->fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(polled, 2, timeout) < 0) continue;
      if (polled[1].revents & POLLIN) {
        char buffer[64];
        [[maybe_unused]] const auto drained = ::read(wake_[0], buffer, sizeof buffer);
      }
      if (polled[0].revents & POLLIN) {
        const int fd = ::accept4(port_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        held_.emplace_back(fd, Clock::now() + hangUpAfter_.value_or(std::chrono::seconds(0)));
        ++accepted_;
        changed_.notify_all();
      }
    }
  }

  const std::optional<std::chrono::seconds> hangUpAfter_;
  std::optional<HeldPort> port_;
  int number_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<int, Clock::time_point>> held_;  // guarded; each with its hang-up time
  int accepted_ = 0;
  bool hangUpNow_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrune::testing
