#pragma once
// A viewer by hand that says hello and then only reads: a thread of its own takes every frame the
// host sends as it comes (so its kernel acknowledges at once) and counts them; it never pings and
// never sends input. Once the host's screen is still, nothing is on the way in either direction:
// what the host has left to notice a vanished viewer with is the kernel's keep-alive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "App/RemoteDesktop/Protocol.h"

namespace veltrune::rd::test {

class SilentViewer {
 public:
  // Connects from the calling thread's network namespace; connected() tells whether it did.
  SilentViewer(const char* host, std::uint16_t port, const std::string& pin, const std::string& name) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &sin.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    const Bytes body = Message{Hello{TavrelleProtocol::version, pin, name, 0, 0}}.encode();
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(body.size() >> 24),
                                       static_cast<std::uint8_t>(body.size() >> 16),
                                       static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    reader_ = std::thread([this] { read(); });
  }
  ~SilentViewer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SilentViewer(const SilentViewer&) = delete;
  SilentViewer& operator=(const SilentViewer&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool accepted() const { return accepted_; }
  int videoFrames() const { return videoFrames_; }

 private:
  void read() {
    std::vector<std::uint8_t> pending;
    std::uint8_t buffer[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) return;  // the host closed: nothing more comes
      pending.insert(pending.end(), buffer, buffer + got);
      while (pending.size() >= 4) {
        const std::size_t length = (std::size_t(pending[0]) << 24) | (std::size_t(pending[1]) << 16) |
                                   (std::size_t(pending[2]) << 8) | pending[3];
        if (pending.size() < 4 + length) break;
        try {
          const Message message = Message::decode(std::span(pending).subspan(4, length));
          if (const auto* ack = std::get_if<HelloAck>(&message.value)) accepted_ = ack->accepted;
          if (std::holds_alternative<VideoFrame>(message.value)) videoFrames_ += 1;
        } catch (const WireError&) {
          return;  // not our host: the test sees no frames
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(4 + length));
      }
    }
  }

  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<int> videoFrames_{0};
};

}  // namespace veltrune::rd::test
