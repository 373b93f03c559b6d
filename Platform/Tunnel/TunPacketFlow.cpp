#include "Platform/Tunnel/TunPacketFlow.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "Platform/Tunnel/SegmentCoalescer.h"

namespace veltrune::platform {

// One opened device as the reactor sees it. Handlers hold it, not the flow: each of them checks
// `closed` under `mutex` before it touches the flow, and close() cannot finish while one holds
// that mutex, so a late completion never reaches a flow that is gone.
struct TunPacketFlow::Device {
  explicit Device(asio::io_context& io) : descriptor(io), buffer(sizeof(VirtioNetHeader) + kMaxPacket) {}
  std::mutex mutex;  // serializes the descriptor between the I/O thread and close()
  asio::posix::stream_descriptor descriptor;
  bool closed = false;
  std::vector<std::uint8_t> buffer;  // offload header and packet: the first of each batch lands here
};

namespace {

// Packet buffers kept for the next reads: enough for the largest batch of interface-sized packets
// (kMaxBatch and the segments of one offload packet); a rare larger buffer is not held for ever.
constexpr std::size_t kKeptBuffers = 4 * TunPacketFlow::kMaxBatch;
constexpr std::size_t kKeptBufferSize = 16 * 1024;

// Adds the packets of one read (`size` bytes of `buffer`, offload header first) to `batch`, in
// buffers taken from `spare`: a segmentation-offload packet split into the MTU-sized segments it
// stands for (what goes into the tunnel never changes size), a packet with a partial checksum
// completed.
void takePacket(const std::vector<std::uint8_t>& buffer, std::size_t size, std::vector<Packet>& batch,
                std::vector<Packet>& spare) {
  VirtioNetHeader offload;
  if (size <= sizeof offload) return;
  std::memcpy(&offload, buffer.data(), sizeof offload);
  const std::span<const std::uint8_t> bytes(buffer.data() + sizeof offload, size - sizeof offload);
  if (offload.gsoType == VirtioNetHeader::kGsoTcpV4) {
    splitSegments(bytes, offload.gsoSize, batch, spare);  // their checksums are made there
    return;
  }
  if (offload.gsoType != VirtioNetHeader::kGsoNone) return;  // not offered
  Packet packet = takeSpareBuffer(spare);
  packet.assign(bytes.begin(), bytes.end());
  if ((offload.flags & VirtioNetHeader::kNeedsChecksum) != 0 &&
      !completeChecksum(packet, offload.checksumStart, offload.checksumOffset)) {
    spare.push_back(std::move(packet));
    return;
  }
  batch.push_back(std::move(packet));
}

}  // namespace

TunPacketFlow::~TunPacketFlow() { close(); }

std::optional<std::string> TunPacketFlow::open(const std::string& name) {
  if (isOpen()) return "the TUN device is already open";
  if (name.empty() || name.size() >= IFNAMSIZ) return "invalid interface name";
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
  ifreq request{};
  // Every read and write carries a VirtioNetHeader first: what lets a write hand the kernel a run
  // of segments as one packet, and a read take a TCP send of up to 64 KiB at once.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) {
    const int saved = errno;
    ::close(fd);
    return "cannot create TUN device " + name + ": " + std::strerror(saved);
  }
  // TCP/IPv4 may come unsegmented and without its checksum: one read, split here, instead of one
  // read per segment. UDP, IPv6 and ECN-marked sends the kernel still segments itself. A kernel
  // that refuses keeps handing over whole packets, which works as well, only with more reads.
  (void)::ioctl(fd, TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));
  auto device = std::make_shared<Device>(io_);
  std::error_code ec;
  device->descriptor.assign(fd, ec);  // the descriptor owns fd from here on
  if (ec) {
    ::close(fd);
    return "cannot watch the TUN device: " + ec.message();
  }
  {
    std::unique_lock lock(fdMutex_);
    fd_ = fd;
  }
  name_ = request.ifr_name;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    device_ = device;
    reading_ = start = handler_.has_value();
  }
  if (start) asio::post(io_, [this, device] { startRead(this, device); });
  return std::nullopt;
}

bool TunPacketFlow::isOpen() const {
  std::shared_lock lock(fdMutex_);
  return fd_ >= 0;
}

void TunPacketFlow::close() {
  std::shared_ptr<Device> device;
  {
    std::unique_lock lock(mutex_);
    device = std::move(device_);
    device_ = nullptr;
    reading_ = false;
    // A batch on its way to the handler finishes before the device goes, as a reading thread
    // would be joined. The handler itself must not close (it would wait for itself).
    const auto self = std::this_thread::get_id();
    delivered_.wait(lock, [&] { return deliveringOn_ == std::thread::id{} || deliveringOn_ == self; });
  }
  std::unique_lock fdLock(fdMutex_);
  if (device) {
    std::lock_guard lock(device->mutex);
    device->closed = true;
    std::error_code ignored;
    device->descriptor.close(ignored);  // cancels the pending read; the device vanishes
  }
  fd_ = -1;
}

void TunPacketFlow::readPackets(ReadHandler handler) {
  std::shared_ptr<Device> device;
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    // Inside a delivery (the usual re-arm), the delivering side reads on when the handler returns.
    if (deliveringOn_ != std::thread::id{} || !device_ || reading_) return;
    reading_ = true;
    device = device_;
  }
  asio::post(io_, [this, device] { startRead(this, device); });
}

void TunPacketFlow::startRead(TunPacketFlow* flow, const std::shared_ptr<Device>& device) {
  std::lock_guard lock(device->mutex);
  if (device->closed) return;  // `flow` may be gone
  // A read, not a readiness wait: it is tried at once, so packets already queued in the kernel
  // never wait for an edge of the reactor that came while nobody was waiting.
  device->descriptor.async_read_some(asio::buffer(device->buffer),
                                     [flow, device](std::error_code ec, std::size_t n) { onReadable(flow, device, ec, n); });
}

