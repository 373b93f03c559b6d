#include "TunnelCore/Uplink.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Shared/TunnelLog.h"
#include "TunnelCore/IPv4Header.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelClient.h"

namespace veltrune {
namespace {

// Reads the interface and routes each batch. Nothing here waits: when the upload limit asks for
// a pause, or the chosen session's send queue is full, the rest of the batch is held and reading
// stops until that session resumes it (back-pressure), so a busy uplink neither blocks the
// reader's thread (the daemon's I/O thread, which also carries the downlink) nor drops whole
// batches. A packet waits for a full session once; still full, it falls back as a failed write.
class Uplink final : public std::enable_shared_from_this<Uplink> {
 public:
  Uplink(std::shared_ptr<TunnelClient> client, platform::PacketFlow& flow, TrafficCounter& counter,
         RateLimiter& limiter)
      : client_(std::move(client)), flow_(flow), counter_(counter), limiter_(limiter) {}

  void read() {
    flow_.readPackets([self = shared_from_this()](std::vector<platform::Packet> packets, std::vector<int> protocols) {
      self->route(std::move(packets), std::move(protocols));
    });
  }

  // Routes from the held packet on; false when it paused (the session calls route() again).
  bool route(std::vector<platform::Packet> batch, std::vector<int> protocols) {
    batch_ = std::move(batch);
    protocols_ = std::move(protocols);
    next_ = 0;
    held_ = {};
    return route();
  }
  bool route() {
    while (next_ < batch_.size()) {
      if (!routeOne(batch_[next_])) {
        flushWritten();  // what was taken before the pause goes out now
        return false;
      }
      if (stopped_) {
        flushWritten();
        return true;
      }
      ++next_;
      held_ = {};
    }
    flushWritten();
    // Every packet has been sealed into its own frame: the buffers go back to the flow, which
    // reads the next batch into them.
    flow_.recyclePackets(std::move(batch_), std::move(protocols_));
    if (!client_->isStopped()) read();
    return true;
  }

 private:
  // Where the packet at next_ stands across a pause.
  struct Held {
    bool charged = false;       // its bytes are taken from the upload limit
    bool waitedDirect = false;  // it waited once for a full direct session
    bool waitedRelay = false;   // ... and for a full relay
  };

  // Offers one packet; false when reading pauses for `session` first.
  bool routeOne(const platform::Packet& packet) {
    auto [direct, relay] = client_->directSession(destinationIPValue(packet));
    if (!held_.charged) {
      // Every packet pays for its bytes, valid or not, before anything else.
      held_.charged = true;
      const double wait = limiter_.consumeUp(packet.size());
      const auto& meter = direct ? direct : relay;
      if (wait > 0 && meter) {
        return pause(meter, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait)));
      }
    }
    if (!isIPv4Packet(packet)) {
      TunnelLog::error(TunnelLog::Category::client, "invalid ip packet");
      return true;
    }
    if (direct) {
      TunnelLog::log(LogLevel::debug, TunnelLog::Category::client,
                     [&] { return "route " + destinationIP(packet) + " direct"; });
      const int result = direct->writePacket(packet);
      if (result == 0) {
        noteWritten(direct);
        counter_.addUpload(static_cast<std::int64_t>(packet.size()));
        return true;
      }
      if (result == kSendQueueFull && !held_.waitedDirect) {
        held_.waitedDirect = true;
        return pause(direct, {});
      }
      TunnelLog::debug(TunnelLog::Category::client, "route directly fail, fallback to node");
    }
    TunnelLog::log(LogLevel::debug, TunnelLog::Category::client,
                   [&] { return "route " + destinationIP(packet) + " to node"; });
    if (!relay) {
      // Once stopped, reading ends here. Before the relay exists (the settings are still being
      // applied) the packet is dropped and reading goes on, so the uplink survives the start.
      if (client_->isStopped()) stopped_ = true;
      return true;
    }
    const int result = relay->writePacket(packet);
    if (result == kSendQueueFull && !held_.waitedRelay) {
      held_.waitedRelay = true;
      return pause(relay, {});
    }
    if (result == 0) noteWritten(relay);
    counter_.addUpload(static_cast<std::int64_t>(packet.size()));
    return true;
  }

  // The sessions that took packets since the last flush; nearly always one, the relay.
  void noteWritten(const std::shared_ptr<PeerSession>& session) {
    if (std::find(written_.begin(), written_.end(), session) == written_.end()) written_.push_back(session);
  }
  // A batch leaves each session in one write, in the wake-up that read it.
  void flushWritten() {
    for (const auto& session : written_) session->flush();
    written_.clear();
  }

  bool pause(const std::shared_ptr<PeerSession>& session, std::chrono::nanoseconds delay) {
    session->whenWritable(delay, [self = shared_from_this()] {
      // A client stopped meanwhile drops the rest, and reading ends.
      if (self->client_->isStopped()) return;
      self->route();
    });
    return false;
  }

  const std::shared_ptr<TunnelClient> client_;
  platform::PacketFlow& flow_;
  TrafficCounter& counter_;
  RateLimiter& limiter_;
  // Touched by one party at a time: the reader's handler or the session that resumes it.
  std::vector<platform::Packet> batch_;
  std::vector<int> protocols_;
  std::size_t next_ = 0;
  Held held_;
  std::vector<std::shared_ptr<PeerSession>> written_;
  bool stopped_ = false;
};

}  // namespace

void startUplink(std::shared_ptr<TunnelClient> client, platform::PacketFlow& flow, TrafficCounter& counter,
                 RateLimiter& limiter) {
  std::make_shared<Uplink>(std::move(client), flow, counter, limiter)->read();
}

}  // namespace veltrune
