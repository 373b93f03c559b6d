#pragma once
// One encrypted tunnel to one peer: the relay (kind relay) or a site gateway (kind direct).
//
// A session connects by TCP, runs a multiplexer on the connection, opens one stream, sends the
// sealed handshake and then reports ready. Outgoing IP packets are sealed into tunnel frames on
// that stream; incoming frames are opened with the data key, metered by the shared download
// limit, written into the packet flow and counted. A lost connection is retried after a delay
// that doubles on every failed attempt (relay 3 s up to 60 s, direct 30 s up to 1800 s); a good
// handshake resets it.
//
// The peer never answers a handshake, so a good one shows only afterwards: a frame arrives on the
// stream, or the connection outlives options.handshakeGrace. A peer that refuses it (a wrong key)
// ends the connection at once instead. Such a refused handshake is a failed attempt: the delay
// keeps growing, onRefused runs when the refusals begin, and readiness is reported again only
// once a handshake is seen to be good.
//
// Threading: every internal step runs on one strand of the io_context given at creation, and
// readiness is reported there. writePacket() and whenWritable() are made for the packet reader
// (in the daemon, its I/O thread); they, run(), stop() and state() are safe from any thread.
// Nothing here blocks.
//
// Lifetime: owned through std::shared_ptr (create()). Pending operations keep it alive until
// they finish; stop() ends them all promptly. The flow, counter and limiter must outlive it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "Platform/Tunnel/TunnelHost.h"
#include "Shared/TunnelLog.h"
#include "TunnelCore/PeerSession.h"
#include "TunnelCore/KeyMaterial.h"
#include "TunnelCore/Multiplexer.h"
#include "TunnelCore/TunnelFrame.h"

