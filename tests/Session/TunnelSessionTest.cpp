// Tunnel sessions against the real test relay on loopback, with time scaled down: handshake,
// packets both ways, the relay's faults, reconnect back-off and the mends around them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include "Shared/TunnelLog.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelSession.h"
#include "tests/Session/CapturingFlow.h"
#include "tests/Support/HeldPort.h"
#include "tests/Support/Wait.h"
#include "tools/testrelay/TestRelay.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using testing::CapturingFlow;
using testrelay::RelayOptions;
using testrelay::TestRelay;

constexpr double kTimeScale = 0.01;  // heartbeat 50 ms, dead after 300 ms, relay retries 30 ms .. 600 ms

// How long a test waits for something that must happen; only a broken session takes it.
constexpr std::chrono::milliseconds kPatience = veltrune::testing::mustHappenWithin();

// Scaled time, but with a dead-peer time and a connect timeout that no loaded machine reaches by
// holding a thread, so every failed attempt is one the test caused: only the test of the dead-peer
// check runs with the scaled ones.
TunnelSessionOptions steadyOptions() {
  TunnelSessionOptions o = TunnelSessionOptions::scaled(kTimeScale);
  o.multiplexer.deadPeerTimeout = kPatience;
  o.connectTimeout = kPatience;
  return o;
}

const std::string kKeyText = "k3y-text-for-loopback-tests-0032";  // 32 bytes, test-only

platform::Packet ipv4Packet(const std::string& to, std::size_t size, std::uint8_t fill) {
  platform::Packet p(size, fill);
  p[0] = 0x45;
  unsigned a, b, c, d;
  std::sscanf(to.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  p[16] = static_cast<std::uint8_t>(a);
  p[17] = static_cast<std::uint8_t>(b);
  p[18] = static_cast<std::uint8_t>(c);
  p[19] = static_cast<std::uint8_t>(d);
  return p;
}

// One session with its own flow, counter and readiness record.
struct Peer {
  std::string address;
  CapturingFlow flow;
  TrafficCounter counter;
  std::shared_ptr<TunnelSession> session;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> readiness;

  std::size_t readyCount() {
    std::lock_guard lock(mutex);
    return readiness.size();
  }
  bool waitReady(std::size_t count, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return readiness.size() >= count; });
  }
  // The first readiness report; the session may still be adding reports on its own thread.
  std::optional<std::string> firstReadiness() {
    std::lock_guard lock(mutex);
    return readiness.empty() ? std::optional<std::string>("<none>") : readiness.front();
  }
};

using veltrune::testing::waitUntil;

class TunnelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines still reach the log's ring; journald is not part of what these tests check.
    TunnelLog::setSystemLogSink(nullptr);
    relay_ = startRelay(0);
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& p : peers_) {
      if (p->session) p->session->stop();
    }
    if (relay_) relay_->stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    // What the stops queued still runs, here, as the daemon ends its I/O thread: a stopped session
    // posts the closing of its connection, and only that closing lets go of the streams, which
    // hold their multiplexer session. Dropped with the io_context, it would leave each session
    // and its streams holding one another. Only ready handlers run; nothing waits for the network.
    io_.restart();
    io_.poll();
  }

  std::unique_ptr<TestRelay> startRelay(std::uint16_t port, std::string keyText = kKeyText) {
    RelayOptions options;
    options.port = port;
    options.keyText = std::move(keyText);
    options.multiplexer = mux::SessionConfiguration{}.scaled(kTimeScale);
    options.multiplexer.deadPeerTimeout = kPatience;  // a client is gone when its connection ends
    options.log = [](std::string_view) {};
    auto relay = std::make_unique<TestRelay>(options);
    EXPECT_FALSE(relay->start());
    return relay;
  }

  Peer& addPeer(const std::string& address, SessionKind kind = SessionKind::relay,
                std::string keyText = kKeyText, TunnelSessionOptions options = steadyOptions(),
                int port = -1) {
    auto peer = std::make_unique<Peer>();
    peer->address = address;
    SessionParameters parameters;
    parameters.kind = kind;
    parameters.label = "relay " + address;
    parameters.serverIP = "127.0.0.1";
    parameters.serverPort = port >= 0 ? port : relay_->port();
    parameters.cipher = std::move(keyText);
    parameters.identity = "identity-of-" + address;
    parameters.clusterID = 42;
    parameters.internalIP = address;
    peer->session = TunnelSession::create(io_, parameters, peer->flow, peer->counter, limiter_, options);
    peers_.push_back(std::move(peer));
    return *peers_.back();
  }

  void run(Peer& peer) {
    peer.session->run([&peer](std::optional<std::string> error) {
      std::lock_guard lock(peer.mutex);
      peer.readiness.push_back(std::move(error));
      peer.cv.notify_all();
    });
  }

  // Two connected sessions the relay knows by address.
  std::pair<Peer*, Peer*> connectedPair(const TunnelSessionOptions& options = steadyOptions()) {
    Peer& a = addPeer("10.9.0.2", SessionKind::relay, kKeyText, options);
    Peer& b = addPeer("10.9.0.3", SessionKind::relay, kKeyText, options);
    run(a);
    run(b);
    EXPECT_TRUE(a.waitReady(1));
    EXPECT_TRUE(b.waitReady(1));
    EXPECT_TRUE(waitUntil([&] { return relay_->stats().handshakesAccepted >= 2; }));
    return {&a, &b};
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  RateLimiter limiter_;
  std::unique_ptr<TestRelay> relay_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST_F(TunnelSessionTest, HandshakeAcceptedAndPacketsFlowBothWays) {
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  EXPECT_EQ(a->firstReadiness(), std::nullopt);
  EXPECT_EQ(a->session->state(), TunnelState::stateConnected);

  const platform::Packet toB = ipv4Packet(b->address, 1400, 0xB0);
  const platform::Packet toA = ipv4Packet(a->address, 100, 0xA0);
  EXPECT_EQ(a->session->writePacket(toB), 0);
  EXPECT_EQ(b->session->writePacket(toA), 0);
  ASSERT_TRUE(b->flow.waitFor(1, kPatience));
  ASSERT_TRUE(a->flow.waitFor(1, kPatience));
  EXPECT_EQ(b->flow.packets().front(), toB);
  EXPECT_EQ(a->flow.packets().front(), toA);
  EXPECT_EQ(b->flow.protocols().front(), 2);
  EXPECT_TRUE(waitUntil([&] { return b->counter.snapshot().download == 1400u; }));
  EXPECT_TRUE(waitUntil([&] { return a->counter.snapshot().download == 100u; }));
  EXPECT_EQ(relay_->stats().handshakesRejected, 0u);
}

TEST_F(TunnelSessionTest, WritePacketBeforeTheFirstHandshakeCannotSend) {
  Peer& a = addPeer("10.9.0.2");
  EXPECT_EQ(a.session->writePacket(ipv4Packet("10.9.0.3", 60, 1)), -1);
}

TEST_F(TunnelSessionTest, InvalidPortIsReportedOnceAndNothingIsTried) {
  Peer& a = addPeer("10.9.0.2", SessionKind::relay, kKeyText, steadyOptions(), 70000);
  run(a);
  ASSERT_TRUE(a.waitReady(1));
  EXPECT_EQ(a.firstReadiness(), std::optional<std::string>("Invalid port"));
  // A quiet period: a try would be made at once (the first retry is 30 ms here).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.readyCount(), 1u);
  EXPECT_EQ(relay_->stats().connectionsAccepted, 0u);
}

// The relay cuts or joins tunnel frames across PSH payloads; every packet still arrives once.
TEST_F(TunnelSessionTest, SplitAndCoalescedFramesArriveWholeAndInOrder) {
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  std::vector<platform::Packet> sent;
  relay_->setSplitFrames(true);
  for (int i = 0; i < 5; ++i) {
    sent.push_back(ipv4Packet(b->address, 200 + i, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(a->session->writePacket(sent.back()), 0);
  }
  ASSERT_TRUE(b->flow.waitFor(5, kPatience));
  relay_->setSplitFrames(false);
  relay_->setCoalesceFrames(true);
  for (int i = 5; i < 10; ++i) {
    sent.push_back(ipv4Packet(b->address, 200 + i, static_cast<std::uint8_t>(i)));
    ASSERT_EQ(a->session->writePacket(sent.back()), 0);
  }
  ASSERT_TRUE(b->flow.waitFor(10, kPatience));
  EXPECT_EQ(b->flow.packets(), sent);
  EXPECT_EQ(b->readyCount(), 1u);  // no reconnect along the way
}

TEST_F(TunnelSessionTest, FramesSealedWithAnotherKeyAreDroppedAndTheNextOneArrives) {
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  relay_->setWrongKey(true);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a->session->writePacket(ipv4Packet(b->address, 80, 1)), 0);
  ASSERT_TRUE(waitUntil([&] { return relay_->stats().packetsForwarded >= 3; }));
  relay_->setWrongKey(false);
  const platform::Packet good = ipv4Packet(b->address, 90, 2);
  ASSERT_EQ(a->session->writePacket(good), 0);
  ASSERT_TRUE(b->flow.waitFor(1, kPatience));
  std::this_thread::sleep_for(20ms);  // a quiet period: the dropped ones were sent before it
  EXPECT_EQ(b->flow.packets(), std::vector<platform::Packet>{good});
  EXPECT_TRUE(waitUntil([&] { return b->counter.snapshot().download == 90u; }));
  EXPECT_EQ(b->readyCount(), 1u);
}

TEST_F(TunnelSessionTest, APacketThatCannotBeSealedIsDroppedNotSentEmpty) {
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  EXPECT_EQ(a->session->writePacket(ipv4Packet(b->address, kMaximumFramePlaintext + 1, 3)), -1);
  const platform::Packet next = ipv4Packet(b->address, 64, 4);
  EXPECT_EQ(a->session->writePacket(next), 0);
  ASSERT_TRUE(b->flow.waitFor(1, kPatience));
  std::this_thread::sleep_for(20ms);  // a quiet period: an empty frame would have come first
  EXPECT_EQ(b->flow.packets(), std::vector<platform::Packet>{next});
  EXPECT_EQ(relay_->stats().packetsDropped, 0u);  // nothing unopenable reached the relay
}

// Faults after which the session must drop its connection and come back on a fresh one: the
// reader is back in step and exactly one connection per session remains.
struct ReconnectCase {
  const char* name;
  void (*fault)(TestRelay&);
};

class TunnelSessionReconnectTest : public TunnelSessionTest,
                                   public ::testing::WithParamInterface<ReconnectCase> {};

TEST_P(TunnelSessionReconnectTest, ReconnectsAndCarriesPacketsAgain) {
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  GetParam().fault(*relay_);
  ASSERT_TRUE(a->waitReady(2));
  ASSERT_TRUE(b->waitReady(2));
  ASSERT_TRUE(waitUntil([&] { return relay_->stats().handshakesAccepted >= 4 && relay_->stats().clientsConnected == 2; }));
  const platform::Packet p = ipv4Packet(b->address, 300, 9);
  ASSERT_TRUE(waitUntil([&] { return a->session->writePacket(p) == 0 && b->flow.waitFor(1, 50ms); }));
  EXPECT_EQ(b->flow.packets().front(), p);
  // One connection per session, none left over (the relay sees the old ones end).
  EXPECT_TRUE(waitUntil([&] { return relay_->stats().clientsConnected == 2u; })) << relay_->stats().clientsConnected;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TunnelSessionReconnectTest,
    ::testing::Values(ReconnectCase{"BadMagic", [](TestRelay& r) { r.sendBadMagic(); }},
                      ReconnectCase{"Fin", [](TestRelay& r) { r.sendFin(); }},
                      ReconnectCase{"ConnectionDropped", [](TestRelay& r) { r.dropClients(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The relay's heartbeats come every 50 ms (scaled); the dead-peer time is seconds, longer than a
// loaded machine holds the relay's timer or the session's thread.
TEST_F(TunnelSessionTest, SilentRelayIsDeclaredDeadAfterTheDeadPeerTime) {
  TunnelSessionOptions options = steadyOptions();
  options.multiplexer.deadPeerTimeout = 3s;
  Peer *a, *b;
  std::tie(a, b) = connectedPair(options);
  (void)b;
  // When the last heartbeat before the stop came depends on the relay's timer, which a loaded
  // machine runs late: the multiplexer's own test holds the time from the last beat it sent.
  relay_->setHeartbeatsStopped(true);
  ASSERT_TRUE(waitUntil([&] { return a->session->state() != TunnelState::stateConnected; }));
  relay_->setHeartbeatsStopped(false);
  ASSERT_TRUE(a->waitReady(2));
  ASSERT_TRUE(waitUntil([&] { return a->session->state() == TunnelState::stateConnected; }));
  // The heartbeats keep it up: over twice the dead-peer time, no reconnect. (Without them it
  // would be declared dead again within the dead-peer time and come back on a new connection.)
  const std::size_t readyNow = a->readyCount();
  std::this_thread::sleep_for(options.multiplexer.deadPeerTimeout * 2);
  EXPECT_EQ(a->readyCount(), readyNow) << "the session was declared dead while the heartbeats came";
  EXPECT_EQ(a->session->state(), TunnelState::stateConnected);
}

TEST_F(TunnelSessionTest, WrongKeyTextIsRejectedByTheRelay) {
  Peer& a = addPeer("10.9.0.2", SessionKind::relay, "another-key-text-of-32-bytes-xyz");
  run(a);
  ASSERT_TRUE(waitUntil([&] { return relay_->stats().handshakesRejected >= 2; }));
  EXPECT_EQ(relay_->stats().handshakesAccepted, 0u);
}

// A relay that holds another key refuses the handshake: it ends the connection before sending
// anything after it. That is a failed attempt, not readiness: the wait grows toward its cap, the
// refusal is reported once, and readiness comes back only once a handshake is taken again. The
// grace time is longer than any refusal takes on a loaded machine, so here a handshake is taken
// only when a frame comes after it.
TEST_F(TunnelSessionTest, ARefusedHandshakeIsAFailedAttemptNotReadiness) {
  const std::string otherKey = "another-key-text-of-32-bytes-xyz";
  TunnelSessionOptions options = steadyOptions();
  options.handshakeGrace = kPatience;
  Peer& a = addPeer("10.9.0.2", SessionKind::relay, otherKey, options);
  std::atomic<int> refusals{0};
  a.session->setOnRefused([&] { ++refusals; });
  const std::int64_t first = a.session->retryDelay().count();
  run(a);
  ASSERT_TRUE(a.waitReady(1));  // the first handshake went out: a start may complete on it
  ASSERT_TRUE(waitUntil([&] { return a.session->retryDelay().count() >= 8 * first; }))
      << "the wait stays at " << a.session->retryDelay().count() << " ms";
  EXPECT_GE(relay_->stats().handshakesRejected, 3u);
  EXPECT_EQ(refusals.load(), 1);
  EXPECT_EQ(a.readyCount(), 1u) << "a refused handshake is no readiness";

  // The relay comes back holding the session's key: the next handshake is taken, which the
  // session sees in the first packet another member sends it through the relay.
  const std::uint16_t port = relay_->port();
  relay_->stop();
  relay_ = startRelay(port, otherKey);
  Peer& b = addPeer("10.9.0.3", SessionKind::relay, otherKey);
  run(b);
  const platform::Packet toA = ipv4Packet(a.address, 300, 9);
  ASSERT_TRUE(waitUntil([&] { return b.session->writePacket(toA) == 0 && a.flow.waitFor(1, 50ms); }));
  ASSERT_TRUE(a.waitReady(2));
  EXPECT_TRUE(waitUntil([&] { return a.session->retryDelay().count() == first; }));
  EXPECT_EQ(refusals.load(), 1);
  EXPECT_EQ(relay_->stats().handshakesAccepted, 2u);  // the session's and the sender's
}

TEST_F(TunnelSessionTest, HandshakeThatCannotBeSealedMeansNoReadinessAndARetry) {
  Peer& a = addPeer("10.9.0.2", SessionKind::relay, "31-byte-key-text-cannot-seal-it");
  run(a);
  ASSERT_TRUE(waitUntil([&] { return relay_->stats().connectionsAccepted >= 3; }));
  EXPECT_EQ(a.readyCount(), 0u);
  EXPECT_NE(a.session->state(), TunnelState::stateConnected);
  EXPECT_EQ(a.session->writePacket(ipv4Packet("10.9.0.3", 60, 1)), -1);
  const auto stats = relay_->stats();
  EXPECT_EQ(stats.handshakesAccepted + stats.handshakesRejected, 0u);  // nothing unsealed went out
}

TEST_F(TunnelSessionTest, DownloadLimitDelaysDeliveryWithoutLoss) {
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  ASSERT_TRUE(limiter_.update(0, 1));  // 125000 bytes/s, burst 32768
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) ASSERT_EQ(a->session->writePacket(ipv4Packet(b->address, 1400, 5)), 0);
  ASSERT_TRUE(b->flow.waitFor(40, kPatience));
  // 56000 bytes, 32768 of them free: the rest takes about 0.19 s at the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 150ms);
  EXPECT_TRUE(waitUntil([&] { return b->counter.snapshot().download == 56000u; }));
}

// Retries while the relay is away: the wait doubles up to the kind's cap, a good handshake
// resets it. Time is scaled, so the series is seen through retryDelay(). Only the waits run at
// the case's scale (a direct site's are long); the connection's own timings (connect time-out,
// heartbeats, dead peer, handshake grace) keep the suite's, which a loaded machine still meets:
// at a thousandth a peer counts as dead after 30 ms without a frame.
struct BackoffCase {
  const char* name;
  SessionKind kind;
  double timeScale;
  std::vector<std::int64_t> delaysMs;  // the distinct waits after the first one, up to the cap
};

class TunnelSessionBackoffTest : public TunnelSessionTest, public ::testing::WithParamInterface<BackoffCase> {};

TEST_P(TunnelSessionBackoffTest, DelayDoublesUpToTheCapAndResetsOnHandshake) {
  const BackoffCase& c = GetParam();
  TunnelSessionOptions options = steadyOptions();
  const TunnelSessionOptions waits = TunnelSessionOptions::scaled(c.timeScale);
  options.relayFirstRetry = waits.relayFirstRetry;
  options.relayMaxRetry = waits.relayMaxRetry;
  options.directFirstRetry = waits.directFirstRetry;
  options.directMaxRetry = waits.directMaxRetry;
  Peer& a = addPeer("10.9.0.2", c.kind, kKeyText, options);
  const std::int64_t first = a.session->retryDelay().count();
  run(a);
  ASSERT_TRUE(a.waitReady(1));
  const std::uint16_t port = relay_->port();
  relay_->stop();  // the relay goes away entirely

  // The waits are sampled, so a short one can pass unseen on a loaded machine: what is seen must
  // be the series in order, without a value outside it, ending at the cap.
  std::vector<std::int64_t> seen;
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::int64_t d = a.session->retryDelay().count();
        if (seen.empty() ? d != first : d != seen.back()) seen.push_back(d);
        return !seen.empty() && seen.back() == c.delaysMs.back();
      }));
  auto next = c.delaysMs.begin();
  for (const std::int64_t d : seen) {
    next = std::find(next, c.delaysMs.end(), d);
    ASSERT_NE(next, c.delaysMs.end()) << "unexpected or out-of-order wait " << d << " ms";
    ++next;
  }
  std::this_thread::sleep_for(100ms);  // a quiet period of several retries at the cap's scale
  EXPECT_EQ(a.session->retryDelay().count(), c.delaysMs.back());  // capped: stays there

  relay_ = startRelay(port);  // and comes back on the same port
  ASSERT_TRUE(a.waitReady(2));
  // Reset once the relay shows it took the handshake (the grace time passes, frames or not).
  EXPECT_TRUE(waitUntil([&] { return a.session->retryDelay().count() == first; }));
  EXPECT_TRUE(waitUntil([&] { return relay_->stats().handshakesAccepted == 1; }));
  EXPECT_EQ(relay_->stats().clientsConnected, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, TunnelSessionBackoffTest,
    ::testing::Values(BackoffCase{"Relay", SessionKind::relay, 0.01, {60, 120, 240, 480, 600}},
                      BackoffCase{"Direct", SessionKind::direct, 0.001, {60, 120, 240, 480, 960, 1800}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelSessionTest, StopDuringAPendingRetryEndsEverything) {
  Peer& a = addPeer("10.9.0.2");
  run(a);
  ASSERT_TRUE(a.waitReady(1));
  ASSERT_FALSE(relay_->setRefuseConnections(true));
  ASSERT_TRUE(waitUntil([&] { return a.session->state() == TunnelState::stateReconnect; }));
  a.session->stop();
  const auto accepted = relay_->stats().connectionsAccepted;
  ASSERT_FALSE(relay_->setRefuseConnections(false));
  std::this_thread::sleep_for(800ms);  // a quiet period past the longest scaled retry
  EXPECT_EQ(relay_->stats().connectionsAccepted, accepted);
  EXPECT_EQ(a.readyCount(), 1u);
  EXPECT_EQ(a.session->writePacket(ipv4Packet("10.9.0.3", 60, 1)), -1);
}

// A peer that accepts and then reads nothing: the send queue fills. A full queue answers at once
// (the reader is the daemon's I/O thread) and takes nothing; whenWritable resumes the reader after
// the bounded wait while the peer stays silent, and as soon as there is room once it reads.
TEST_F(TunnelSessionTest, FullQueueAnswersAtOnceAndWhenWritableResumesOnRoomOrAfterTheBoundedWait) {
  asio::io_context peerIo;
  asio::ip::tcp::acceptor acceptor(peerIo);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  TunnelSessionOptions options = steadyOptions();  // the silent peer is not declared dead here
  options.multiplexer.writeTimeout = 30s;
  options.multiplexer.maxQueuedBytes = 256 * 1024;
  options.queueWait = 500ms;
  Peer& a = addPeer("10.9.0.2", SessionKind::direct, kKeyText, options, acceptor.local_endpoint().port());
  run(a);
  asio::ip::tcp::socket silent(peerIo);
  acceptor.accept(silent);
  ASSERT_TRUE(a.waitReady(1));

  const platform::Packet packet = ipv4Packet("10.9.0.3", 1400, 7);
  const auto fill = [&](TunnelSession& session) {
    int result = 0;
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 20000 && result == 0; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      result = session.writePacket(packet);
      longest = std::max(longest, std::chrono::steady_clock::now() - begin);
    }
    return std::pair{result, longest};
  };
  // The kernel's socket buffers take bytes for a while: fill until the queue stays full.
  const auto fillUntilStuck = [&](TunnelSession& session) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      int full = 0;
      for (int i = 0; i < 20000 && full == 0; ++i) full = session.writePacket(packet);
      std::this_thread::sleep_for(10ms);
      if (full == kSendQueueFull && session.writePacket(packet) == kSendQueueFull) return true;
    }
    return false;
  };
  ASSERT_EQ(fill(*a.session).first, kSendQueueFull);
  ASSERT_TRUE(fillUntilStuck(*a.session));

  // Still silent: resumed by the bounded wait at the latest, on the session's thread. (Growing
  // kernel buffers may make room first, so no lower bound is checked.)
  const auto resumed = [&](TunnelSession& session, std::chrono::nanoseconds delay) {
    auto done = std::make_shared<std::promise<std::thread::id>>();
    session.whenWritable(delay, [done] { done->set_value(std::this_thread::get_id()); });
    return done->get_future();
  };
  auto begin = std::chrono::steady_clock::now();
  auto bounded = resumed(*a.session, 0ns);
  ASSERT_EQ(bounded.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(bounded.get(), std::this_thread::get_id());

  // The peer drains everything: room comes long before a wait of ten minutes would end.
  a.session->stop();
  Peer& b = addPeer("10.9.0.4", SessionKind::direct, kKeyText,
                    [&] {
                      auto patient = options;
                      patient.queueWait = std::chrono::minutes(10);
                      return patient;
                    }(),
                    acceptor.local_endpoint().port());
  run(b);
  asio::ip::tcp::socket reader(peerIo);
  acceptor.accept(reader);
  ASSERT_TRUE(b.waitReady(1));
  const auto [result, longest] = fill(*b.session);
  ASSERT_EQ(result, kSendQueueFull);
  // A call that waited for room would take ten minutes (the peer reads nothing yet).
  EXPECT_LT(longest, kPatience);
  ASSERT_TRUE(fillUntilStuck(*b.session));
  // Growing kernel buffers may make room before the peer reads, so only the upper end is checked.
  auto onRoom = resumed(*b.session, 0ns);
  std::thread drain([&] {  // reads until the session is stopped (end of stream)
    std::vector<std::uint8_t> sink(64 * 1024);
    std::error_code ec;
    while (!ec) reader.read_some(asio::buffer(sink), ec);
  });
  const bool roomInTime = onRoom.wait_for(kPatience) == std::future_status::ready;
  b.session->stop();
  drain.join();
  EXPECT_TRUE(roomInTime);

  // A delay holds the resume back even when there is room (the upload limit's pause).
  Peer& idle = addPeer("10.9.0.5");
  begin = std::chrono::steady_clock::now();
  auto afterDelay = std::make_shared<std::promise<void>>();
  idle.session->whenWritable(60ms, [afterDelay] { afterDelay->set_value(); });
  ASSERT_EQ(afterDelay->get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 55ms);
}

// At debug level the connection's states and the multiplexer's frames show in the log: the state
// before connecting, a refused connection as waiting (a direct site adds its fallback), and each
// frame read and queued.
TEST_F(TunnelSessionTest, DebugLinesFollowTheConnectionAndTheFrames) {
  const LogLevel before = TunnelLog::minimumLevel();
  TunnelLog::setMinimumLevel(LogLevel::debug);
  const auto all = TunnelLog::records(0, TunnelLog::kRingCapacity);
  const std::uint64_t from = all.empty() ? 0 : all.back().s;

  const std::uint16_t closedPort = veltrune::testing::heldPort();  // connecting to it is refused
  Peer& refused = addPeer("10.9.0.5", SessionKind::direct, kKeyText, TunnelSessionOptions::scaled(kTimeScale),
                          closedPort);
  run(refused);
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  ASSERT_EQ(a->session->writePacket(ipv4Packet(b->address, 100, 1)), 0);
  ASSERT_TRUE(b->flow.waitFor(1, kPatience));
  const auto has = [&](const std::string& wanted, bool prefix) {
    for (const auto& line : TunnelLog::records(from, TunnelLog::kRingCapacity))
      if (prefix ? line.m.starts_with(wanted) : line.m == wanted) return true;
    return false;
  };
  EXPECT_TRUE(waitUntil([&] { return has("relay 10.9.0.5连接等待中，将回退服务器中继：", true); }));
  TunnelLog::setMinimumLevel(before);

  EXPECT_TRUE(has("relay 10.9.0.5连接状态变为 preparing", false));
  EXPECT_TRUE(has("relay 10.9.0.2连接状态变为 preparing", false));
  EXPECT_FALSE(has("relay 10.9.0.5连接失败", true));
  EXPECT_TRUE(has("[Session] Processing 2 command", false));
  EXPECT_TRUE(has("[Session] Processing PSH command", false));
  EXPECT_TRUE(has("[Session] Processing 3 command", false));
  EXPECT_TRUE(has("sended 0", false));  // the SYN of the stream
  EXPECT_TRUE(has("sended 2", false));
  EXPECT_TRUE(has("sended 3", false));
}

TEST_F(TunnelSessionTest, LogLinesNeverCarryKeyTextOrIdentity) {
  const LogLevel before = TunnelLog::minimumLevel();
  TunnelLog::setMinimumLevel(LogLevel::debug);
  const std::uint64_t from = TunnelLog::records(0, TunnelLog::kRingCapacity).empty()
                                 ? 0
                                 : TunnelLog::records(0, TunnelLog::kRingCapacity).back().s;
  Peer *a, *b;
  std::tie(a, b) = connectedPair();
  ASSERT_EQ(a->session->writePacket(ipv4Packet(b->address, 100, 1)), 0);
  ASSERT_TRUE(b->flow.waitFor(1, kPatience));
  Peer& unsealable = addPeer("10.9.0.4", SessionKind::direct, "31-byte-key-text-cannot-seal-it");
  run(unsealable);
  ASSERT_TRUE(waitUntil([&] { return relay_->stats().connectionsAccepted >= 4; }));
  TunnelLog::setMinimumLevel(before);

  const auto lines = TunnelLog::records(from, TunnelLog::kRingCapacity);
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const std::string& secret : {kKeyText, std::string("31-byte-key-text-cannot-seal-it"),
                                      std::string("identity-of-10.9.0.2"), std::string("identity-of-10.9.0.4")}) {
      EXPECT_EQ(line.m.find(secret), std::string::npos) << line.m;
    }
  }
}

}  // namespace
}  // namespace veltrune
