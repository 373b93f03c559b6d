// The framed connection over loopback against a raw peer: framing limits, ordering, the end of
// the stream, closing once, and the in-flight count of a peer that stops reading.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/TavrelleConnection.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/Support/HeldPort.h"
#include "tests/Support/ScopeExit.h"

namespace veltrune::rd {
namespace {

using namespace veltrune::rd::test;
using State = TavrelleConnection::State;

class LogCapture {
 public:
  LogCapture() {
    previous_ = setRemoteLogSink([this](RemoteLogLevel level, const std::string& line) {
      std::lock_guard guard(mutex_);
      lines_.push_back({level, line});
    });
  }
  ~LogCapture() { setRemoteLogSink(previous_); }
  std::vector<std::pair<RemoteLogLevel, std::string>> lines() const {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    for (const auto& l : lines())
      if (l.second == line) return true;
    return false;
  }

 private:
  RemoteLogSink previous_;
  mutable std::mutex mutex_;
  std::vector<std::pair<RemoteLogLevel, std::string>> lines_;
};

// A connection with everything it reports collected.
struct Probe {
  std::unique_ptr<TavrelleConnection> connection;
  std::vector<Message> messages;
  std::vector<TavrelleConnection::StateChange> states;

  void attach() {
    connection->onMessage = [this](const Message& m) { messages.push_back(m); };
    connection->onStateChange = [this](const TavrelleConnection::StateChange& s) { states.push_back(s); };
  }
  int count(State s) const {
    int n = 0;
    for (const auto& c : states) n += c.state == s;
    return n;
  }
  bool cancelled() const { return count(State::cancelled) > 0; }
};

// Client side: our connection dials the raw listener.
struct ClientPair {
  Listener listener;
  Probe probe;
  int peer = -1;

  ClientPair() {
    probe.connection = std::make_unique<TavrelleConnection>(QStringLiteral("127.0.0.1"), listener.port());
    probe.attach();
    probe.connection->start();
    peer = listener.accept();
    processEventsUntil([&] { return probe.count(State::ready) > 0; });
  }
  ~ClientPair() {
    probe.connection.reset();
    if (peer >= 0) ::close(peer);
  }
};

// Host side: the raw peer dials, our connection wraps the accepted socket.
struct HostPair {
  Listener listener;
  Probe probe;
  int peer = -1;

  explicit HostPair(std::chrono::milliseconds writeStallTimeout = {}) {
    peer = connectTo(listener.port());
    const int accepted = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    probe.connection = std::make_unique<TavrelleConnection>(accepted);
    probe.attach();
    probe.connection->setWriteStallTimeout(writeStallTimeout);
    probe.connection->start();
    processEventsUntil([&] { return probe.count(State::ready) > 0; });
  }
  ~HostPair() {
    probe.connection.reset();
    if (peer >= 0) ::close(peer);
  }
};

// Our end of the loopback connection whose other end is `peer`: the descriptor of this process
// whose addresses are the peer's, swapped; -1 when there is none.
int socketFacing(int peer) {
  sockaddr_in peerLocal{}, peerRemote{};
  socklen_t length = sizeof peerLocal;
  if (::getsockname(peer, reinterpret_cast<sockaddr*>(&peerLocal), &length) != 0) return -1;
  length = sizeof peerRemote;
  if (::getpeername(peer, reinterpret_cast<sockaddr*>(&peerRemote), &length) != 0) return -1;
  const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  };
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, remote{};
    socklen_t l = sizeof local, r = sizeof remote;
    if (fd == peer || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &r) != 0)
      continue;
    if (same(local, peerRemote) && same(remote, peerLocal)) return fd;
  }
  return -1;
}

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -1;
}

ByteVec videoFrameBodyOf(std::size_t total) {
  // opcode, key byte, 8-byte pts, 4-byte count: 14 bytes before the payload
  VideoFrame f{true, 7, Bytes(total - 14, 0xAB)};
  return Message{f}.encode();
}

