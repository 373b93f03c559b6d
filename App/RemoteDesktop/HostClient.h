#pragma once
// One viewer connection as both sides of the host see it: the viewers' side creates it when a
// connection is accepted and owns its life; the stream's side sends video on it.
//
// Threads: `connection` belongs to the control thread and is deleted there, whichever thread lets
// go of the client last. The flags are guarded by HostViewers' lock and read by the stream only
// through HostViewers. send() may be called from any thread.
//
// Lock order: the send lock, then the connection's own lock; taken after HostViewers' lock is
// released (the fan-out reads the watchers first, then sends).

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "App/RemoteDesktop/TavrelleConnection.h"

namespace veltrune::rd {

class HostClient {
 public:
  // Takes an accepted connection, created on the control thread and not yet started, and the
  // time it was accepted by the host's clock.
  HostClient(TavrelleConnection* connection, std::chrono::steady_clock::time_point accepted);

  const std::string id;  // a random UUID
  const std::shared_ptr<TavrelleConnection> connection;
  const std::string peer;    // "address:port", for logs and the owner
  const std::string source;      // whose lock-out record it counts against (lockoutKey)
  const std::string placeOwner;  // whose share of the waiting places it takes (placeKey)
  const std::chrono::steady_clock::time_point acceptedAt;

  // Guarded by HostViewers' lock.
  bool authenticated = false;
  bool streamReady = false;  // its helloAck (accepted) has been queued: video may follow
  bool announced = false;    // let in and reported to the owner as connected (and on its list)
  bool needsConfig = true;   // it gets a videoConfig before its next frame
  bool closing = false;      // refused or said goodbye to: it waits for its connection to close
  int pongsBeforePin = 0;    // pings answered while not authenticated
  // Control thread only: when it is closed unless it has given the right PIN (steady clock).
  std::chrono::steady_clock::time_point helloDeadline{};
  std::string name = "viewer";

  // Queues one frame. False when the connection is closed or closing, or when more than
  // `maxQueuedBytes` wait for the kernel: the viewer has stopped reading, and the connection is
  // closed (logged) rather than let the host's memory grow.
  bool send(Bytes body, std::size_t maxQueuedBytes);

 private:
  // Sizes of the frames handed to the connection, oldest first, trimmed to those still in flight
  // (the connection completes frames in order).
  std::mutex sendMutex_;
  std::deque<std::size_t> inFlightSizes_;
  std::size_t inFlightBytes_ = 0;
};

using HostClientPtr = std::shared_ptr<HostClient>;

}  // namespace veltrune::rd
