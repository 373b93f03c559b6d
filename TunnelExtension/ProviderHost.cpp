#include "TunnelExtension/ProviderHost.h"

namespace veltrune {

void LatestReaderFlow::readPackets(ReadHandler handler) {
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(handler);
    if (armed_) return;
    armed_ = true;
  }
  // The inner read keeps this flow alive until it delivers, even past the provider.
  inner_.readPackets([self = shared_from_this()](std::vector<platform::Packet> packets, std::vector<int> protocols) {
    ReadHandler reader;
    {
      std::lock_guard lock(self->mutex_);
      self->armed_ = false;
      reader = std::move(self->pending_);
      self->pending_ = nullptr;
    }
    if (reader) reader(std::move(packets), std::move(protocols));
  });
}

void LatestReaderFlow::releaseReader() {
  ReadHandler released;
  {
    std::lock_guard lock(mutex_);
    released.swap(pending_);
  }
  // Destroyed here, outside the lock: its captures may end a client.
}

}  // namespace veltrune
