// The multiplexer session on a real loopback connection. The far end is a plain blocking socket,
// so each test controls the exact bytes and timing the session sees.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "Shared/TunnelLog.h"
#include "TunnelCore/Multiplexer.h"
#include "tests/Support/Wait.h"

namespace veltrune::mux {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Fast heartbeats (every 20 ms) and a fast check (every 20 ms). The far end here sends no
// heartbeats unless a test says so, so the dead-peer time and the write deadline are far beyond
// anything a loaded machine can stretch a test to; the tests of those two set their own.
SessionConfiguration fastConfiguration() {
  SessionConfiguration c;
  c.keepAliveInterval = 20ms;
  c.deadPeerTimeout = 10min;
  c.deadPeerCheckInterval = 20ms;
  c.writeTimeout = 10min;
  return c;
}

// How long a test waits for something that must happen; only a broken session takes it.
constexpr auto kPatience = veltrune::testing::mustHappenWithin();

class MultiplexerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lines still reach the log's ring; journald is not part of what these tests check.
    TunnelLog::setSystemLogSink(nullptr);
    guard_.emplace(io_.get_executor());
    runner_ = std::thread([this] { io_.run(); });
    asio::ip::tcp::acceptor acceptor(peerIo_, {asio::ip::make_address("127.0.0.1"), 0});
    socket_.emplace(asio::make_strand(io_));
    socket_->connect(acceptor.local_endpoint());
    peer_.emplace(peerIo_);
    acceptor.accept(*peer_);
    timeval tv{30, 0};  // a blocked read in a failing test gives up instead of hanging
    ::setsockopt(peer_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void TearDown() override {
    if (session_) session_->close();
    session_.reset();
    guard_.reset();
    runner_.join();
  }

  std::shared_ptr<Session> makeSession(SessionConfiguration config, bool isClient = true) {
    session_ = Session::create(std::move(*socket_), isClient, config, "test peer", false);
    session_->setOnClosed([this](std::error_code reason) {
      std::lock_guard lock(mutex_);
      closeReasons_.push_back(reason);
      cv_.notify_all();
    });
    return session_;
  }

  // Reads one frame from the peer side, skipping heartbeats unless asked for them.
  bool readFrame(FrameHeader& header, Bytes& payload, bool skipHeartbeats = true) {
    for (;;) {
      std::array<std::uint8_t, kHeaderSize> raw{};
      std::error_code ec;
      asio::read(*peer_, asio::buffer(raw), ec);
      if (ec) return false;
      header.version = raw[0];
      header.command = raw[1];
      header.length = static_cast<std::uint16_t>(raw[2] | (raw[3] << 8));
      header.streamID = static_cast<std::uint32_t>(raw[4] | (raw[5] << 8) | (raw[6] << 16) | (raw[7] << 24));
      payload.assign(header.length, 0);
      if (header.length) asio::read(*peer_, asio::buffer(payload), ec);
      if (ec) return false;
      if (!skipHeartbeats || header.command != static_cast<std::uint8_t>(Command::nop)) return true;
    }
  }

  void peerWrite(const Bytes& bytes) { asio::write(*peer_, asio::buffer(bytes)); }

  // Starts `session`, opens a stream and reads its SYN on the peer side: the session has settled.
  std::shared_ptr<Stream> startWithStream(const std::shared_ptr<Session>& session) {
    session->start();
    auto stream = session->openStream();
    FrameHeader header;
    Bytes payload;
    if (!stream || !readFrame(header, payload)) return nullptr;
    return stream;
  }

  // Writes twenty frames of 1000 bytes, each built in a buffer from takeFrameBuffer(), and reads
  // them at the far end; the data of each buffer, or fewer on a failure.
  static constexpr std::size_t kLentFrames = 20;
  std::vector<const std::uint8_t*> sendTwentyFrames(const std::shared_ptr<Session>& session,
                                                    const std::shared_ptr<Stream>& stream) {
    std::vector<const std::uint8_t*> sent;
    for (std::size_t i = 0; i < kLentFrames; ++i) {
      Bytes frame = session->takeFrameBuffer();
      frame.resize(kHeaderSize);
      frame.insert(frame.end(), 1000, static_cast<std::uint8_t>(i));
      const std::uint8_t* data = frame.data();
      if (stream->writeOwned(frame)) {
        ADD_FAILURE() << "frame " << i << " not written";
        return {};
      }
      sent.push_back(data);
    }
    FrameHeader header;
    Bytes payload;
    for (std::size_t i = 0; i < kLentFrames; ++i) {
      if (!readFrame(header, payload)) {
        ADD_FAILURE() << "frame " << i << " not read";
        return {};
      }
      EXPECT_EQ(payload, Bytes(1000, static_cast<std::uint8_t>(i)));
    }
    return sent;
  }

  // Fixed, small kernel buffers on both ends, so that a peer that reads nothing soon stalls us.
  void useSmallKernelBuffers() {
    const int small = 64 * 1024;
    ::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer_->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  // For writes that may meet a session that has just closed the connection.
  bool peerTryWrite(const Bytes& bytes) {
    std::error_code ec;
    asio::write(*peer_, asio::buffer(bytes), ec);
    return !ec;
  }

  bool waitClosed(std::chrono::milliseconds timeout, std::error_code* reason = nullptr) {
    std::unique_lock lock(mutex_);
    const bool ok = cv_.wait_for(lock, timeout, [&] { return !closeReasons_.empty(); });
    if (ok && reason) *reason = closeReasons_.front();
    return ok;
  }

  std::size_t closeCount() {
    std::lock_guard lock(mutex_);
    return closeReasons_.size();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread runner_;
  asio::io_context peerIo_;
  std::optional<asio::ip::tcp::socket> socket_;
  std::optional<asio::ip::tcp::socket> peer_;
  std::shared_ptr<Session> session_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::error_code> closeReasons_;
};

TEST_F(MultiplexerTest, HeartbeatGoesOutAtOnceAndThenEveryInterval) {
  auto session = makeSession(fastConfiguration());
  const auto begin = std::chrono::steady_clock::now();  // before the first beat can go out
  session->start();
  FrameHeader header;
  Bytes payload;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(readFrame(header, payload, false));
    EXPECT_EQ(header.command, static_cast<std::uint8_t>(Command::nop));
    EXPECT_EQ(header.streamID, 0u);
    EXPECT_EQ(header.length, 0u);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 40ms);  // three beats span two intervals
}

TEST_F(MultiplexerTest, KeepAliveOfZeroOrLessMeansFiveSeconds) {
  for (auto interval : {0ms, -3ms}) {
    SessionConfiguration config;
    config.keepAliveInterval = interval;
    asio::ip::tcp::socket unused(asio::make_strand(io_));
    auto s = Session::create(std::move(unused), true, config, "x", false);
    EXPECT_EQ(s->configuration().keepAliveInterval, 5s);
  }
}

TEST_F(MultiplexerTest, StreamIdsAndTheirSynFrames) {
  auto session = makeSession(fastConfiguration());
  session->start();
  auto first = session->openStream();
  auto second = session->openStream();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->streamID(), 3u);
  EXPECT_EQ(second->streamID(), 5u);
  FrameHeader header;
  Bytes payload;
  for (std::uint32_t id : {3u, 5u}) {
    ASSERT_TRUE(readFrame(header, payload));
    EXPECT_EQ(header.command, static_cast<std::uint8_t>(Command::syn));
    EXPECT_EQ(header.streamID, id);
    EXPECT_EQ(header.length, 0u);
  }
  ASSERT_FALSE(first->write(Bytes(300, 0x5A)));
  ASSERT_TRUE(readFrame(header, payload));
  EXPECT_EQ(header.command, static_cast<std::uint8_t>(Command::psh));
  EXPECT_EQ(header.streamID, 3u);
  EXPECT_EQ(payload, Bytes(300, 0x5A));
  EXPECT_EQ(first->write(Bytes(65536)), MuxError::payloadTooLarge);
}

TEST_F(MultiplexerTest, ServerRoleStartsAtTwo) {
  auto session = makeSession(fastConfiguration(), false);
  auto stream = session->openStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->streamID(), 2u);
}

