#pragma once
// The packet path of a TUN device (IFF_TUN | IFF_NO_PI): one reading thread delivers batches to
// the armed read handler; writes go straight to the descriptor from any thread. The kernel
// removes the device when the descriptor closes.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::platform {

class TunPacketFlow : public PacketFlow {
 public:
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxPacket = 65535;

  TunPacketFlow() = default;
  ~TunPacketFlow() override;  // close()
  TunPacketFlow(const TunPacketFlow&) = delete;
  TunPacketFlow& operator=(const TunPacketFlow&) = delete;

  // Creates the device `name` and starts the reading thread. Error text on failure (the flow
  // stays closed). Not thread-safe against close().
  std::optional<std::string> open(const std::string& name);
  // readPackets may be called while closed; the read waits for the next open().
  // Stops the reading thread and closes the descriptor (the device goes away). An armed read
  // stays armed and is served after the next open(). Idempotent. Not from the read handler.
  void close();
  bool isOpen() const;
  std::string name() const { return name_; }

  void readPackets(ReadHandler handler) override;
  bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) override;

 private:
  void readLoop();

  std::string name_;
  // fd_ may be read under a shared lock (writers, reader) and is replaced only under the
  // exclusive lock, so no write hits a closed or reused descriptor.
  mutable std::shared_mutex fdMutex_;
  int fd_ = -1;
  int wakeFd_ = -1;  // eventfd: a new handler or stop

  std::mutex handlerMutex_;  // guards handler_ and stopping_
  std::optional<ReadHandler> handler_;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace veltrune::platform
