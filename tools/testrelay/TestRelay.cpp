/*
 * Accepts multiplexed client connections on one relay thread and moves IP packets between them.
 * Bytes read from a session pass through the client's frame reader: the first frame must open as a
 * handshake, which yields the data key and virtual address, and later frames are opened,
 * optionally damaged, then echoed or routed and sealed again with the target's key. Calls from
 * other threads reach the client maps through work posted to the io_context, while the switches
 * are atomics and the counters sit behind a mutex. Closing a session leads back through its closed
 * callback to the removal of the client.
 */
#include "tools/testrelay/TestRelay.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "TunnelCore/Handshake.h"
#include "TunnelCore/KeyMaterial.h"
#include "TunnelCore/TunnelCipher.h"
#include "TunnelCore/TunnelFrame.h"

namespace veltrune::testrelay {

namespace {
// Longest time a single held frame waits for a second one before it goes out alone.
constexpr auto kCoalesceWait = std::chrono::milliseconds(20);

std::uint32_t destinationValue(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return 0;
  return (std::uint32_t{packet[16]} << 24) | (std::uint32_t{packet[17]} << 16) | (std::uint32_t{packet[18]} << 8) | packet[19];
}

// Where the data of a TCP/IPv4 segment with at least one 16-bit word of it starts; 0 for anything else.
std::size_t tcpDataStart(std::span<const std::uint8_t> packet) {
  // 40 bytes are the smallest IPv4 header plus the smallest TCP header; protocol 6 is TCP.
  if (packet.size() < 40 || (packet[0] >> 4) != 4 || packet[9] != 6) return 0;
  const std::size_t ipHeader = (packet[0] & 0x0F) * 4u;
  // The header length counts 32-bit words, so 5 means 20 bytes. A full 20-byte TCP header must
  // follow it, or the data offset read below could lie outside the packet.
  if (ipHeader < 20 || ipHeader + 20 > packet.size()) return 0;
  // With a 20-byte IP header and a data offset of 8 words, data starts at 20 + 32 = 52. A 52-byte
  // segment is then a bare acknowledgement and gives 0; from 54 bytes on the result is 52.
  const std::size_t start = ipHeader + (packet[ipHeader + 12] >> 4) * 4u;
  return start + 2 <= packet.size() ? start : 0;
}

// Dotted text of the destination, matching the keys of byAddress_. Empty for what is not IPv4,
// which the packet log shows as "?".
std::string destinationOf(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return {};
  return std::to_string(packet[16]) + "." + std::to_string(packet[17]) + "." + std::to_string(packet[18]) +
         "." + std::to_string(packet[19]);
}
}  // namespace

// State of one connection, used on the relay thread. clients_ owns it; byAddress_ and the
// session's callbacks refer to it weakly.
struct TestRelay::Client {
  explicit Client(asio::any_io_executor executor) : coalesceTimer(executor), handshakeTimer(executor) {}
  std::uint64_t number = 0;
  std::shared_ptr<mux::Session> session;
  std::shared_ptr<mux::Stream> stream;  // the client's stream, once it sent SYN
  TunnelFrameReader reader;
  bool authenticated = false;
  SymmetricKey dataKey{};
  // Empty until the handshake is accepted; removeClient() relies on that to know whether an
  // address was ever registered.
  std::string internalIP;
  std::vector<std::uint8_t> coalesced;  // frames held back to go out together
  int coalescedCount = 0;
  asio::steady_timer coalesceTimer;
  asio::steady_timer handshakeTimer;  // a client that never authenticates is not kept
  // Reused for each opened frame, so the packet passed to onPacket() is a view that lasts until
  // the next frame is opened.
  std::vector<std::uint8_t> plaintext;
};

TestRelay::TestRelay(RelayOptions options) : options_(std::move(options)) {
  echo_.store(options_.echo);
  // Streams are opened by the clients, and onAccept() picks them up through the session's accept
  // callback.
  options_.multiplexer.acceptPeerStreams = true;
}

TestRelay::~TestRelay() {
  stop();
  hold_.reset();
}

// Runs on the caller's thread from start() and on the relay thread from the handlers, so a
// supplied log function must cope with both.
void TestRelay::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "testrelay: %s\n", line.c_str());
  }
}

