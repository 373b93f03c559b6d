#pragma once
// One TCP connection as a channel of remote-desktop messages: 4-byte big-endian length, then the
// body. Reads headers and bodies in order, decodes each body and hands the message to the owner;
// writes frames; counts the frames not yet handed to the kernel so a video sender can skip frames
// on a slow link; closes exactly once.
//
// Threads: the object belongs to the thread that created it (the owner's thread, which must run a
// Qt event loop). The socket lives there too. onMessage and onStateChange are called on that
// thread, always through the event loop (never from inside a call into this object), and read the
// handler when they run, so a handler cleared before a queued delivery runs is not called.
// sendFrame, send, cancel, inFlightSends and isClosed may be called from any thread. Destroy it on
// the owner's thread once no other thread can call it any more (a shared pointer whose deleter
// calls deleteLater() does both); queued deliveries die with it.

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "App/RemoteDesktop/Protocol.h"
#include "App/RemoteDesktop/RemoteLog.h"

class QSocketNotifier;
class QTcpSocket;
class QHostInfo;

namespace veltrune::rd {

class TavrelleConnection : public QObject {
  Q_OBJECT

 public:
  enum class State { setup, waiting, preparing, ready, failed, cancelled };

  // One state report. waiting and failed carry the error: its errno when the kernel gave one
  // (ECONNREFUSED, ETIMEDOUT...), else 0, and its text.
  struct StateChange {
    State state = State::setup;
    int posixError = 0;
    QString errorText;
  };

  using MessageHandler = std::function<void(const Message&)>;
  using StateHandler = std::function<void(const StateChange&)>;
  using LogHandler = std::function<void(RemoteLogLevel, const std::string&)>;

  static constexpr int kConnectTimeoutMs = 10'000;
  // Every socket, connected or accepted: a peer whose network vanished without a FIN or a reset
  // is given up by the kernel within 25 s, whatever the session is doing. Idle (nothing to send,
  // a still screen): a keep-alive probe after 5 s of silence, then every 5 s, 4 of them. Data
  // unacknowledged (a changing screen, a ping): after 25 s. The kernel's defaults would take
  // 5 s + 9 × 75 s idle and about 15 minutes of retransmissions.
  static constexpr int kKeepAliveIdleSeconds = 5;
  static constexpr int kKeepAliveIntervalSeconds = 5;
  static constexpr int kKeepAliveProbes = 4;
  static constexpr unsigned kUserTimeoutMs = 25'000;

  // Viewer side: start() resolves host (a name or an address) and connects to port. While the
  // connect fails it reports waiting with the error and tries again every second; after 10 s it
  // reports failed with ETIMEDOUT. Frames sent before ready wait and leave once connected.
  TavrelleConnection(const QString& host, std::uint16_t port, QObject* parent = nullptr);

  // Host side: wraps an accepted socket (QTcpServer::incomingConnection's descriptor; ownership
  // moves here). Frames are limited to TavrelleProtocol::unauthenticatedFrameBytes until
  // setMaxFrameBytes raises the limit once the peer has authenticated.
  explicit TavrelleConnection(qintptr acceptedDescriptor, QObject* parent = nullptr);

  ~TavrelleConnection() override;

  MessageHandler onMessage;
  StateHandler onStateChange;
  // Where the connection's own lines go (a frame refused, garbage, a send that failed, a peer that
  // reads nothing), called at once on the owner's thread; empty: the remote desktop's log. The
  // host takes them, so that what a peer without the PIN causes stays bounded.
  LogHandler onLog;

  // Owner's thread; once. Set the handlers first.
  void start();

  // Queues one frame; false (and nothing counted) once closed. Any thread.
  bool sendFrame(Bytes body);
  bool send(const Message& message) { return sendFrame(message.encode()); }

  // Closes once: the socket is aborted and cancelled is reported last. Any thread, any number of
  // times.
  void cancel();

  // Ends the connection so that the peer reads everything sent before: frames queued so far still
  // go out, then `lastFrame` if given (a goodbye; no frame from another thread can slip in after
  // it), and no later frame is taken. Then the sending side is shut (the peer reads the end of the
  // stream) and what the peer still sends is read and dropped, so the kernel never answers it with
  // a reset that would destroy the last frames. Closes like cancel() once the peer has closed
  // too, or once `deadline` has passed, whichever comes first; cancelled is reported then.
  // Messages that arrive meanwhile are not delivered. Any thread; a later call changes nothing.
  void closeGracefully(std::chrono::milliseconds deadline, std::optional<Bytes> lastFrame = std::nullopt);