TEST(TavrelleConnection, ReadyThenFramesBothWaysInOrder) {
  ClientPair pair;
  ASSERT_EQ(pair.probe.count(State::ready), 1);
  EXPECT_EQ(pair.probe.states.front().state, State::preparing);
  EXPECT_EQ(pair.probe.connection->peerDescription(), QStringLiteral("127.0.0.1:%1").arg(pair.listener.port()));

  ASSERT_TRUE(pair.probe.connection->send(Message{Ping{1}}));
  EXPECT_EQ(readBytes(pair.peer, 13), frame({0x06, 0, 0, 0, 0, 0, 0, 0, 1}));

  // Two frames in one write arrive as two messages, in order.
  ByteVec two = frame(Message{Pong{1}}.encode());
  const ByteVec second = frame(Message{Bye{"host stopping"}}.encode());
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(writeAll(pair.peer, two));
  ASSERT_TRUE(processEventsUntil([&] { return pair.probe.messages.size() == 2; }));
  EXPECT_EQ(pair.probe.messages[0], Message{Pong{1}});
  EXPECT_EQ(pair.probe.messages[1], Message{Bye{"host stopping"}});
  EXPECT_FALSE(pair.probe.cancelled());
}

TEST(TavrelleConnection, FramesSentBeforeReadyLeaveOnceConnected) {
  Listener listener;
  TavrelleConnection connection(QStringLiteral("127.0.0.1"), listener.port());
  EXPECT_TRUE(connection.send(Message{Ping{5}}));
  EXPECT_EQ(connection.inFlightSends(), 1);
  connection.start();
  const int peer = listener.accept();
  EXPECT_EQ(readBytes(peer, 13), frame(Message{Ping{5}}.encode()));
  EXPECT_TRUE(processEventsUntil([&] { return connection.inFlightSends() == 0; }));
  ::close(peer);
}

struct LengthCase {
  const char* name;
  bool hostSide;
  bool authenticated;
  std::uint32_t length;
  bool accepted;
};

class FrameLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(FrameLengthTest, LimitsAtTheHeader) {
  const LengthCase& c = GetParam();
  LogCapture log;
  std::unique_ptr<ClientPair> client;
  std::unique_ptr<HostPair> host;
  Probe* probe;
  int peer;
  if (c.hostSide) {
    host = std::make_unique<HostPair>();
    probe = &host->probe;
    peer = host->peer;
    if (c.authenticated) probe->connection->setMaxFrameBytes(TavrelleProtocol::maxFrameBytes);
  } else {
    client = std::make_unique<ClientPair>();
    probe = &client->probe;
    peer = client->peer;
  }
  ByteVec bytes;
  if (c.length == 0) {
    bytes = {0, 0, 0, 0};
  } else if (c.accepted) {
    bytes = frame(videoFrameBodyOf(c.length));
  } else {
    // Only the header: a refused length must not wait for (or allocate) its body.
    bytes = {static_cast<std::uint8_t>(c.length >> 24), static_cast<std::uint8_t>(c.length >> 16),
             static_cast<std::uint8_t>(c.length >> 8), static_cast<std::uint8_t>(c.length)};
  }
  std::thread writer([&] { writeAll(peer, bytes); });
  const veltrune::testing::ScopeExit joined([&] { writer.join(); });  // also when an assertion ends the test
  if (c.accepted) {
    EXPECT_TRUE(processEventsUntil([&] { return probe->messages.size() == 1; }));
    ASSERT_EQ(probe->messages.size(), 1u);
    EXPECT_EQ(std::get<VideoFrame>(probe->messages[0].value).payload.size(), c.length - 14);
    EXPECT_FALSE(probe->cancelled());
  } else {
    EXPECT_TRUE(processEventsUntil([&] { return probe->cancelled(); }));
    EXPECT_TRUE(probe->messages.empty());
    EXPECT_TRUE(log.has("远程桌面：rejecting frame of " + std::to_string(c.length) + " bytes"));
    EXPECT_TRUE(waitForEof(peer));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FrameLengthTest,
    ::testing::Values(LengthCase{"ZeroRefused", false, false, 0, false},
                      LengthCase{"LimitAccepted", false, false, 16777216, true},
                      LengthCase{"OnePastLimitRefused", false, false, 16777217, false},
                      LengthCase{"AllOnesRefused", false, false, 0xFFFFFFFF, false},
                      LengthCase{"HostZeroRefused", true, false, 0, false},
                      LengthCase{"HostUnauthenticated64KiBAccepted", true, false, 65536, true},
                      LengthCase{"HostUnauthenticatedOnePastRefused", true, false, 65537, false},
                      LengthCase{"HostUnauthenticated16MiBRefused", true, false, 16777216, false},
                      LengthCase{"HostAuthenticatedLimitAccepted", true, true, 16777216, true},
                      LengthCase{"HostAuthenticatedOnePastRefused", true, true, 16777217, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TavrelleConnection, UndecodableBodyIsLoggedAndCloses) {
  LogCapture log;
  ClientPair pair;
  ASSERT_TRUE(writeAll(pair.peer, frame({0x09})));
  EXPECT_TRUE(processEventsUntil([&] { return pair.probe.cancelled(); }));
  EXPECT_TRUE(pair.probe.messages.empty());
  EXPECT_TRUE(log.has("远程桌面：decode failed: unknown opcode 9"));
}

struct EndCase {
  const char* name;
  ByteVec bytes;
  std::size_t delivered;
};

class EndOfStreamTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfStreamTest, ClosesAfterWholeFrames) {
  ClientPair pair;
  ASSERT_TRUE(writeAll(pair.peer, GetParam().bytes));
  ::shutdown(pair.peer, SHUT_WR);
  EXPECT_TRUE(processEventsUntil([&] { return pair.probe.cancelled(); }));
  EXPECT_EQ(pair.probe.messages.size(), GetParam().delivered);
  EXPECT_EQ(pair.probe.count(State::cancelled), 1);
}

const ByteVec kPongFrame = frame(Message{Pong{3}}.encode());

INSTANTIATE_TEST_SUITE_P(
    Ends, EndOfStreamTest,
    ::testing::Values(EndCase{"Nothing", {}, 0}, EndCase{"HalfHeader", {0, 0}, 0},
                      EndCase{"HeaderOnly", {0, 0, 0, 9}, 0}, EndCase{"HalfBody", {0, 0, 0, 9, 7, 0, 0}, 0},
                      EndCase{"WholeFrame", kPongFrame, 1},
                      // more than the connection reads ahead of its owner: all of them still arrive
                      EndCase{"ManyFrames", [] {
                                ByteVec many;
                                for (int i = 0; i < 1000; ++i) many.insert(many.end(), kPongFrame.begin(), kPongFrame.end());
                                return many;
                              }(),
                              1000}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that sends faster than the owner takes its messages is held back: the connection stops
// reading while a few dozen wait, instead of decoding everything that arrives into the owner's
// queue; nothing is lost or reordered.
TEST(TavrelleConnection, APeerThatFloodsIsReadOnlyAsFastAsItsMessagesAreTaken) {
  HostPair pair;
  constexpr int kPings = 60000;  // 780 KB: more than the socket's buffer holds
  ByteVec flood;
  for (int i = 0; i < kPings; ++i) {
    const ByteVec one = frame(Message{Ping{i}}.encode());
    flood.insert(flood.end(), one.begin(), one.end());
  }
  int handled = 0;
  int mostWaiting = 0;
  bool inOrder = true;
  pair.probe.connection->onMessage = [&](const Message& m) {
    mostWaiting = std::max(mostWaiting, pair.probe.connection->messagesWaiting());
    inOrder = inOrder && m == Message{Ping{handled}};
    ++handled;
  };
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < flood.size()) {
      const ssize_t n = ::send(pair.peer, flood.data() + at, flood.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  const bool all = processEventsUntil([&] { return handled == kPings; });
  writer.join();
  ASSERT_TRUE(all) << handled << " of " << kPings;
  EXPECT_TRUE(inOrder);
  EXPECT_LE(mostWaiting, 64) << "messages read ahead of the owner";
}

TEST(TavrelleConnection, ClosesOnceAndSendsNothingAfter) {
  ClientPair pair;
  TavrelleConnection& c = *pair.probe.connection;
  c.cancel();
  c.cancel();
  EXPECT_TRUE(c.isClosed());
  EXPECT_FALSE(c.send(Message{Ping{1}}));
  EXPECT_EQ(c.inFlightSends(), 0);
  EXPECT_TRUE(waitForEof(pair.peer));
  processEventsFor(std::chrono::milliseconds(50));
  EXPECT_EQ(pair.probe.count(State::cancelled), 1);
  // A cancel from another thread after the close changes nothing either.
  std::thread([&] { c.cancel(); }).join();
  processEventsFor(std::chrono::milliseconds(20));
  EXPECT_EQ(pair.probe.count(State::cancelled), 1);
}

TEST(TavrelleConnection, ClearedHandlerIsNotCalledByAQueuedDelivery) {
  ClientPair pair;
  ByteVec two = frame(Message{Pong{1}}.encode());
  const ByteVec second = frame(Message{Pong{2}}.encode());
  two.insert(two.end(), second.begin(), second.end());
  int calls = 0;
  pair.probe.connection->onMessage = [&](const Message&) {
    ++calls;
    pair.probe.connection->onMessage = nullptr;
  };
  ASSERT_TRUE(writeAll(pair.peer, two));
  ASSERT_TRUE(processEventsUntil([&] { return calls >= 1; }));
  processEventsFor(std::chrono::milliseconds(50));  // a quiet period: both came in one read
  EXPECT_EQ(calls, 1);
}

TEST(TavrelleConnection, PeerThatStopsReadingKeepsFramesInFlight) {
  ClientPair pair;
  TavrelleConnection& c = *pair.probe.connection;
  const Message big{VideoFrame{false, 0, Bytes(1 << 20, 0x55)}};
  constexpr int kFrames = 48;  // more than loopback's socket buffers hold
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(c.send(big));
  // Until the kernel takes no more: the count stays over a period the event loop ran through.
  int stuck = -1;
  ASSERT_TRUE(processEventsUntil([&] {
    const int before = c.inFlightSends();
    processEventsFor(std::chrono::milliseconds(100));
    stuck = c.inFlightSends();
    return stuck == before;
  }));
  EXPECT_GT(stuck, 3);
  EXPECT_LE(stuck, kFrames);
  // The count the host's fan-out skips frames by: it holds while nothing drains, and every frame
  // queued adds one.
  processEventsFor(std::chrono::milliseconds(100));
  EXPECT_EQ(c.inFlightSends(), stuck);
  ASSERT_TRUE(c.send(big));
  EXPECT_EQ(c.inFlightSends(), stuck + 1);

  // Once the peer reads again everything drains.
  const std::size_t total = static_cast<std::size_t>(kFrames + 1) * (4 + big.encode().size());
  EXPECT_EQ(readBytes(pair.peer, total).size(), total);
  EXPECT_TRUE(processEventsUntil([&] { return c.inFlightSends() == 0; }));
}

// The peer is still writing when the host closes: unread input must not turn the close into a
// reset that destroys the goodbye.
TEST(TavrelleConnection, AGracefulCloseSendsTheGoodbyeLastThenTheEndAndWaitsForThePeer) {
  HostPair pair;
  TavrelleConnection& c = *pair.probe.connection;
  ASSERT_TRUE(c.send(Message{Ping{1}}));
  ByteVec pings;
  for (int i = 0; i < 200; ++i) {
    const ByteVec f = frame(Message{Ping{i}}.encode());
    pings.insert(pings.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(writeAll(pair.peer, pings));
  // A deadline no wait below reaches: a close that comes at all came with the peer's.
  c.closeGracefully(std::chrono::minutes(10), Message{Bye{"host stopping"}}.encode());
  EXPECT_FALSE(c.send(Message{Ping{2}})) << "nothing after the goodbye";

  ByteVec expected = frame(Message{Ping{1}}.encode());
  const ByteVec bye = frame(Message{Bye{"host stopping"}}.encode());
  expected.insert(expected.end(), bye.begin(), bye.end());
  EXPECT_EQ(readBytes(pair.peer, expected.size()), expected);
  EXPECT_TRUE(waitForEof(pair.peer)) << "then the end of the stream, not a reset";
  ASSERT_TRUE(writeAll(pair.peer, frame(Message{Ping{3}}.encode())));
  processEventsFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(pair.probe.cancelled()) << "open until the peer has closed too";
  EXPECT_TRUE(pair.probe.messages.empty()) << "nothing is delivered once closing";
  ::close(std::exchange(pair.peer, -1));
  EXPECT_TRUE(processEventsUntil([&] { return pair.probe.cancelled(); })) << "closed with the peer, long before the deadline";
  EXPECT_EQ(pair.probe.count(State::cancelled), 1);
}

TEST(TavrelleConnection, AGracefulCloseGivesUpOnAPeerThatStaysAtTheDeadline) {
  HostPair pair;
  QElapsedTimer timer;
  timer.start();
  pair.probe.connection->closeGracefully(std::chrono::milliseconds(300));
  EXPECT_TRUE(waitForEof(pair.peer));
  EXPECT_TRUE(processEventsUntil([&] { return pair.probe.cancelled(); }));
  EXPECT_GE(timer.elapsed(), 250);
}

// A slow reader is not a stalled one. On a clock the test drives, so that no pause of a loaded
// machine counts as a stall: in each half of the stall time the reader takes a little of the
// 8 MiB (until its kernel has acknowledged more), four stall times long, and is kept; once it
// stops reading, it is closed.
TEST(TavrelleConnection, APeerThatReadsNothingIsClosedAfterTheStallTimeAndASlowReaderIsNot) {
  LogCapture log;
  std::chrono::steady_clock::time_point now{};
  HostPair pair;
  int small = 65536;
  ::setsockopt(pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  TavrelleConnection& c = *pair.probe.connection;
  c.setWriteStallClock([&now] { return now; });
  const std::chrono::milliseconds stall(1500);
  c.setWriteStallTimeout(stall);
  const Message big{VideoFrame{false, 0, Bytes(256 * 1024, 0x55)}};
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(c.send(big));  // 8 MiB, more than the kernel holds
  const int ours = socketFacing(pair.peer);
  ASSERT_GE(ours, 0);
  // The bytes the peer's kernel has acknowledged: the kernel's tcp_info goes on past glibc's with
  // two pacing rates, then this count (linux/tcp.h, which cannot be included beside glibc's).
  struct TcpInfoWithAcknowledged {
    tcp_info glibc;
    std::uint64_t pacingRate, maxPacingRate, acknowledged;
  };
  static_assert(sizeof(tcp_info) == 104, "glibc's tcp_info ends at tcpi_total_retrans");
  const auto acknowledged = [ours] {
    TcpInfoWithAcknowledged info{};
    socklen_t length = sizeof info;
    return ::getsockopt(ours, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length == sizeof info ? info.acknowledged : 0;
  };
  std::size_t read = 0;
  for (int step = 0; step < 8; ++step) {
    now += stall / 2;
    const auto before = acknowledged();
    ASSERT_TRUE(processEventsUntil([&] {
      std::uint8_t buffer[16 * 1024];
      const ssize_t got = ::recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT);
      read += got > 0 ? static_cast<std::size_t>(got) : 0;
      return acknowledged() > before;
    })) << "step " << step;
    EXPECT_FALSE(pair.probe.cancelled()) << "a slow reader is not a stalled one (step " << step << ", " << read << " bytes read)";
  }
  EXPECT_LT(read, 2u << 20) << "a slow reader";
  EXPECT_TRUE(processEventsUntil([&] {
    now += stall / 4;
    return pair.probe.cancelled();
  })) << "one that stops reading is closed";
  bool logged = false;
  for (const auto& line : log.lines()) logged = logged || line.second.rfind("远程桌面：closing 127.0.0.1:", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(TavrelleConnection, SendsFromOtherThreadsArriveWhole) {
  ClientPair pair;
  TavrelleConnection& c = *pair.probe.connection;
  constexpr int kEach = 200;
  std::thread a([&] {
    for (int i = 0; i < kEach; ++i) c.send(Message{Ping{i}});
  });
  std::thread b([&] {
    for (int i = 0; i < kEach; ++i) c.send(Message{Pong{i}});
  });
  a.join();
  b.join();
  const ByteVec bytes = readBytes(pair.peer, 2 * kEach * 13);
  ASSERT_EQ(bytes.size(), 2u * kEach * 13);
  std::int64_t nextPing = 0, nextPong = 0;
  for (std::size_t at = 0; at < bytes.size(); at += 13) {
    const Message m = Message::decode(std::span(bytes).subspan(at + 4, 9));
    if (auto* p = std::get_if<Ping>(&m.value)) {
      EXPECT_EQ(p->nanos, nextPing++);
    } else if (auto* q = std::get_if<Pong>(&m.value)) {
      EXPECT_EQ(q->nanos, nextPong++);
    }
  }
  EXPECT_EQ(nextPing, kEach);
  EXPECT_EQ(nextPong, kEach);
}

TEST(TavrelleConnection, RefusedPortReportsWaitingWithTheErrno) {
  Probe probe;
  probe.connection = std::make_unique<TavrelleConnection>(QStringLiteral("127.0.0.1"), veltrune::testing::heldPort());
  probe.attach();
  probe.connection->start();
  ASSERT_TRUE(processEventsUntil([&] { return probe.count(State::waiting) > 0; }));
  for (const auto& s : probe.states) {
    if (s.state != State::waiting) continue;
    EXPECT_EQ(s.posixError, ECONNREFUSED);
    EXPECT_FALSE(s.errorText.isEmpty());
  }
  EXPECT_EQ(probe.count(State::ready), 0);
}

TEST(TavrelleConnection, HostNameIsResolvedAndEachAddressTried) {
  // "localhost" may give ::1 before 127.0.0.1; the listener is on IPv4 only.
  Listener listener;
  Probe probe;
  probe.connection = std::make_unique<TavrelleConnection>(QStringLiteral("localhost"), listener.port());
  probe.attach();
  probe.connection->start();
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(processEventsUntil([&] { return probe.count(State::ready) == 1; }));
  EXPECT_EQ(probe.count(State::waiting), 0);
  ::close(peer);
}

// Both ends the program opens, the viewer's connected socket and the host's accepted one, give up
// a peer whose network vanished within 25 s: keep-alive after 5 s of silence, then every 5 s, 4
// probes; data unacknowledged for 25 s. The kernel's defaults take 11 minutes and more.
TEST(TavrelleConnection, EverySocketGivesUpAVanishedPeerWithinTwentyFiveSeconds) {
  ClientPair client;
  HostPair host;
  for (const auto& [side, peer] : {std::pair{"connected", client.peer}, std::pair{"accepted", host.peer}}) {
    SCOPED_TRACE(side);
    const int fd = socketFacing(peer);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 25'000);
  }
}

TEST(TavrelleConnection, HostSideCloseAfterPeerLeaves) {
  HostPair pair;
  ASSERT_TRUE(writeAll(pair.peer, frame(Message{Hello{2, "123456", "viewer"}}.encode())));
  ASSERT_TRUE(processEventsUntil([&] { return pair.probe.messages.size() == 1; }));
  ::close(std::exchange(pair.peer, -1));
  EXPECT_TRUE(processEventsUntil([&] { return pair.probe.cancelled(); }));
  EXPECT_EQ(pair.probe.connection->label(), std::string("host"));
}

}  // namespace
}  // namespace veltrune::rd
