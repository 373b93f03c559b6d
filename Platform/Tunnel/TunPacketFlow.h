#pragma once
// The packet path of a TUN device (IFF_TUN | IFF_NO_PI | IFF_VNET_HDR), read on the daemon's I/O
// thread: the device's descriptor sits in the io_context's reactor, and each readable spell
// delivers one batch to the armed read handler on that thread. There is no reading thread of its
// own, so a packet reaches the tunnel's socket without a hand-off between threads. Writes go
// straight to the descriptor from any thread; consecutive segments of one TCP flow in a write's
// batch, each with a checksum that verifies, enter the device as one offload packet
// (SegmentCoalescer.h), which the kernel takes in one system call. Reads may bring such a packet too (a TCP send of up to 64 KiB): it is split here
// into the segments of the interface's MTU, so what goes into the tunnel is what the kernel would
// have segmented itself. The kernel removes the device when the descriptor closes.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::platform {

class TunPacketFlow : public PacketFlow {
 public:
  // Reading stops once a batch holds this many packets; the read that reaches it may add the
  // segments of one offload packet beyond it (at most 64 KiB of them).
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxPacket = 65535;  // the largest read, its offload header aside

  // Read handlers run on a thread that runs `io` (the daemon runs it on one thread). `io`
  // outlives the flow.
  explicit TunPacketFlow(asio::io_context& io) : io_(io) {}
  ~TunPacketFlow() override;  // close()
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  // Creates the device `name`; an armed read starts at once. Error text on failure (the flow
  // stays closed). Not thread-safe against close().
  std::optional<std::string> open(const std::string& name);
  // Closes the descriptor (the device goes away). A batch being delivered on another thread
  // finishes first; an armed read stays armed and is served after the next open(). Idempotent.
  // Any thread but the read handler's own call.
  void close();
  bool isOpen() const;
  std::string name() const { return name_; }

  // Arms the read; any thread, also from inside the handler (the usual re-arm, which costs no
  // system call). readPackets may be called while closed; the read waits for the next open().
  void readPackets(ReadHandler handler) override;
  // Keeps the batch's buffers (up to a few batches' worth of interface-sized packets) for the
  // next reads, which then allocate nothing.
  void recyclePackets(std::vector<Packet> packets, std::vector<int> protocols) override;
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;

 private:
  struct Device;
  static void startRead(TunPacketFlow* flow, const std::shared_ptr<Device>& device);
  static void onReadable(TunPacketFlow* flow, const std::shared_ptr<Device>& device, std::error_code ec,
                         std::size_t first);
  // The kept buffers for a read (swapped out), and back what it did not use.
  void takeSpare(std::vector<Packet>& batch, std::vector<int>& protocols, std::vector<Packet>& spare);
  void keepSpare(std::vector<Packet>& spare);

  asio::io_context& io_;
  std::string name_;

  // fd_ may be used under a shared lock (writers) and is replaced only under the exclusive lock,
  // so no write hits a closed or reused descriptor. Lock order: fdMutex_, then Device::mutex.
  mutable std::shared_mutex fdMutex_;
  int fd_ = -1;

  // Guards everything below. Never held while calling the handler.
  std::mutex mutex_;
  std::condition_variable delivered_;        // close() waits here for a batch in delivery
  std::optional<ReadHandler> handler_;
  std::shared_ptr<Device> device_;           // the open device; null while closed
  bool reading_ = false;                     // a read of device_ is pending or running
  std::thread::id deliveringOn_;             // the thread inside the handler, if any

  // Buffers given back by the reader, filled by the next read; a leaf lock. Empty vectors keep
  // their capacity, so batch, protocols and packets cost no allocation once they have grown.
  std::mutex spareMutex_;
  std::vector<Packet> spareBatch_;
  std::vector<int> spareProtocols_;
  std::vector<Packet> sparePackets_;
};

}  // namespace veltrune::platform