TEST_F(MultiplexerTest, DeliversSplitAndCoalescedFramesAndSkipsUnknownStreams) {
  std::mutex m;
  std::vector<Bytes> delivered;
  auto session = makeSession(fastConfiguration());
  session->setOnStream([&](const std::shared_ptr<Stream>& stream, std::span<const std::uint8_t> data) {
    EXPECT_EQ(stream->streamID(), 3u);
    std::lock_guard lock(m);
    delivered.emplace_back(data.begin(), data.end());
    return true;
  });
  session->start();
  ASSERT_TRUE(session->openStream());

  const Bytes big = encodeFrame(Command::psh, 3, Bytes(1000, 1));
  // Header over two writes, payload over three.
  for (auto [from, to] : {std::pair{0, 3}, {3, 8}, {8, 300}, {300, 700}, {700, 1008}}) {
    peerWrite(Bytes(big.begin() + from, big.begin() + to));
    std::this_thread::sleep_for(5ms);
  }
  // Several frames in one write: an unknown stream, command 4, an unknown command, then ours.
  Bytes batch;
  for (const Bytes& f : {encodeFrame(Command::psh, 9, Bytes{9}), encodeFrame(static_cast<Command>(4), 3, Bytes{4}),
                         encodeFrame(static_cast<Command>(200), 3, Bytes{200}), encodeFrame(Command::psh, 3, Bytes{2}),
                         encodeFrame(Command::psh, 3, Bytes{3})}) {
    batch.insert(batch.end(), f.begin(), f.end());
  }
  peerWrite(batch);

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    {
      std::lock_guard lock(m);
      if (delivered.size() >= 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(m);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], Bytes(1000, 1));
  EXPECT_EQ(delivered[1], Bytes{2});
  EXPECT_EQ(delivered[2], Bytes{3});
}