  int inFlightSends() const;
  bool isClosed() const;
  // Owner's thread. Messages read but not yet handed to onMessage.
  int messagesWaiting() const { return deliveriesQueued_; }

  // Owner's thread. Frames longer than this are refused (logged, connection closed).
  void setMaxFrameBytes(std::uint32_t limit) { maxFrameBytes_ = limit; }
  std::uint32_t maxFrameBytes() const { return maxFrameBytes_; }

  // Owner's thread, before start or once ready. A peer that stops reading is closed (logged):
  // once bytes wait for it (here or in the kernel) and it has acknowledged none for `timeout`.
  // Zero (the default) waits for ever.
  void setWriteStallTimeout(std::chrono::milliseconds timeout);
  // Owner's thread, before setWriteStallTimeout: the clock that watch measures the time without
  // progress by (steady_clock unless set; a test drives its own). Its looks still come from a timer.
  using StallClock = std::function<std::chrono::steady_clock::time_point()>;
  void setWriteStallClock(StallClock clock) { stallClock_ = std::move(clock); }

  const QString& peerDescription() const { return peerDescription_; }
  const char* label() const { return label_; }

 private:
  void report(StateChange change);
  void log(RemoteLogLevel level, const std::string& line);
  // Queues `message` (decoded from `bytes` of body) for onMessage.
  void deliver(Message message, std::size_t bytes);

  // client connect
  void resolveAndConnect();
  void onResolved(const QHostInfo& info);
  void tryConnect();
  void onConnectWritable();
  void connectAttemptFailed(int err, const QString& text);
  void connectTimedOut();
  void adoptDescriptor(int fd);

  void onReadyRead();
  void onDisconnected();
  void onSocketError();
  void onBytesWritten(qint64 bytes);
  void flushPending();
  void closeNow();
  void beginClosing(std::chrono::milliseconds deadline);
  void shutWritingWhenFlushed();
  void watchWriteStall();
  void checkWriteStall();

  const char* label_;
  QString peerDescription_;
  QString host_;
  std::uint16_t port_ = 0;
  bool isClient_;
  bool started_ = false;
  bool ready_ = false;
  std::uint32_t maxFrameBytes_;

  // client connect state (owner's thread)
  QList<QString> addresses_;
  int addressIndex_ = 0;
  int connectingFd_ = -1;
  QSocketNotifier* connectNotifier_ = nullptr;
  QTimer retryTimer_;
  QTimer connectTimer_;
  int lookupId_ = -1;

  qintptr acceptedFd_ = -1;
  QTcpSocket* socket_ = nullptr;

  // read state (owner's thread): the header collects up to 4 bytes; the body grows only as its
  // bytes arrive, so an announced length is never allocated up front.
  std::uint8_t header_[4] = {};
  int headerGot_ = 0;
  std::uint32_t bodyLength_ = 0;
  Bytes body_;
  // Messages read but not yet handed to onMessage: reading pauses while this many (or this many
  // bytes of them, beyond one frame) wait, so a peer that floods costs a bounded amount however
  // slowly its owner handles what it sent.
  static constexpr int kMaxQueuedDeliveries = 64;
  static constexpr std::size_t kMaxQueuedDeliveryBytes = 64 * 1024;
  int deliveriesQueued_ = 0;
  std::size_t deliveryBytesQueued_ = 0;
  bool readPaused_ = false;
  bool ending_ = false;  // the peer has closed: what is left is read whatever waits

  // Guards closed_, closing_, inFlight_ and pending_.
  mutable std::mutex lock_;
  bool closed_ = false;
  bool closing_ = false;  // closeGracefully: no new frames; the queued ones still leave
  int inFlight_ = 0;
  std::deque<Bytes> pending_;  // frames not yet given to the socket
  std::atomic<bool> flushPosted_{false};

  // owner's thread: end offsets of frames given to the socket, against bytes written so far
  std::deque<std::uint64_t> frameEnds_;
  std::uint64_t bytesQueued_ = 0;
  std::uint64_t bytesWritten_ = 0;

  // owner's thread: the graceful close and the stalled-reader watch
  bool draining_ = false;      // closing: input is read and dropped
  bool writingShut_ = false;
  QTimer closeDeadline_;
  std::chrono::milliseconds writeStallTimeout_{0};
  QTimer writeStall_;                    // checks the peer's progress while connected
  StallClock stallClock_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::time_point writeProgressAt_;  // the peer last acknowledged bytes, or nothing waited
  std::uint64_t acknowledgedAtCheck_ = 0;
};

}  // namespace veltrune::rd
