#pragma once
// A packet flow that keeps what the session writes into it, so tests can wait for downlink
// packets. Reads are never armed: the tests drive the uplink through writePacket directly.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::testing {

class CapturingFlow final : public platform::PacketFlow {
 public:
  void readPackets(ReadHandler) override {}
  bool writePackets(const std::vector<platform::Packet>& packets, const std::vector<int>& protocols) override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      packets_.push_back(packets[i]);
      protocols_.push_back(i < protocols.size() ? protocols[i] : -1);
    }
    cv_.notify_all();
    return true;
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
  }
  std::vector<platform::Packet> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }
  std::vector<int> protocols() const {
    std::lock_guard lock(mutex_);
    return protocols_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<platform::Packet> packets_;
  std::vector<int> protocols_;
};

}  // namespace veltrune::testing