std::error_code TestRelay::start() {
  if (running_.load()) return {};
  std::error_code ec;
  const auto address = asio::ip::make_address(options_.address, ec);
  if (ec) return ec;
  if (const auto ec = openAcceptor({address, options_.port}, true)) return ec;
  // Released after the new listener is bound, so the port is not free in between.
  hold_.reset();  // a relay stopped before on this object held the port until now
  // With port 0 the system chooses one; the real number is kept here because listen() must bind
  // the same port again later.
  port_.store(acceptor_->local_endpoint().port());
  log("listening on " + options_.address + ":" + std::to_string(port_.load()));
  running_.store(true);
  doAccept();
  io_.restart();  // after a stop() the context is stopped, and run() would return at once
  thread_ = std::thread([this] {
    // Keeps run() from returning while nothing is pending, as when the listener is closed and no
    // client is connected.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
  return {};
}

void TestRelay::stop() {
  // The exchange lets one caller through, so the thread is joined once even if two stops race.
  // Call it from a thread other than the relay's, which it joins.
  if (!running_.exchange(false)) return;
  asio::post(io_, [this] {
    closeAcceptor();
    // Iterates a copy, because a closed session's callback erases its client from clients_.
    auto clients = clients_;
    for (auto& [_, client] : clients) client->session->close();
    // A session finishes closing in a handler it posts; stopping behind those handlers lets them
    // run, so no session is left holding its streams (and they it).
    asio::post(io_, [this] { io_.stop(); });
  });
  thread_.join();
  {
    // What was posted for them will not run now.
    std::lock_guard lock(waitingMutex_);
    for (const auto& answer : waiting_) answer->set_value(std::make_error_code(std::errc::not_connected));
    waiting_.clear();
  }
  // With the thread joined no handler can run, so relay-thread state may be cleared from here.
  // hold_ is left alone and keeps the port.
  clients_.clear();
  written_.clear();
  byAddress_.clear();
  acceptor_.reset();
}

RelayStats TestRelay::stats() const {
  std::lock_guard lock(statsMutex_);
  return stats_;
}

namespace {
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
}  // namespace

// The listener (acceptor_) when `listen`, else the port's hold (hold_), bound to `endpoint`.
// SO_REUSEPORT lets the hold bind beside a listener that still listens, so the port is never free
// between the two; SO_REUSEADDR lets a listener bind beside the hold, which does not listen.
std::error_code TestRelay::openAcceptor(const asio::ip::tcp::endpoint& endpoint, bool listen) {
  std::error_code ec;
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->set_option(ReusePort(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec && listen) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  // The member is replaced after all steps succeeded; on an error the acceptor built here is
  // discarded and the old one stays.
  if (!ec) (listen ? acceptor_ : hold_) = std::move(acceptor);
  return ec;
}

// The listener closes; its port stays held. Relay thread.
void TestRelay::closeAcceptor() {
  if (!acceptor_ || !acceptor_->is_open()) return;
  std::error_code ec;
  const auto endpoint = acceptor_->local_endpoint(ec);
  // The hold must be bound before the listener closes, or another socket could take the port in
  // the gap. If that fails, the failure is logged and the listener closes all the same.
  if (!ec && !hold_) {
    if (const auto held = openAcceptor(endpoint, false)) {
      log("cannot hold port " + std::to_string(endpoint.port()) + ": " + held.message());
    }
  }
  acceptor_->close(ec);
}

std::error_code TestRelay::listen() {
  // Already listening counts as success and must not reach doAccept(), which would put a second
  // accept in flight.
  if (acceptor_ && acceptor_->is_open()) return {};
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(options_.address), port_.load());
  if (const auto ec = openAcceptor(endpoint, true)) {
    log("cannot listen again: " + ec.message());
    return ec;
  }
  // Dropped once the new listener is bound; if binding fails, the hold remains and the port stays
  // taken.
  hold_.reset();
  doAccept();
  return {};
}

void TestRelay::doAccept() {
  acceptor_->async_accept(io_, [this](std::error_code ec, asio::ip::tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void TestRelay::onAccept(std::error_code ec, asio::ip::tcp::socket socket) {
  if (ec) {
    // An aborted accept is the normal result of closeAcceptor(), so it ends the accept chain
    // without a log line.
    if (ec != asio::error::operation_aborted) log("accept failed: " + ec.message());
    return;
  }
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // The executor is read before the socket is moved into the session. It belongs to io_, so the
  // client's timers fire on the relay thread.
  auto client = std::make_shared<Client>(socket.get_executor());
  client->number = nextClientNumber_++;
  client->session = mux::Session::create(std::move(socket), false, options_.multiplexer,
                                         "client " + std::to_string(client->number), false);
  client->session->setHeartbeatsPaused(heartbeatsStopped_.load());
  // The client owns the session and the session owns these callbacks; a shared pointer in them
  // would form a cycle that keeps both alive.
  std::weak_ptr<Client> weak = client;
  client->session->setOnAccept([weak](const std::shared_ptr<mux::Stream>& stream) {
    // The first stream is the one packets are sent on; later ones do not replace it.
    if (auto c = weak.lock(); c && !c->stream) c->stream = stream;
  });
  client->session->setOnStream([this, weak](const std::shared_ptr<mux::Stream>&, std::span<const std::uint8_t> payload) {
    auto c = weak.lock();
    return c ? onPayload(c, payload) : true;
  });
  client->session->setOnFramesHandled([this] { flushWritten(); });
  client->session->setOnClosed([this, weak](std::error_code reason) {
    if (auto c = weak.lock()) {
      log("client " + std::to_string(c->number) + " gone: " + reason.message());
      removeClient(c);
    }
  });
  // Registered, with all callbacks set, before the session starts, so that an early close finds
  // the client to remove.
  clients_[client.get()] = client;
  {
    std::lock_guard lock(statsMutex_);
    ++stats_.connectionsAccepted;
    stats_.clientsConnected = clients_.size();
  }
  client->session->start();
  client->handshakeTimer.expires_after(options_.multiplexer.deadPeerTimeout);
  client->handshakeTimer.async_wait([this, weak](std::error_code ec) {
    auto c = weak.lock();
    if (ec || !c || c->authenticated) return;
    log("client " + std::to_string(c->number) + ": no handshake in time");
    c->session->close();
  });
  doAccept();
}

// Cancelling the coalesce timer also lets go of the client, since its waiting handler holds a
// shared pointer to it.
void TestRelay::removeClient(const std::shared_ptr<Client>& client) {
  client->coalesceTimer.cancel();
  client->handshakeTimer.cancel();
  if (!client->internalIP.empty()) {
    auto it = byAddress_.find(client->internalIP);
    if (it != byAddress_.end() && it->second.lock() == client) byAddress_.erase(it);
  }
  clients_.erase(client.get());
  std::lock_guard lock(statsMutex_);
  stats_.clientsConnected = clients_.size();
}

// Feeds stream bytes to the reader, which calls back per frame. The authenticated flag is tested
// inside the callback, so a packet that arrives in the same payload as the handshake is already
// opened with the data key. Returns false once an unreadable frame has closed the session.
bool TestRelay::onPayload(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> payload) {
  const std::error_code ec = client->reader.feed(payload, [&](const FrameView& frame) {
    if (!client->authenticated) {
      onHandshake(client, frame.nonce, frame.sealed);
      return;
    }
    // A true result is an error. The packet is counted as dropped and the session goes on.
    if (openFrame(frame, client->dataKey, client->plaintext)) {
      std::lock_guard lock(statsMutex_);
      ++stats_.packetsDropped;
      return;
    }
    if (options_.damageEvery > 0) damage(client->plaintext);
    onPacket(client, client->plaintext);
  });
  if (ec) {
    log("client " + std::to_string(client->number) + " sent an unreadable frame: " + ec.message());
    client->session->close();
    return false;
  }
  return true;
}

void TestRelay::onHandshake(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> nonce,
                            std::span<const std::uint8_t> sealed) {
  // After a rejection more frames of the same payload can still arrive here; they must not be
  // counted as further rejections.
  if (client->session->isClosed()) return;
  const auto* keyBytes = reinterpret_cast<const std::uint8_t*>(options_.keyText.data());
  // The plaintext is shorter than the sealed bytes by the tag. Input shorter than a tag gets an
  // empty buffer, as the unsigned subtraction would wrap.
  std::vector<std::uint8_t> json(sealed.size() >= kFrameTagSize ? sealed.size() - kFrameTagSize : 0);
  std::optional<Handshake> record;
  if (!open(nonce, sealed, std::span<const std::uint8_t>(keyBytes, options_.keyText.size()), json)) {
    record = decodeHandshakeJson(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  }
  // Empty both when the seal did not open and when the JSON did not decode; the two end alike.
  if (!record) {
    log("client " + std::to_string(client->number) + ": handshake rejected");
    {
      // The block releases the lock before close(), because removeClient() takes the same
      // non-recursive mutex.
      std::lock_guard lock(statsMutex_);
      ++stats_.handshakesRejected;
    }
    client->session->close();
    return;
  }
  client->authenticated = true;
  client->handshakeTimer.cancel();
  client->internalIP = record->internalIP;
  client->dataKey = makeDataKey(options_.keyText, record->clusterID, record->identity, record->internalIP);
  // The latest handshake for an address wins and takes over its traffic.
  byAddress_[client->internalIP] = client;
  log("client " + std::to_string(client->number) + " is " + record->internalIP);
  std::lock_guard lock(statsMutex_);
  ++stats_.handshakesAccepted;
}

// Echo comes before any lookup. Otherwise a client holding the destination address is preferred,
// then the first matching route in the order given, not the longest prefix. The search ends at
// that match even if its member is not connected, and the packet is dropped.
void TestRelay::onPacket(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> packet) {
  auto note = [&](const char* outcome) {
    if (!options_.logPackets) return;
    const std::string destination = destinationOf(packet);
    log("client " + std::to_string(client->number) + " (" + client->internalIP + "): packet to " +
        (destination.empty() ? std::string("?") : destination) + ", " + std::to_string(packet.size()) + " bytes, " +
        outcome);
  };
  if (echo_.load()) {
    note("echoed");
    sendPacket(client, packet);
    return;
  }
  std::shared_ptr<Client> target;
  auto it = byAddress_.find(destinationOf(packet));
  if (it == byAddress_.end()) {
    const std::uint32_t destination = destinationValue(packet);
    for (const auto& route : options_.routes) {
      const std::uint32_t mask = route.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - route.prefix);
      if ((destination & mask) != (route.network & mask)) continue;
      it = byAddress_.find(route.via);
      break;
    }
  }
  if (it != byAddress_.end()) target = it->second.lock();
  if (!target) {
    note("dropped: no client at that address");
    countForwarded(false);
    return;
  }
  note("forwarded");
  sendPacket(target, packet);
}

// Needs a nonzero damageEvery, which onPayload() checks, since it is used as a divisor. Packets
// without TCP data are neither changed nor counted.
void TestRelay::damage(std::vector<std::uint8_t>& packet) {
  const std::size_t start = tcpDataStart(packet);
  if (start == 0) return;
  const std::size_t ipHeader = (packet[0] & 0x0F) * 4u;
  std::array<std::uint8_t, 12> flow;  // addresses and ports
  std::copy_n(packet.begin() + 12, 8, flow.begin());
  std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(ipHeader), 4, flow.begin() + 8);
  int delta = 0;
  // True when a flow is waiting and this segment belongs to it. The lowered segment skips the
  // count below: with damageEvery 3, the third counted segment is raised and the flow's next one
  // is lowered uncounted.
  if (lowerNext_ == flow) {
    delta = -1;
    lowerNext_.reset();
  } else if (++dataSegments_ % options_.damageEvery == 0) {
    delta = +1;
    lowerNext_ = flow;
  }
  if (delta == 0) return;
  // The first word whose change the sum sees: 0xFFFF + 1 and 0 - 1 wrap to an equal sum.
  for (std::size_t at = start; at + 1 < packet.size(); at += 2) {
    // Headers are multiples of 4 bytes long, so these are the same 16-bit words the TCP checksum
    // adds. An odd last byte is left alone.
    const auto word = static_cast<std::uint16_t>((packet[at] << 8) | packet[at + 1]);
    if ((delta > 0 && word == 0xFFFF) || (delta < 0 && word == 0)) continue;
    const auto changed = static_cast<std::uint16_t>(word + delta);
    packet[at] = static_cast<std::uint8_t>(changed >> 8);
    packet[at + 1] = static_cast<std::uint8_t>(changed);
    log(std::string("damaged a TCP segment to ") + destinationOf(packet) + " (" + (delta > 0 ? "+1" : "-1") + ")");
    return;
  }
}

// Seals a packet for the client and sends it held back, cut in two or whole, in that order of
// precedence. Nothing can be sent before the client has opened its stream.
void TestRelay::sendPacket(const std::shared_ptr<Client>& client, std::span<const std::uint8_t> packet) {
  if (!client->stream || client->session->isClosed()) return;
  SymmetricKey key = client->dataKey;
  // Changes a copy; dataKey itself must stay right to open what the client sends.
  if (wrongKey_.load()) key[0] ^= 0xFF;
  // Room for the multiplexer header first, so the common case hands the buffer over whole.
  std::vector<std::uint8_t> buffer;
  buffer.reserve(mux::kHeaderSize + kFrameOverhead + packet.size());
  buffer.resize(mux::kHeaderSize);
  if (appendPacketFrame(packet, key, buffer)) return;
  // The frame without the header room, for the paths that use write(); writeOwned() gets the whole
  // buffer.
  const std::span<const std::uint8_t> frame(buffer.data() + mux::kHeaderSize, buffer.size() - mux::kHeaderSize);
  if (coalesce_.load()) {
    countForwarded(true);
    client->coalesced.insert(client->coalesced.end(), frame.begin(), frame.end());
    if (++client->coalescedCount >= 2) {
      flushCoalesced(client);
    } else {
      client->coalesceTimer.expires_after(kCoalesceWait);
      client->coalesceTimer.async_wait([this, client](std::error_code ec) {
        if (!ec) flushCoalesced(client);
      });
    }
    return;
  }
  if (split_.load()) {
    const std::size_t half = frame.size() / 2;
    // The second half is not written if the first failed. A 101-byte frame is cut into 50 and 51.
    const bool ok = !client->stream->write(frame.first(half)) && !client->stream->write(frame.subspan(half));
    countForwarded(ok);
    return;
  }
  const bool ok = !client->stream->writeOwned(buffer);
  countForwarded(ok);
  // Listed once per client, however many packets it took, until flushWritten() runs after the
  // sending session's frames are handled.
  if (ok && std::find(written_.begin(), written_.end(), client) == written_.end()) written_.push_back(client);
}

void TestRelay::flushWritten() {
  // Everything one read brought leaves each target in one write, within this wake-up.
  for (const auto& client : written_) client->session->flush();
  written_.clear();
}

void TestRelay::countForwarded(bool ok) {
  std::lock_guard lock(statsMutex_);
  ++(ok ? stats_.packetsForwarded : stats_.packetsDropped);
}

void TestRelay::flushCoalesced(const std::shared_ptr<Client>& client) {
  client->coalesceTimer.cancel();
  // A timer handler that was already queued when cancelled still runs and finds nothing left to
  // write.
  if (client->coalesced.empty() || !client->stream) return;
  client->stream->write(client->coalesced);
  client->coalesced.clear();
  client->coalescedCount = 0;
}

// Returns before f has run, so f must carry what it needs by value.
template <class F>
void TestRelay::forEachClient(F&& f) {
  asio::post(io_, [this, f = std::forward<F>(f)] {
    auto clients = clients_;  // f may close a client, which removes it from clients_
    for (auto& [_, client] : clients) f(client);
  });
}

std::error_code TestRelay::setRefuseConnections(bool refuse) {
  auto done = std::make_shared<std::promise<std::error_code>>();
  auto result = done->get_future();
  {
    // Under the lock stop() answers under, after it has cleared running_: either the stop sees
    // this answer waiting, or this sees the relay stopped.
    std::lock_guard lock(waitingMutex_);
    if (!running_.load()) return std::make_error_code(std::errc::not_connected);
    // An entry in waiting_ is the right to answer: whoever removes it sets the value, as a second
    // set_value() would throw.
    waiting_.push_back(done);
  }
  asio::post(io_, [this, refuse, done] {
    {
      std::lock_guard lock(waitingMutex_);
      if (std::erase(waiting_, done) == 0) return;  // a stop() answered it
    }
    std::error_code ec;
    if (refuse) {
      closeAcceptor();
      auto clients = clients_;
      for (auto& [_, client] : clients) client->session->close();
      log("refusing connections");
    } else if (!(ec = listen())) {
      log("accepting connections again");
    }
    done->set_value(ec);
  });
  return result.get();
}

void TestRelay::setHeartbeatsStopped(bool stopped) {
  // Stored before the post, so a client accepted meanwhile picks the new value up in onAccept().
  heartbeatsStopped_.store(stopped);
  forEachClient([stopped](const std::shared_ptr<Client>& c) { c->session->setHeartbeatsPaused(stopped); });
}

// These switches are read for each packet, so storing them is enough and nothing is posted.
void TestRelay::setWrongKey(bool wrong) { wrongKey_.store(wrong); }
void TestRelay::setSplitFrames(bool split) { split_.store(split); }
void TestRelay::setCoalesceFrames(bool coalesce) { coalesce_.store(coalesce); }
void TestRelay::setEcho(bool echo) { echo_.store(echo); }

void TestRelay::sendBadMagic() {
  forEachClient([](const std::shared_ptr<Client>& c) {
    if (!c->stream) return;
    std::vector<std::uint8_t> frame(kFrameOverhead + 4, 0);
    frame[6] = 0;
    // All other bytes stay zero. This one covers the nonce, the tag and the 4 bytes added to the
    // frame size above.
    frame[7] = static_cast<std::uint8_t>(kFrameNonceSize + kFrameTagSize + 4);
    c->stream->write(frame);
  });
}

void TestRelay::sendFin() {
  forEachClient([](const std::shared_ptr<Client>& c) {
    // Written through the session under the stream's ID, without closing the relay's own stream
    // object.
    if (c->stream) c->session->writeInternal(mux::Command::fin, c->stream->streamID(), {});
  });
}

void TestRelay::dropClients() {
  forEachClient([](const std::shared_ptr<Client>& c) { c->session->close(); });
}

}  // namespace veltrune::testrelay
