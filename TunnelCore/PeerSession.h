#pragma once
// What the tunnel client needs of one encrypted session to a peer (the relay or a direct site),
// and the factory it gets sessions from. The daemon plugs in the real sessions; tests plug in
// fakes, so the client is exercised without a network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune {

enum class SessionKind { relay, direct };

struct SessionParameters {
  SessionKind kind = SessionKind::relay;
  std::string label;       // shown in log lines
  std::string serverIP;
  int serverPort = 0;
  std::string cipher;      // key text of the peer; never logged
  std::string identity;    // login token; never logged
  std::int64_t clusterID = 0;
  std::string internalIP;
};

// writePacket's answer when the session's send queue is full: the packet was not taken, and
// whenWritable() tells when to offer it again.
inline constexpr int kSendQueueFull = -2;

class PeerSession {
 public:
  // error: none on readiness, else a description of why the session can never connect.
  using ReadyHandler = std::function<void(std::optional<std::string> error)>;
  virtual ~PeerSession() = default;

  // Starts connecting; `onReady` runs on a session thread after every handshake (first connect
  // and each reconnect), or once with an error when the peer's port is unusable.
  virtual void run(ReadyHandler onReady) = 0;
  // Set before run(). Runs on a session thread when the peer refused a handshake after readiness
  // was reported: it ended the connection before sending anything after it (a wrong key, say).
  // The session retries with a growing wait and reports readiness again only once the peer
  // accepts a handshake.
  virtual void setOnRefused(std::function<void()> onRefused) { (void)onRefused; }
  // Called on the packet-reading thread, which it never blocks. 0: handed to the session; -1:
  // cannot send right now; kSendQueueFull: the send queue is full.
  virtual int writePacket(const platform::Packet& packet) = 0;
  // Sends the packets handed over so far without waiting for the session's next turn; the
  // reader calls it once per batch, so a batch leaves in one write. Same thread as writePacket.
  // Packets are sent without it too, only a turn later.
  virtual void flush() {}
  // Calls `resume` once, no sooner than `delay`, when the send queue has room again, the session
  // closed, or a bounded wait for room ran out; on a session thread. A session without a queue
  // may call it at once, on the caller's thread.
  virtual void whenWritable(std::chrono::nanoseconds delay, std::function<void()> resume) {
    (void)delay;
    resume();
  }
  // Closes for good; no reconnect follows. Safe from any thread, more than once.
  virtual void stop() = 0;
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  // Makes a session that is not yet running; received packets go to `flow`, which outlives it.
  virtual std::shared_ptr<PeerSession> makeSession(const SessionParameters& parameters,
                                                     platform::PacketFlow& flow) = 0;
};

}  // namespace veltrune
