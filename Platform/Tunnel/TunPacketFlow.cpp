#include "Platform/Tunnel/TunPacketFlow.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrune::platform {

namespace {

void signal(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drain(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

}  // namespace

TunPacketFlow::~TunPacketFlow() { close(); }

std::optional<std::string> TunPacketFlow::open(const std::string& name) {
  if (isOpen()) return "the TUN device is already open";
  if (name.empty() || name.size() >= IFNAMSIZ) return "invalid interface name";
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    const int saved = errno;
    ::close(fd);
    return "cannot create TUN device " + name + ": " + std::strerror(saved);
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return std::string("eventfd: ") + std::strerror(errno);
  }
  {
    std::unique_lock lock(fdMutex_);
    fd_ = fd;
    wakeFd_ = wake;
  }
  name_ = request.ifr_name;
  {
    std::lock_guard lock(handlerMutex_);
    stopping_ = false;
  }
  reader_ = std::thread([this] { readLoop(); });
  return std::nullopt;
}

bool TunPacketFlow::isOpen() const {
  std::shared_lock lock(fdMutex_);
  return fd_ >= 0;
}

void TunPacketFlow::close() {
  {
    std::lock_guard lock(handlerMutex_);
    stopping_ = true;  // an armed handler stays armed for the next open()
  }
  if (reader_.joinable()) {
    {
      std::shared_lock lock(fdMutex_);
      if (wakeFd_ >= 0) signal(wakeFd_);
    }
    reader_.join();
  }
  std::unique_lock lock(fdMutex_);
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
}

namespace {
// The flow whose reading thread this is, if any: a re-arm from inside the handler needs no wake-up,
// since the loop looks for a handler before it polls again. Saves three system calls a batch.
thread_local const TunPacketFlow* readingFlow = nullptr;
}  // namespace

void TunPacketFlow::readPackets(ReadHandler handler) {
  {
    std::lock_guard lock(handlerMutex_);
    handler_ = std::move(handler);
  }
  if (readingFlow == this) return;
  std::shared_lock lock(fdMutex_);
  if (wakeFd_ >= 0) signal(wakeFd_);
}

bool TunPacketFlow::writePackets(const std::vector<Packet>& packets, const std::vector<int>& /*protocols*/) {
  std::shared_lock lock(fdMutex_);
  if (fd_ < 0) return false;
  for (const auto& packet : packets) {
    if (packet.empty()) continue;
    // A TUN write either takes the whole packet or fails; a packet the kernel refuses (bad
    // header) is dropped like any other lost packet.
    if (::write(fd_, packet.data(), packet.size()) < 0 && (errno == EBADF || errno == EIO)) return false;
  }
  return true;
}

void TunPacketFlow::readLoop() {
  int fd = -1;
  int wake = -1;
  {
    std::shared_lock lock(fdMutex_);
    fd = fd_;
    wake = wakeFd_;
  }
  readingFlow = this;
  std::vector<std::uint8_t> buffer(kMaxPacket);
  for (;;) {
    bool armed = false;
    {
      std::lock_guard lock(handlerMutex_);
      if (stopping_) return;
      armed = handler_.has_value();
    }
    // Read the device only while a handler waits, so unread packets stay in the kernel queue.
    pollfd fds[2] = {{wake, POLLIN, 0}, {fd, static_cast<short>(armed ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) drain(wake);
    if (!armed || !(fds[1].revents & (POLLIN | POLLERR | POLLHUP))) continue;

    std::vector<Packet> batch;
    while (batch.size() < kMaxBatch) {
      const auto n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) break;
      batch.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    if (batch.empty()) continue;
    std::optional<ReadHandler> handler;
    {
      std::lock_guard lock(handlerMutex_);
      if (stopping_) return;  // the batch is lost with the device, like any packet in flight
      handler.swap(handler_);
    }
    if (!handler) continue;
    std::vector<int> protocols(batch.size(), 2);
    (*handler)(std::move(batch), std::move(protocols));
  }
}

}  // namespace veltrune::platform