TEST_F(MultiplexerTest, FinRemovesTheStreamAndLaterDataIsDropped) {
  std::atomic<int> delivered{0};
  std::promise<std::uint32_t> finished;
  auto session = makeSession(fastConfiguration());
  session->setOnStream([&](const std::shared_ptr<Stream>&, std::span<const std::uint8_t>) {
    ++delivered;
    return true;
  });
  session->setOnFin([&](const std::shared_ptr<Stream>& s) { finished.set_value(s->streamID()); });
  session->start();
  ASSERT_TRUE(session->openStream());
  Bytes batch = encodeFrame(Command::fin, 77, {});  // unknown id: ignored
  for (const Bytes& f : {encodeFrame(Command::fin, 3, {}), encodeFrame(Command::psh, 3, Bytes{1})}) {
    batch.insert(batch.end(), f.begin(), f.end());
  }
  peerWrite(batch);
  auto future = finished.get_future();
  ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(future.get(), 3u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_FALSE(session->isClosed());
}

// The owner closes the session from inside its own data callback (a frame that says the peer is
// out of step). The callback and what it captured must outlive that call: the close handler runs
// afterwards, not inside close().
TEST_F(MultiplexerTest, CloseInsideTheStreamCallbackRunsTheCloseHandlerLater) {
  auto session = makeSession(fastConfiguration());
  std::promise<bool> closedInside;
  auto captured = std::make_shared<std::string>("state the callback still reads after close()");
  session->setOnStream([&, captured, weak = std::weak_ptr<Session>(session)](const std::shared_ptr<Stream>&,
                                                                               std::span<const std::uint8_t>) {
    if (auto self = weak.lock()) self->close();
    const bool handlerRan = closeCount() > 0;
    closedInside.set_value(handlerRan && !captured->empty());
    return true;
  });
  captured.reset();  // the callback holds the only reference now
  session->start();
  ASSERT_TRUE(session->openStream());
  peerWrite(encodeFrame(Command::psh, 3, Bytes{1}));
  auto inside = closedInside.get_future();
  ASSERT_EQ(inside.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(inside.get());
  ASSERT_TRUE(waitClosed(kPatience));
  EXPECT_EQ(closeCount(), 1u);
}

TEST_F(MultiplexerTest, PeerSendingDataButNoHeartbeatIsDeclaredDead) {
  SessionConfiguration config = fastConfiguration();
  config.deadPeerTimeout = 300ms;
  auto session = makeSession(config);
  session->setOnStream([](const std::shared_ptr<Stream>&, std::span<const std::uint8_t>) { return true; });
  session->start();
  ASSERT_TRUE(session->openStream());
  const auto begin = std::chrono::steady_clock::now();
  peerWrite(encodeFrame(Command::nop, 0, {}));
  // Data keeps flowing, heartbeats do not: only heartbeats count as signs of life.
  std::error_code reason;
  for (int i = 0; i < 100 && !waitClosed(10ms, &reason); ++i) {
    if (!peerTryWrite(encodeFrame(Command::psh, 3, Bytes{1}))) break;  // the session closed in between
  }
  ASSERT_TRUE(waitClosed(kPatience, &reason));
  EXPECT_EQ(reason, MuxError::peerDead);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);  // not before the dead-peer time
}

// Beats every 20 ms against a dead-peer time 250 times longer, for one and a half dead-peer
// times: a loaded machine holds the test's thread or the session's for a second or so, never for
// the whole dead-peer time.
TEST_F(MultiplexerTest, HeartbeatsFromThePeerKeepItAlive) {
  SessionConfiguration config = fastConfiguration();
  config.deadPeerTimeout = 5s;
  auto session = makeSession(config);
  session->start();
  const auto end = std::chrono::steady_clock::now() + 3 * config.deadPeerTimeout / 2;
  while (std::chrono::steady_clock::now() < end) {
    peerWrite(encodeFrame(Command::nop, 0, {}));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(session->isClosed());
}

TEST_F(MultiplexerTest, EndOfStreamClosesAtOnce) {
  auto session = makeSession(fastConfiguration());  // a long black hole if EOF were ignored
  session->start();
  peer_->shutdown(asio::ip::tcp::socket::shutdown_send);
  std::error_code reason;
  ASSERT_TRUE(waitClosed(kPatience, &reason));
  EXPECT_EQ(reason, MuxError::peerClosed);
}

TEST_F(MultiplexerTest, CloseIsFinalAndHappensOnce) {
  auto session = makeSession(fastConfiguration());
  session->start();
  auto stream = session->openStream();
  ASSERT_TRUE(stream);
  session->close();
  session->close();
  ASSERT_TRUE(waitClosed(kPatience));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(closeCount(), 1u);
  EXPECT_EQ(stream->write(Bytes{1}), MuxError::closed);
  EXPECT_EQ(session->openStream(), nullptr);
  // The peer sees the connection end, not a dangling socket.
  FrameHeader header;
  Bytes payload;
  while (readFrame(header, payload, false)) {
  }
  std::array<std::uint8_t, 1> byte{};
  std::error_code ec;
  peer_->read_some(asio::buffer(byte), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(MultiplexerTest, FullQueueRefusesDataAndCloseAbortsIt) {
  SessionConfiguration config = fastConfiguration();  // the silent peer is not declared dead
  config.maxQueuedBytes = 1024 * 1024;
  // Fixed, small kernel buffers: once they are full nothing drains the queue behind our back.
  useSmallKernelBuffers();
  auto session = makeSession(config);
  session->start();
  auto stream = session->openStream();
  ASSERT_TRUE(stream);
  // The peer reads nothing: once the kernel buffers fill, the queue fills.
  const Bytes chunk(60000, 7);
  std::error_code ec;
  for (int i = 0; i < 2000 && !ec; ++i) {
    ec = stream->write(chunk);
    if (!ec) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ec, MuxError::queueFull);
  std::promise<void> room;
  session->whenRoom([&] { room.set_value(); });
  std::future<void> waiter = room.get_future();
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // no room while the peer reads nothing
  // A control frame still queues behind the data.
  EXPECT_FALSE(session->writeInternal(Command::nop, 0, {}));

  // Only the close can release the waiter: the write deadline is minutes away.
  session->close();
  EXPECT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  ASSERT_TRUE(waitClosed(kPatience));
  EXPECT_EQ(session->queuedBytes(), 0u);
}

// As the TUN reader does: on the I/O thread, outside the session's strand. The batch is in the
// socket when flush() returns, not a turn of the event loop later.
TEST_F(MultiplexerTest, FlushOnTheIoThreadWritesTheBatchBeforeItReturns) {
  SessionConfiguration config = fastConfiguration();
  config.keepAliveInterval = 30s;  // no heartbeat may hold the strand while the batch is flushed
  auto session = makeSession(config);
  session->start();
  auto stream = session->openStream();
  ASSERT_TRUE(stream);
  FrameHeader header;
  Bytes payload;
  ASSERT_TRUE(readFrame(header, payload));  // the SYN: the session has settled
  std::promise<std::size_t> left;
  asio::post(io_, [&] {
    stream->write(Bytes(100, 1));
    stream->write(Bytes(200, 2));
    session->flush();
    left.set_value(session->queuedBytes());
  });
  EXPECT_EQ(left.get_future().get(), 0u);
  for (std::uint8_t fill : {1, 2}) {
    ASSERT_TRUE(readFrame(header, payload));
    EXPECT_EQ(payload, Bytes(fill == 1 ? 100 : 200, fill));
  }
}

// More frames than one write call takes and more bytes than the socket holds: what the
// immediate write leaves over follows through the reactor, whole and in order.
TEST_F(MultiplexerTest, ABatchLargerThanTheSocketBufferArrivesWholeAndInOrder) {
  useSmallKernelBuffers();
  auto session = makeSession(fastConfiguration());
  auto stream = startWithStream(session);
  ASSERT_TRUE(stream);
  FrameHeader header;
  Bytes payload;
  constexpr int kFrames = 150;
  auto frameBytes = [](int i) { return Bytes(static_cast<std::size_t>(1 + (i * 997) % 6000), static_cast<std::uint8_t>(i)); };
  std::promise<void> queued;
  asio::post(io_, [&] {
    for (int i = 0; i < kFrames; ++i) stream->write(frameBytes(i));
    session->flush();
    queued.set_value();
  });
  queued.get_future().get();
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(readFrame(header, payload)) << "frame " << i;
    ASSERT_EQ(payload, frameBytes(i)) << "frame " << i;
  }
  EXPECT_FALSE(session->isClosed());
}

TEST_F(MultiplexerTest, StalledSendHitsTheWriteDeadline) {
  SessionConfiguration config = fastConfiguration();
  config.writeTimeout = 200ms;
  auto session = makeSession(config);
  session->start();
  auto stream = session->openStream();
  ASSERT_TRUE(stream);
  const Bytes chunk(60000, 7);
  std::error_code reason;
  for (int i = 0; i < 200 && !waitClosed(5ms, &reason); ++i) stream->write(chunk);
  ASSERT_TRUE(waitClosed(kPatience, &reason));
  EXPECT_EQ(reason, MuxError::writeTimedOut);
}

TEST_F(MultiplexerTest, PausedReaderHoldsFramesUntilResumed) {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::uint8_t> seen;
  auto session = makeSession(fastConfiguration());
  session->setOnStream([&](const std::shared_ptr<Stream>&, std::span<const std::uint8_t> data) {
    std::lock_guard lock(m);
    seen.push_back(data[0]);
    changed.notify_all();
    return data[0] != 1;  // pause after the first frame
  });
  const auto waitSeen = [&](std::size_t count) {
    std::unique_lock lock(m);
    changed.wait_for(lock, kPatience, [&] { return seen.size() >= count; });
    return seen;
  };
  session->start();
  ASSERT_TRUE(session->openStream());
  Bytes batch;
  for (std::uint8_t v : {1, 2, 3}) {
    const Bytes f = encodeFrame(Command::psh, 3, Bytes{v});
    batch.insert(batch.end(), f.begin(), f.end());
  }
  peerWrite(batch);
  ASSERT_EQ(waitSeen(1), Bytes{1});
  // The other two are held: a reader that went on would hand them over within this wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waitSeen(1), Bytes{1});
  session->resumeReading();
  EXPECT_EQ(waitSeen(3), (Bytes{1, 2, 3}));
}

// A writer that builds its frames in takeFrameBuffer() gets the buffers of the frames already sent,
// so a steady flow allocates none. (No heartbeat comes while the test looks: the next test frees
// them.)
TEST_F(MultiplexerTest, SentFramesLendTheirBuffersToTheNextFrames) {
  SessionConfiguration config = fastConfiguration();
  config.keepAliveInterval = 10min;
  auto session = makeSession(config);
  auto stream = startWithStream(session);
  ASSERT_TRUE(stream);
  const std::vector<const std::uint8_t*> sent = sendTwentyFrames(session, stream);
  ASSERT_EQ(sent.size(), kLentFrames);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (session->queuedBytes() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const Bytes reused = session->takeFrameBuffer();
  EXPECT_TRUE(reused.empty());
  EXPECT_GE(reused.capacity(), kHeaderSize + 1000);
  EXPECT_NE(std::find(sent.begin(), sent.end(), reused.data()), sent.end()) << "not the buffer of a frame sent";
}

// Once a heartbeat interval passes without data the lent buffers are freed, so an idle session
// does not hold a burst's worth of memory. (A heartbeat frame's own small buffer may still come
// back.) Twenty buffers are lent and each look takes one: a session that kept them would hand one
// out at each of the eight looks.
TEST_F(MultiplexerTest, LentBuffersAreFreedOnceAHeartbeatIntervalPassesWithoutData) {
  auto session = makeSession(fastConfiguration());
  auto stream = startWithStream(session);
  ASSERT_TRUE(stream);
  ASSERT_EQ(sendTwentyFrames(session, stream).size(), kLentFrames);
  bool released = false;
  FrameHeader header;
  Bytes payload;
  for (int beat = 0; beat < 8 && !released; ++beat) {
    ASSERT_TRUE(readFrame(header, payload, false));
    released = session->takeFrameBuffer().capacity() < kHeaderSize + 1000;
  }
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace veltrune::mux