namespace veltrune {

class RateLimiter;
class TrafficCounter;

// Raw values are part of the log vocabulary; stateDisconnect is never entered.
enum class TunnelState : std::uint8_t {
  stateInitialize = 1,
  stateConnecting = 2,
  stateConnected = 3,
  stateDisconnect = 4,
  stateReconnect = 5,
};
// The case name, e.g. "stateReconnect".
std::string_view tunnelStateName(TunnelState state);

// Declaration order is the errors' order; the values start at 1 only because 0 means "no error"
// to std::error_code. Reported outside the daemon, connectionFailed is code 0 (TunnelError).
enum class ConnectionError {
  connectionFailed = 1,         // the port cannot form an endpoint ("Invalid port")
  sessionInitializationFailed,  // no multiplexer on the connection
  handshakeFailed,              // the handshake could not be sealed or sent, or the peer refused it
  streamInitializationFailed,   // the multiplexer closed before the stream opened
};
const std::error_category& connectionCategory();
std::error_code make_error_code(ConnectionError e);

// Timings and socket setup. The defaults are the production values.
struct TunnelSessionOptions {
  mux::SessionConfiguration multiplexer;  // read 10 s, write 10 s, heartbeat 5 s, dead after 30 s
  std::chrono::milliseconds connectTimeout{10'000};  // name lookup and TCP connect together
  std::chrono::milliseconds relayFirstRetry{3'000};
  std::chrono::milliseconds relayMaxRetry{60'000};
  std::chrono::milliseconds directFirstRetry{30'000};
  std::chrono::milliseconds directMaxRetry{1'800'000};
  // How long whenWritable waits for room in a full send queue before it resumes the reader
  // anyway. Short, so a stuck direct site makes its packets fall back to the relay instead of
  // stalling every uplink.
  std::chrono::milliseconds queueWait{1'000};
  // A connection that lives this long after its handshake was accepted, frames or not: the peer
  // had a heartbeat's time to refuse it.
  std::chrono::milliseconds handshakeGrace{5'000};
  int socketMark = 0;  // SO_MARK for the TCP socket, set before connect; 0: none

  // Every duration multiplied by timeScale (tests run time faster), with the given mark.
  static TunnelSessionOptions scaled(double timeScale, int socketMark = 0);
};

class TunnelSession final : public PeerSession, public std::enable_shared_from_this<TunnelSession> {
 public:
  // parameters: kind, label (log lines only), peer host and port, key text (handshake key; the
  // data key is made from it, the cluster id, the identity and the address), identity, cluster
  // id, this device's virtual address. Received packets go to `flow`; bytes are counted in
  // `counter`; downloads are metered by `limiter`.
  static std::shared_ptr<TunnelSession> create(asio::io_context& io, SessionParameters parameters,
                                               platform::PacketFlow& flow, TrafficCounter& counter,
                                               RateLimiter& limiter, TunnelSessionOptions options = {});
  ~TunnelSession() override;
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Starts connecting and returns at once. `onReady` runs on the session's strand with no error
  // after every good handshake (the first connect and each reconnect), or once with
  // "Invalid port" when the port is outside 0..65535 (then nothing is attempted). Other failures
  // never reach it: they lead to reconnects. Call once.
  void run(ReadyHandler onReady) override;
  void setOnRefused(std::function<void()> onRefused) override;

  // Seals one IP packet and queues it on the stream. 0: handed to the stream; -1: not connected
  // or sealing failed (the packet is dropped); kSendQueueFull: the queue is full (nothing was
  // taken). Never waits.
  int writePacket(const platform::Packet& packet) override;

  // Writes the queued frames to the socket at once when called on the I/O thread outside a
  // send in progress (see mux::Session::flush). Any thread.
  void flush() override;

  // Runs `resume` on the session's strand once `delay` has passed and then the send queue has
  // drained to half, the connection is gone, or options.queueWait has passed. Never inline.
  void whenWritable(std::chrono::nanoseconds delay, std::function<void()> resume) override;

  // Closes for good: cancels the connection and any pending retry. Any thread, more than once.
  void stop() override;

  TunnelState state() const { return state_.load(); }
  // The wait before the next retry (tests watch the back-off through it).
  std::chrono::milliseconds retryDelay() const;
  const SessionParameters& parameters() const { return parameters_; }

 private:
  TunnelSession(asio::io_context& io, SessionParameters parameters, platform::PacketFlow& flow,
                TrafficCounter& counter, RateLimiter& limiter, TunnelSessionOptions options);

  void doConnect();
  void onResolve(std::uint64_t attempt, std::error_code ec, asio::ip::tcp::resolver::results_type results);
  void onConnect(std::uint64_t attempt, std::error_code ec);
  void onConnectDeadline(std::uint64_t attempt, std::error_code ec);
  // waiting: the peer could not be reached this time (refused, unreachable, no answer, name not
  // found), logged as waiting; otherwise the attempt itself failed. Both retry after the delay.
  void connectFailed(std::uint64_t attempt, const std::string& what, bool waiting);
  void onReadyConnection(std::uint64_t attempt);
  std::shared_ptr<mux::Stream> handshakeStream(const std::shared_ptr<mux::Session>& multiplexer);
  bool readServer(std::uint64_t attempt, std::span<const std::uint8_t> payload);
  void onRateWait(std::uint64_t attempt, std::error_code ec);
  void onMultiplexerClosed(std::uint64_t attempt, std::error_code reason);
  // The peer showed it took the handshake of `attempt` (a frame, or the grace time passed).
  void handshakeAccepted(std::uint64_t attempt);
  void reconnect();
  void onRetry(std::error_code ec);
  void dropConnection();
  struct WritableWait;
  void awaitRoom(const std::shared_ptr<WritableWait>& wait);
  std::shared_ptr<mux::Session> multiplexer() const;  // the newest connection's; null before it and after stop()
  LogLevel connectionLevel(LogLevel relayLevel) const;

  asio::strand<asio::io_context::executor_type> strand_;
  const SessionParameters parameters_;
  const SymmetricKey chachaKey_;
  platform::PacketFlow& flow_;
  TrafficCounter& counter_;
  RateLimiter& limiter_;
  const TunnelSessionOptions options_;

  std::atomic<TunnelState> state_{TunnelState::stateInitialize};
  std::atomic<bool> isClosed_{false};
  std::atomic<std::int64_t> retryDelayMs_;

  // Guards multiplexer_ and stream_, which writePacket reads from the packet thread. multiplexer_
  // is the newest connection's from its creation (closed, not dropped, when it is replaced);
  // stream_ is the one the last sent handshake opened.
  mutable std::mutex connectionMutex_;
  std::shared_ptr<mux::Session> multiplexer_;
  std::shared_ptr<mux::Stream> stream_;

  // Strand-only below.
  ReadyHandler onReady_;
  std::function<void()> onRefused_;
  std::uint64_t attempt_ = 0;  // bumped for every connection; late events of older ones are ignored
  bool handshakeSent_ = false;  // on the current connection
  bool accepted_ = false;       // the current connection's handshake showed to be good
  bool refused_ = false;        // the last handshake sent was refused, and none was good since
  std::unique_ptr<asio::ip::tcp::resolver> resolver_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;  // until connected; then the multiplexer owns it
  asio::steady_timer connectTimer_;
  asio::steady_timer retryTimer_;
  asio::steady_timer rateTimer_;
  asio::steady_timer graceTimer_;
  bool retryPending_ = false;
  TunnelFrameReader frameReader_;  // belongs to the current connection; reset when it is replaced
  // Packets opened from the frames of one socket read, written into the interface together when
  // the read is handled (so the interface can join segments of one flow); their buffers go back
  // to spareDownlink_ for the next frames.
  std::vector<platform::Packet> downlink_;
  std::vector<platform::Packet> spareDownlink_;
  std::vector<int> downlinkProtocols_;
  void flushDownlink();
};

// Makes real sessions on `io` for the tunnel client.
class TunnelSessionFactory final : public SessionFactory {
 public:
  TunnelSessionFactory(asio::io_context& io, TrafficCounter& counter, RateLimiter& limiter,
                       TunnelSessionOptions options = {})
      : io_(io), counter_(counter), limiter_(limiter), options_(options) {}
  std::shared_ptr<PeerSession> makeSession(const SessionParameters& parameters,
                                             platform::PacketFlow& flow) override;

 private:
  asio::io_context& io_;
  TrafficCounter& counter_;
  RateLimiter& limiter_;
  TunnelSessionOptions options_;
};

}  // namespace veltrune

template <>
struct std::is_error_code_enum<veltrune::ConnectionError> : std::true_type {};
