#pragma once
// Logical streams over one TCP connection, with heartbeats and dead-peer detection. The tunnel
// session builds one Session per connection, opens one stream and carries its tunnel frames as
// PSH payloads; the test relay runs the server side of the same framing.
//
// Threading: a Session runs every handler on the executor of the socket it is given, which must
// be a strand (or an io_context run by one thread). Callbacks run there too. writeInternal(),
// openStream(), whenRoom() and close() are safe from any thread and never block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "TunnelCore/MuxFrame.h"

namespace veltrune::mux {

struct SessionConfiguration {
  std::chrono::milliseconds readTimeout{10'000};        // kept for the owner; reads are bounded by the dead-peer time
  std::chrono::milliseconds writeTimeout{10'000};       // a send still pending after this closes the session
  std::chrono::milliseconds keepAliveInterval{5'000};   // pause between heartbeats; <= 0 means 5 s
  int bufferSize = 1024;                                // kept for the owner
  std::chrono::milliseconds deadPeerTimeout{30'000};    // no heartbeat from the peer for longer: dead
  std::chrono::milliseconds deadPeerCheckInterval{5'000};
  std::size_t maxQueuedBytes = 4u << 20;                // data frames beyond this are refused (queueFull)
  bool acceptPeerStreams = false;                       // server side: a peer's SYN creates a stream

  // The same configuration with every duration multiplied by `factor` (tests run time faster).
  SessionConfiguration scaled(double factor) const;
};

// `d` times `factor`, at least 1 ms: timings scaled for tests never turn into "now".
std::chrono::milliseconds scaleDuration(std::chrono::milliseconds d, double factor);

class Session;

// One logical stream. Holds its session, so a stream kept by its owner keeps the session object
// (not the connection) alive.
class Stream {
 public:
  Stream(std::shared_ptr<Session> session, std::uint32_t streamID)
      : session_(std::move(session)), streamID_(streamID) {}
  std::uint32_t streamID() const { return streamID_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  // Queues one PSH frame on this stream; see Session::writeInternal and Session::writeOwned.
  std::error_code write(std::span<const std::uint8_t> data) const;
  std::error_code writeOwned(std::vector<std::uint8_t>& frame) const;

 private:
  std::shared_ptr<Session> session_;
  std::uint32_t streamID_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Payload of one PSH frame on a known stream; valid only during the call. Return false to pause
  // reading (no further frames are handed over and no bytes read) until resumeReading().
  using StreamHandler = std::function<bool(const std::shared_ptr<Stream>&, std::span<const std::uint8_t>)>;
  using StreamEvent = std::function<void(const std::shared_ptr<Stream>&)>;
  // Called once when the session closes, with why (MuxError or the socket's error).
  using CloseHandler = std::function<void(std::error_code reason)>;

  // `socket` is connected and its executor is a strand. Nothing is sent until start().
  static std::shared_ptr<Session> create(asio::ip::tcp::socket socket, bool isClient,
                                         SessionConfiguration configuration, std::string label,
                                         bool isPrimary);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Set before start(); each is called on the session's executor.
  void setOnStream(StreamHandler handler) { onStreamCallback_ = std::move(handler); }
  void setOnFin(StreamEvent handler) { onFinCallback_ = std::move(handler); }
  void setOnAccept(StreamEvent handler) { onAcceptCallback_ = std::move(handler); }
  void setOnClosed(CloseHandler handler) { onClosedCallback_ = std::move(handler); }
  // After the frames of one read have been handed over (a forwarder flushes its targets here,
  // so what one read brought leaves in one write per target).
  void setOnFramesHandled(std::function<void()> handler) { onFramesHandledCallback_ = std::move(handler); }

  // Starts reading, the heartbeat (first one at once) and the dead-peer check.
  void start();

  // Allocates the next id (client 3, 5, 7 …; server 2, 4 …), queues its SYN and registers the
  // stream. Null when the session is closed or the ids are used up.
  std::shared_ptr<Stream> openStream();

  // Queues one frame and returns at once; the frame goes out after everything queued before it.
  // Errors: closed (nothing sent, the caller need not care), payloadTooLarge, queueFull (data
  // frames only; control frames always queue).
  std::error_code writeInternal(Command cmd, std::uint32_t streamID, std::span<const std::uint8_t> data);

  // The same for a frame the caller built whole: `frame` starts with kHeaderSize bytes of room
  // that this fills in, followed by the payload. Saves a copy on the data path. `frame` is taken
  // (left empty) only on success, so the caller can retry after queueFull.
  std::error_code writeOwned(Command cmd, std::uint32_t streamID, std::vector<std::uint8_t>& frame);

  // An empty buffer to build a writeOwned frame in: the buffer of a frame already sent, with its
  // capacity, while the session keeps any (else a new one). Frames sent go back to the session, so
  // a writer that builds its frames here allocates nothing per frame once the buffers exist, and
  // they are freed where they were taken. Buffers kept add up to at most maxQueuedBytes and are
  // given up when a heartbeat interval passed without data. Any thread.
  std::vector<std::uint8_t> takeFrameBuffer();

  // Sends what is queued now: on the calling thread when it runs the session's executor and no
  // send is under way, else as soon as the executor gets to it. Without it, queued frames still
  // go out on the executor's next turn; a caller that queues a batch calls it once at the end so
  // that the batch leaves in the same wake-up, as one write. Safe from any thread.
  void flush();

  // `handler` runs once on the session's executor when the send queue has drained to half its
  // limit or the session has closed (posted at once when it already has). Half, so a writer that
  // waited gets more than one frame in.
  void whenRoom(std::function<void()> handler);

  // Continues after a StreamHandler asked to pause. Safe from any thread.
  void resumeReading();

  // Closes once: refuses further writes at once; then, on the session's executor and never inside
  // this call, aborts pending sends and the read, stops the timers, closes the socket and calls
  // the close handler. Later calls do nothing. Safe from any thread, callbacks included.
  void close() { close(make_error_code(MuxError::closed)); }
  void close(std::error_code reason);
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }

  // Stops or resumes sending heartbeats (the test relay's fault switch).
  void setHeartbeatsPaused(bool paused) { heartbeatsPaused_.store(paused); }

  const std::string& label() const { return label_; }
  bool isClient() const { return isClient_; }
  const SessionConfiguration& configuration() const { return config_; }
  std::size_t queuedBytes() const;

 private:
  Session(asio::ip::tcp::socket socket, bool isClient, SessionConfiguration configuration,
          std::string label, bool isPrimary);

  void doRead();
  void onRead(std::error_code ec, std::size_t n);
  void processFrames();
  void dispatch(const FrameHeader& header, std::span<const std::uint8_t> payload);
  void handleFin(std::uint32_t streamID);
  std::error_code enqueue(Command cmd, std::vector<std::uint8_t>& frame);
  void doWrite();
  bool writeNow(std::span<asio::const_buffer>& buffers);
  void finishBatch();
  void onWrite(std::error_code ec);
  void onWriteDeadline(std::error_code ec);
  void doHeartbeat();
  // Frees the kept frame buffers when no data was queued since the last heartbeat: an idle
  // session holds no more than what it is sending.
  void releaseIdleBuffers();
  void onHeartbeat(std::error_code ec);
  void doCheckActive();
  void onCheckActive(std::error_code ec);
  void onClose(std::error_code reason);
  void postRoomWaiters(std::vector<std::function<void()>> waiters);

  asio::ip::tcp::socket socket_;
  const bool isClient_;
  const bool isPrimary_;
  const std::string label_;
  SessionConfiguration config_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> heartbeatsPaused_{false};

  // Guards streams_ and nextStreamID_. Never held while calling out.
  std::mutex streamsMutex_;
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  std::uint32_t nextStreamID_;

  // Guards pending_, pendingHead_, queuedBytes_, writeScheduled_, roomWaiters_ and the spare
  // buffers below.
  mutable std::mutex queueMutex_;
  // Queued frames from pendingHead_ on (those before it have been taken for sending); a vector
  // that keeps its capacity, where a deque would allocate and free a block every few frames.
  std::vector<std::vector<std::uint8_t>> pending_;
  std::size_t pendingHead_ = 0;
  std::size_t queuedBytes_ = 0;
  bool writeScheduled_ = false;
  std::vector<std::function<void()>> roomWaiters_;  // whenRoom() handlers, posted when there is room
  std::vector<std::vector<std::uint8_t>> spareFrames_;  // buffers of sent frames, for takeFrameBuffer()
  std::size_t spareBytes_ = 0;                          // their capacities
  bool dataQueued_ = false;                             // a data frame was queued since the last heartbeat

  // Strand-only state below.
  StreamHandler onStreamCallback_;
  StreamEvent onFinCallback_;
  StreamEvent onAcceptCallback_;
  CloseHandler onClosedCallback_;
  std::function<void()> onFramesHandledCallback_;
  FrameReader reader_;
  std::vector<std::uint8_t> readBuffer_;
  bool reading_ = false;
  bool paused_ = false;
  bool writing_ = false;
  std::vector<std::vector<std::uint8_t>> inflight_;
  std::vector<asio::const_buffer> inflightBuffers_;  // inflight_ as the socket writes it
  std::size_t inflightBytes_ = 0;
  std::chrono::steady_clock::time_point lastActiveTime_;
  asio::steady_timer heartbeatTimer_;
  asio::steady_timer checkTimer_;
  asio::steady_timer writeTimer_;
  asio::any_io_executor writeScheduler_;  // runs the deferred flush: the strand's io_context, if any
};

// Marks the (open, not yet connected) socket with SO_MARK so that routing keeps it outside the
// tunnel. mark 0: nothing. A refusal (no CAP_NET_ADMIN) is logged once per process and ignored.
void applySocketMark(asio::ip::tcp::socket& socket, int mark);

}  // namespace veltrune::mux