void TunPacketFlow::onReadable(TunPacketFlow* flow, const std::shared_ptr<Device>& device, std::error_code ec,
                               std::size_t first) {
  std::vector<Packet> batch;
  std::vector<int> protocols;
  std::optional<ReadHandler> handler;
  {
    std::lock_guard deviceLock(device->mutex);
    if (device->closed) return;  // `flow` may be gone: touch nothing of it
    if (!ec) {
      std::vector<Packet> spare;
      flow->takeSpare(batch, protocols, spare);
      takePacket(device->buffer, first, batch, spare);
      // The rest of what the kernel holds, up to one batch; the descriptor is non-blocking.
      const int fd = device->descriptor.native_handle();
      while (batch.size() < kMaxBatch) {
        const auto n = ::read(fd, device->buffer.data(), device->buffer.size());
        if (n <= 0) break;
        takePacket(device->buffer, static_cast<std::size_t>(n), batch, spare);
      }
      flow->keepSpare(spare);
    }
    // Still under the device lock, so close() cannot have finished: the flow is alive.
    std::lock_guard lock(flow->mutex_);
    if (flow->device_ != device) return;  // close() has begun
    if (ec) {
      // The device failed under us (it is being torn down); reading ends until the next open().
      flow->reading_ = false;
      return;
    }
    if (batch.empty()) {
      flow->recyclePackets(std::move(batch), std::move(protocols));  // nothing to deliver: read on
    } else {
      handler.swap(flow->handler_);
      flow->deliveringOn_ = std::this_thread::get_id();  // close() waits for this delivery
    }
  }
  if (handler) {
    protocols.assign(batch.size(), 2);
    (*handler)(std::move(batch), std::move(protocols));
    std::lock_guard lock(flow->mutex_);
    flow->deliveringOn_ = {};
    flow->delivered_.notify_all();
    // Read on only while a handler waits, so unread packets stay in the kernel's queue. When
    // close() has begun, device_ differs and the flow must not be touched once unlocked.
    if (flow->device_ != device) return;
    if (!flow->handler_) {
      flow->reading_ = false;
      return;
    }
  }
  startRead(flow, device);
}

void TunPacketFlow::recyclePackets(std::vector<Packet> packets, std::vector<int> protocols) {
  std::lock_guard lock(spareMutex_);
  for (auto& packet : packets) {
    if (sparePackets_.size() >= kKeptBuffers) break;
    if (packet.capacity() > 0 && packet.capacity() <= kKeptBufferSize) sparePackets_.push_back(std::move(packet));
  }
  packets.clear();
  protocols.clear();
  if (packets.capacity() > spareBatch_.capacity()) spareBatch_.swap(packets);
  if (protocols.capacity() > spareProtocols_.capacity()) spareProtocols_.swap(protocols);
}

void TunPacketFlow::takeSpare(std::vector<Packet>& batch, std::vector<int>& protocols, std::vector<Packet>& spare) {
  std::lock_guard lock(spareMutex_);
  batch.swap(spareBatch_);
  protocols.swap(spareProtocols_);
  spare.swap(sparePackets_);
}

void TunPacketFlow::keepSpare(std::vector<Packet>& spare) {
  std::lock_guard lock(spareMutex_);
  // Packets given back meanwhile (a reader that recycles from another thread) join those left.
  if (sparePackets_.capacity() < spare.capacity()) sparePackets_.swap(spare);
  for (auto& packet : spare) {
    if (sparePackets_.size() >= kKeptBuffers) break;
    sparePackets_.push_back(std::move(packet));
  }
}

bool TunPacketFlow::writePackets(const std::vector<Packet>& packets, const std::vector<int>& /*protocols*/) {
  std::shared_lock lock(fdMutex_);
  if (fd_ < 0) return false;
  static const VirtioNetHeader kWhole{};  // no offload: the packet as it is
  std::array<iovec, JoinedSegments::kMaxSegments + 2> parts;
  // A TUN write either takes the whole packet or fails; a packet the kernel refuses (bad
  // header) is dropped like any other lost packet.
  const auto writeOne = [&](const Packet& packet) {
    parts[0] = {const_cast<VirtioNetHeader*>(&kWhole), sizeof kWhole};
    parts[1] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
    return !(::writev(fd_, parts.data(), 2) < 0 && (errno == EBADF || errno == EIO));
  };
  std::span<const Packet> rest(packets);
  while (!rest.empty()) {
    if (rest.front().empty()) {
      rest = rest.subspan(1);
      continue;
    }
    const JoinedSegments joined = joinSegments(rest);
    if (joined.count < 2) {
      if (!writeOne(rest.front())) return false;
    } else {
      parts[0] = {const_cast<VirtioNetHeader*>(&joined.offload), sizeof joined.offload};
      parts[1] = {const_cast<std::uint8_t*>(joined.headers.data()), joined.headerSize};
      for (std::size_t i = 0; i < joined.count; ++i)
        parts[i + 2] = {const_cast<std::uint8_t*>(rest[i].data() + joined.headerSize), rest[i].size() - joined.headerSize};
      if (::writev(fd_, parts.data(), static_cast<int>(joined.count + 2)) < 0) {
        if (errno == EBADF || errno == EIO) return false;
        // A kernel that does not take the joined packet still gets every segment.
        for (std::size_t i = 0; i < joined.count; ++i)
          if (!writeOne(rest[i])) return false;
      }
    }
    rest = rest.subspan(joined.count);
  }
  return true;
}

}  // namespace veltrune::platform
