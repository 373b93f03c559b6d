#pragma once
// The relay side of the tunnel protocol, for tests and for trying the daemon on one machine.
// Accepts clients, runs the server side of the multiplexer, checks each sealed handshake with the
// key text, derives each client's data key and forwards IP packets between connected clients by
// destination virtual address (or echoes them back). Fault switches let tests break it on purpose
// while sessions are connected.
//
// Threading: the relay runs on its own thread, the only one that runs its io_context, so its
// handlers never overlap and its maps need no lock. Every public function is safe from any
// thread; the fault switches take effect for frames sent after the call.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "TunnelCore/Multiplexer.h"

namespace veltrune::testrelay {

struct RelayOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see TestRelay::port())
  std::string keyText;     // the peers' key text: opens handshakes, makes data keys; never logged
  bool echo = false;       // send each packet back to its sender instead of forwarding it
  // One log line per packet that opened: sender, destination and what became of it, so that a
  // test in another process can tell which relay carried which traffic.
  bool logPackets = false;
  mux::SessionConfiguration multiplexer;  // heartbeat and dead-peer timing of the server side
  // Subnets behind members: a packet for an address in `network`/`prefix` (host byte order) that
  // no client holds goes to the client whose virtual address is `via`.
  struct Route {
    std::uint32_t network = 0;
    int prefix = 32;
    std::string via;
  };
  std::vector<Route> routes;
  // Line errors on purpose: every `damageEvery`-th TCP/IPv4 segment with data gets one payload
  // word raised by 1 and the next segment with data of the same flow one lowered by 1, both after
  // their checksums were made, so that the two errors cancel out in a sum over both. 0: none.
  std::size_t damageEvery = 0;
  // Receives the relay's log lines (no secrets in them). Empty: standard error.
  std::function<void(std::string_view)> log;
};

struct RelayStats {
  std::uint64_t handshakesAccepted = 0;
  std::uint64_t handshakesRejected = 0;
  std::uint64_t packetsForwarded = 0;  // delivered to a client (echo included)
  std::uint64_t packetsDropped = 0;    // did not open, no client at the address, or its queue full
  std::uint64_t clientsConnected = 0;  // current
  std::uint64_t connectionsAccepted = 0;
};

class TestRelay {
 public:
  explicit TestRelay(RelayOptions options);
  ~TestRelay();  // stop()
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Binds and starts the relay thread. Errors: the bind's.
  std::error_code start();
  // Closes every client and the listener and joins the thread. Idempotent. The port stays held
  // until this object goes (see setRefuseConnections), so that a new relay can start on it.
  void stop();
  std::uint16_t port() const { return port_.load(); }
  RelayStats stats() const;

  // Fault switches.
  // true: the listener closes and the clients are dropped; false: it listens again on the same
  // port. While it is closed the port stays held by a socket bound to it that never listens:
  // connects are refused, and no other socket (an outgoing connection's local port, a bind for
  // any port) can take it meanwhile. Returns once done; the error of listening again, if any.
  // Not from the relay's own handlers. A stop() meanwhile ends the wait with not_connected.
  std::error_code setRefuseConnections(bool refuse);
  void setHeartbeatsStopped(bool stopped); // no NOP frames to any client (current and future)
  void setWrongKey(bool wrong);            // packets to clients sealed with a key they do not hold
  void setSplitFrames(bool split);         // each tunnel frame cut across two PSH frames
  void setCoalesceFrames(bool coalesce);   // two tunnel frames per PSH frame
  void setEcho(bool echo);
  void sendBadMagic();                     // one frame with a wrong magic to every client
  void sendFin();                          // FIN on every client's stream
  // Drops every client connection at once (the listener stays).
  void dropClients();

 private:
  struct Client;
  void log(const std::string& line) const;
  void doAccept();
  void onAccept(std::error_code ec, asio::ip::tcp::socket socket);
  std::error_code openAcceptor(const asio::ip::tcp::endpoint& endpoint, bool listen);
  std::error_code listen();
  void closeAcceptor();
  bool onPayload(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> payload);
  void onHandshake(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> nonce,
                   std::span<const std::uint8_t> sealed);
  void onPacket(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> packet);
  void damage(std::vector<std::uint8_t>& packet);
  void sendPacket(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> packet);
  void flushCoalesced(const std::shared_ptr<Client>& client);
  void flushWritten();
  void countForwarded(bool ok);
  void removeClient(const std::shared_ptr<Client>& client);
  template <class F> void forEachClient(F&& f);

  RelayOptions options_;
  asio::io_context io_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  // Bound to the listener's port while the listener is closed, never listening (see
  // setRefuseConnections). Relay thread, or with the thread stopped.
  std::unique_ptr<asio::ip::tcp::acceptor> hold_;
  std::thread thread_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> running_{false};
  // Answers other threads wait for from work posted to the relay thread. stop() gives an error to
  // those whose work will not run; work finds its answer gone then and does nothing.
  std::mutex waitingMutex_;
  std::vector<std::shared_ptr<std::promise<std::error_code>>> waiting_;

  std::atomic<bool> heartbeatsStopped_{false};
  std::atomic<bool> wrongKey_{false};
  std::atomic<bool> split_{false};
  std::atomic<bool> coalesce_{false};
  std::atomic<bool> echo_{false};

  mutable std::mutex statsMutex_;
  RelayStats stats_;

  // Relay thread only.
  std::map<Client*, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::weak_ptr<Client>> byAddress_;
  std::uint64_t nextClientNumber_ = 1;
  std::vector<std::shared_ptr<Client>> written_;  // took frames since the last flush
  std::size_t dataSegments_ = 0;                   // TCP segments with data seen, for damageEvery
  std::optional<std::array<std::uint8_t, 12>> lowerNext_;  // the flow whose next segment is lowered
};

}  // namespace veltrune::testrelay
