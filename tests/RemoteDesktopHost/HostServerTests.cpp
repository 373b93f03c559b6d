// The host server over loopback against raw test viewers, with a scripted capturer, a fake
// encoder, a recording input sink and an injected lock-out clock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "App/RemoteDesktop/HostListener.h"
#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/Protocol.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Capture/FakeScreenCapturer.h"
#include "Platform/Encoder/FakeVideoEncoder.h"
#include "tests/RemoteDesktop/LogLines.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/RemoteDesktopHost/StrangerPeers.h"
#include "tests/Support/DescriptorShortage.h"

namespace veltrune::rd {
namespace {

using namespace std::chrono_literals;
using test::LogLines;
using test::processEventsUntil;

// ---- fakes shared between the test and the server's threads ----

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> snapshot() {
    std::lock_guard guard(mutex);
    return events;
  }
};

class RecordingSink final : public InputSink {
 public:
  explicit RecordingSink(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  void movePointer(int x, int y) override { add("move " + std::to_string(x) + " " + std::to_string(y)); }
  void button(int b, bool down) override { add("button " + std::to_string(b) + (down ? " down" : " up")); }
  void key(uint16_t code, bool down) override { add("key " + std::to_string(code) + (down ? " down" : " up")); }
  std::optional<ScreenPoint> pointerPosition() override { return ScreenPoint{}; }
  void flush() override {}

 private:
  void add(std::string e) {
    std::lock_guard guard(r_->mutex);
    r_->events.push_back(std::move(e));
  }
  std::shared_ptr<Recorder> r_;
};

// Hands the server's callbacks to a FakeScreenCapturer the test keeps.
class ProxyCapturer final : public ScreenCapturer {
 public:
  explicit ProxyCapturer(std::shared_ptr<FakeScreenCapturer> fake) : fake_(std::move(fake)) {}
  std::optional<HostError> start(int fps, int maxEdge) override {
    fake_->onFrame = onFrame;
    fake_->onStopped = onStopped;
    return fake_->start(fps, maxEdge);
  }
  void stop() override { fake_->stop(); }
  int captureWidth() const override { return fake_->captureWidth(); }
  int captureHeight() const override { return fake_->captureHeight(); }
  DisplayRect displayBounds() const override { return fake_->displayBounds(); }

 private:
  std::shared_ptr<FakeScreenCapturer> fake_;
};

// A viewer speaking the protocol by hand.
class Viewer {
 public:
  explicit Viewer(std::uint16_t port) : fd_(test::connectTo(port)) {}
  // From the loopback address `source` (127.0.0.0/8 is all local, so each address is another
  // peer to the host).
  Viewer(const char* source, std::uint16_t port) : fd_(test::connectFrom(source, "127.0.0.1", port)) {}
  // A connection made elsewhere (-1 for none).
  struct Adopt {
    int fd;
  };
  explicit Viewer(Adopt connection) : fd_(connection.fd) {}
  ~Viewer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void send(const Message& m) { test::writeAll(fd_, test::frame(m.encode())); }
  void hello(const std::string& pin, std::uint8_t version = 2) { send(Message{Hello{version, pin, "viewer-a", 0, 0}}); }
  std::optional<Message> read(int timeoutMs = test::kMustHappenWithinMs) {
    const test::ByteVec header = test::readBytes(fd_, 4, timeoutMs);
    if (header.size() < 4) return std::nullopt;
    const std::size_t n = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    const test::ByteVec body = test::readBytes(fd_, n, timeoutMs);
    if (body.size() < n) return std::nullopt;
    return Message::decode(body);
  }
  template <typename T>
  std::optional<T> readAs(int timeoutMs = test::kMustHappenWithinMs) {
    auto m = read(timeoutMs);
    if (!m || !std::holds_alternative<T>(m->value)) {
      ADD_FAILURE() << "expected opcode of another message, got " << (m ? int(m->opcode()) : -1);
      return std::nullopt;
    }
    return std::get<T>(m->value);
  }
  bool closedByHost(int timeoutMs = test::kMustHappenWithinMs) { return test::waitForEof(fd_, timeoutMs); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void stopReading() {
    int small = 65536;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }

 private:
  int fd_;
};

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    deps.makeCapturer = [this]() -> std::unique_ptr<ScreenCapturer> {
      FakeScreenCapturer::Script script;
      script.width = 64;
      script.height = 48;
      script.bounds = {0, 0, 1280, 720};
      script.onStart = captureStart;
      auto fake = std::make_shared<FakeScreenCapturer>(script);
      std::lock_guard guard(mutex);
      capturers.push_back(fake);
      return std::make_unique<ProxyCapturer>(fake);
    };
    deps.makeEncoder = [this](const EncoderSettings& s) -> EncoderResult {
      auto encoder = std::make_shared<FakeVideoEncoder>(s, padding);
      std::lock_guard guard(mutex);
      encoders.push_back(encoder);
      return std::shared_ptr<VideoEncoder>(encoder);
    };
    deps.makeInputSink = [this] { return std::make_unique<RecordingSink>(input); };
    deps.clock = [this] {
      std::lock_guard guard(mutex);
      return now;
    };
    // Far beyond a loaded machine's pause between a test viewer's connect and its hello; the
    // case about the deadline sets its own.
    deps.authenticationTimeout = 4 * veltrune::testing::mustHappenWithin();
    settings.port = 0;
    settings.pin = "123456";
    settings.bindAddress = "127.0.0.1";
  }
  ~HostTest() override {
    host.reset();
  }

  void startHost() {
    host = std::make_unique<HostServer>(settings, deps);
    host->onStatusChange = [this](const HostStatus& s) {
      statuses.push_back(s);
      events.push_back("status " + std::to_string(int(s.kind)));
    };
    host->onClientsChange = [this](const std::vector<ConnectedClient>& c) {
      clientLists.push_back(c);
      events.push_back("clients " + std::to_string(c.size()));
    };
    host->onStatsChange = [this](const StreamStats& s) { stats.push_back(s); };
    host->onViewerRejected = [this](const std::string&, const std::string& reason) { rejected.push_back(reason); };
    host->onViewerConnected = [this](const std::string& name) { events.push_back("connected " + name); };
    host->onViewerDisconnected = [this](const std::string& name) { events.push_back("disconnected " + name); };
    host->start();
    ASSERT_TRUE(processEventsUntil([&] { return !statuses.empty() && statuses.back().kind == HostStatus::Kind::listening; }));
    port = statuses.back().port;
  }

  std::shared_ptr<FakeScreenCapturer> capturer(std::size_t i = 0) {
    std::lock_guard guard(mutex);
    return i < capturers.size() ? capturers[i] : nullptr;
  }
  std::shared_ptr<FakeVideoEncoder> encoder(std::size_t i = 0) {
    std::lock_guard guard(mutex);
    return i < encoders.size() ? encoders[i] : nullptr;
  }
  std::size_t encoderCount() {
    std::lock_guard guard(mutex);
    return encoders.size();
  }
  // Authenticates a viewer and reads its helloAck.
  std::unique_ptr<Viewer> joined() {
    auto v = std::make_unique<Viewer>(port);
    v->hello("123456");
    auto ack = v->readAs<HelloAck>();
    EXPECT_TRUE(ack && ack->accepted);
    return v;
  }
  // Starts the host with frames of 256 KiB and joins a viewer that then stops reading.
  std::unique_ptr<Viewer> stalledViewer() {
    padding = 256 * 1024;
    startHost();
    auto v = joined();
    v->stopReading();
    return v;
  }
  void pushFrame(uint8_t luma, std::int64_t pts) {
    auto c = capturer();
    ASSERT_TRUE(c);
    c->deliver(c->solidFrame(luma), pts);
  }
  int count(const std::string& event) const { return static_cast<int>(std::count(events.begin(), events.end(), event)); }

  HostSettings settings;
  HostDependencies deps;
  std::function<std::optional<HostError>()> captureStart;
  std::size_t padding = 0;
  std::mutex mutex;  // guards capturers, encoders, now
  std::vector<std::shared_ptr<FakeScreenCapturer>> capturers;
  std::vector<std::shared_ptr<FakeVideoEncoder>> encoders;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::shared_ptr<Recorder> input = std::make_shared<Recorder>();

  std::unique_ptr<HostServer> host;
  std::uint16_t port = 0;
  std::vector<HostStatus> statuses;
  std::vector<std::vector<ConnectedClient>> clientLists;
  std::vector<StreamStats> stats;
  std::vector<std::string> rejected;
  std::vector<std::string> events;
};

TEST_F(HostTest, FirstViewerGetsHelloAckThenVideoConfigThenAKeyFrame) {
  startHost();
  auto viewer = std::make_unique<Viewer>(port);
  viewer->send(Message{Hello{2, "123456", "viewer-a", 1280, 720}});
  auto ack = viewer->readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (HelloAck{true, ScreenInfo{64, 48, 1280, 720}, "connected"}));
  ASSERT_TRUE(processEventsUntil([&] { return count("connected viewer-a") == 1 && !clientLists.empty() && clientLists.back().size() == 1; }));
  EXPECT_EQ(clientLists.back()[0].name, "viewer-a");
  EXPECT_EQ(capturer()->startedFps(), 30);

  pushFrame(50, 1'000);
  auto config = viewer->readAs<VideoConfig>();
  ASSERT_TRUE(config);
  const ParameterSets sets = FakeVideoEncoder::parameterSetsFor(64, 48);
  EXPECT_EQ(*config, (VideoConfig{sets.sps, sets.pps, 64, 48}));
  auto key = viewer->readAs<VideoFrame>();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isKeyframe);
  EXPECT_EQ(key->ptsNanos, 1'000);
  EXPECT_EQ(encoder()->settings().bitRate, 4'000'000);

  // A second viewer joins the running stream: its first frame is the next key frame, asked for it.
  auto second = joined();
  pushFrame(60, 2'000);
  EXPECT_TRUE(second->readAs<VideoConfig>());
  auto secondKey = second->readAs<VideoFrame>();
  ASSERT_TRUE(secondKey);
  EXPECT_TRUE(secondKey->isKeyframe);
  auto firstAgain = viewer->readAs<VideoFrame>();
  ASSERT_TRUE(firstAgain);
  EXPECT_TRUE(firstAgain->isKeyframe) << "the first viewer receives that key frame too, without a new config";
  EXPECT_EQ(firstAgain->ptsNanos, 2'000);
  EXPECT_EQ(encoderCount(), 1u);
}

TEST_F(HostTest, WrongPinsLockTheAddressOutByTheInjectedClock) {
  LogLines log;
  startHost();
  for (int i = 0; i < 5; ++i) {
    Viewer v(port);
    v.hello("000000");
    auto ack = v.readAs<HelloAck>();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->accepted);
    EXPECT_EQ(ack->note, "PIN 不正确");
    EXPECT_EQ(ack->screen, ScreenInfo{});
    EXPECT_TRUE(v.closedByHost());
    std::lock_guard guard(mutex);
    now += 10s;
  }
  {
    std::lock_guard guard(mutex);
    now += 20s;  // 30 s after the fifth
  }
  Viewer locked(port);
  locked.hello("123456");
  auto ack = locked.readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->note, "PIN 连续输错多次，请稍后再试。");
  {
    std::lock_guard guard(mutex);
    now += 31s;  // 61 s after the fifth
  }
  EXPECT_TRUE(joined());
  Viewer longer(port);  // one digit more is a wrong PIN like any other
  longer.hello("1234567");
  ack = longer.readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->note, "PIN 不正确");
  Viewer old(port);
  old.hello("123456", 1);
  ack = old.readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->note, "版本对不上（本机 2，对方 1），请两边都升到最新版。");
  // Every refusal was answered; the owner hears of the first of each reason in a minute, and the
  // log counts the rest once that minute is over.
  ASSERT_TRUE(processEventsUntil([&] { return rejected.size() == 4; }));
  EXPECT_EQ(rejected, (std::vector<std::string>{"PIN 不正确", "PIN 连续输错多次，请稍后再试。", "PIN 不正确",
                                                "版本对不上（本机 2，对方 1），请两边都升到最新版。"}));
  EXPECT_TRUE(log.has("远程桌面：一分钟内又拒绝了来自 127.0.0.1 的 4 次连接（未逐条通知）：PIN 不正确")) << log.all();
}

// Sixteen places, a second of hello delay (by the test's clock): a newcomer finds them young and
// is dropped; a second on, one from an address without a place takes the oldest, one from an
// address that holds a place takes none; once the holders leave there is room again. No place
// times out while the test looks (the time-out has a test of its own).
TEST_F(HostTest, WhenEveryPlaceIsHeldANewcomerTakesOnlyAPlacePastTheHelloDelay) {
  LogLines log;
  deps.waiting = {16, kMaxWaitingPerAddress, 1000ms};
  deps.authenticationTimeout = 60s;
  startHost();
  std::vector<std::unique_ptr<Viewer>> waiting;
  for (int i = 0; i < 16; ++i) waiting.push_back(std::make_unique<Viewer>(("127.0.0." + std::to_string(30 + i)).c_str(), port));
  Viewer early("127.0.0.29", port);
  EXPECT_TRUE(early.closedByHost()) << "every place is younger than the hello delay";
  EXPECT_TRUE(log.hasPrefix("远程桌面：too many unauthenticated connections, dropping 127.0.0.29:")) << log.all();
  EXPECT_FALSE(waiting[0]->closedByHost(0));
  {
    std::lock_guard guard(mutex);
    now += 1100ms;
  }
  Viewer newcomer("127.0.0.28", port);
  EXPECT_TRUE(waiting[0]->closedByHost()) << "the oldest place goes to the newcomer from an address without one";
  EXPECT_TRUE(log.hasPrefix("远程桌面：too many unauthenticated connections, closing 127.0.0.30:")) << log.all();
  Viewer second("127.0.0.31", port);
  EXPECT_TRUE(second.closedByHost()) << "an address that holds a place takes none from an address that holds as many";
  EXPECT_TRUE(log.hasPrefix("远程桌面：too many unauthenticated connections, dropping 127.0.0.31:")) << log.all();
  for (std::size_t i = 1; i < waiting.size(); ++i) EXPECT_FALSE(waiting[i]->closedByHost(0)) << "place " << i;
  EXPECT_FALSE(newcomer.closedByHost(0));
  waiting.clear();
  newcomer.close();
  Viewer later(port);  // room again
  later.send(Message{Ping{7}});
  auto pong = later.readAs<Pong>();
  ASSERT_TRUE(pong);
}

// Strangers hold every waiting place they can get with connections that never send a hello and
// reopen each one the host closes at once (on a thread of their own); a viewer that knows the PIN
// says hello late, as a viewer on a slow link does. With one connection more per address than its
// share, each newcomer closes its address's oldest and that one is reopened at once: the host
// accepts as fast as it can for as long as they go on, and must still read the viewer's hello.
// Judged by order and counts, not by how much happens in a stretch of time: the viewer's ping is
// answered (its connection waits among the strangers', accepted after theirs), then, where the
// strangers churn, they reopen a round of connections the host closed, and only then comes the
// hello. The host's clock stands still, so no place is ever old enough to be taken from another
// address: the viewer gets in at every try, and stays in while the strangers go on.
struct Strangers {
  int addresses;
  int perAddress;
};

class StrangersTest : public HostTest, public ::testing::WithParamInterface<Strangers> {};

TEST_P(StrangersTest, AViewerGetsInPastStrangersWhoNeverSendAHello) {
  const Strangers c = GetParam();
  const bool churn = c.perAddress > kMaxWaitingPerAddress;
  startHost();
  std::vector<std::string> sources;
  for (int a = 0; a < c.addresses; ++a) sources.push_back("127.0.1." + std::to_string(1 + a));
  test::Strangers strangers(sources, c.perAddress, "127.0.0.1", port);
  ASSERT_TRUE(processEventsUntil([&] { return strangers.opened() >= c.addresses * kMaxWaitingPerAddress; }));
  // Connections the strangers reopen from now on, each after the host closed one of theirs.
  const auto aRoundOfChurn = [&] {
    if (!churn) return true;
    const long before = strangers.opened();
    return processEventsUntil([&] { return strangers.opened() >= before + 2 * c.addresses; });
  };
  const int tries = 10;
  std::unique_ptr<Viewer> good;
  for (int i = 0; i < tries; ++i) {
    auto viewer = std::make_unique<Viewer>("127.0.0.2", port);
    ASSERT_TRUE(viewer->connected()) << "try " << i;
    viewer->send(Message{Ping{i}});
    const auto pong = viewer->readAs<Pong>();
    ASSERT_TRUE(pong) << "try " << i << ": the host reads a waiting viewer past the strangers";
    ASSERT_TRUE(aRoundOfChurn()) << "try " << i << ": the strangers' connections are closed and reopened";
    viewer->hello("123456");
    const auto ack = viewer->readAs<HelloAck>();
    ASSERT_TRUE(ack && ack->accepted) << "try " << i << ", past strangers from " << c.addresses << " addresses ("
                                      << strangers.opened() << " connections opened)";
    good = std::move(viewer);
  }
  ASSERT_TRUE(aRoundOfChurn());
  good->send(Message{Ping{tries}});
  std::optional<Message> m;
  do m = good->read();
  while (m && !std::holds_alternative<Pong>(m->value));
  EXPECT_TRUE(m) << "the strangers' newcomers take no authenticated viewer's place";
}

INSTANTIATE_TEST_SUITE_P(Addresses, StrangersTest,
                         ::testing::Values(Strangers{4, kMaxWaitingPerAddress}, Strangers{64, kMaxWaitingPerAddress},
                                           Strangers{64, kMaxWaitingPerAddress + 1}),
                         [](const ::testing::TestParamInfo<Strangers>& info) {
                           return std::to_string(info.param.addresses) + "AddressesOf" + std::to_string(info.param.perAddress);
                         });

TEST_F(HostTest, PingBeforeHelloIsAnsweredAndInputBeforeHelloIsDropped) {
  startHost();
  Viewer v(port);
  v.send(Message{Ping{-42}});
  auto pong = v.readAs<Pong>();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->nanos, -42);
  v.send(Message{Input{InputEvent{MouseDown{MouseButton::left, 0.5f, 0.5f}}}});
  v.hello("123456");
  ASSERT_TRUE(v.readAs<HelloAck>());
  v.send(Message{Input{InputEvent{MouseMove{0.5f, 0.5f}}}});
  ASSERT_TRUE(processEventsUntil([&] { return !input->snapshot().empty(); }));
  EXPECT_EQ(input->snapshot(), std::vector<std::string>{"move 640 360"}) << "nothing from before the PIN";
}

// A stranger that pings and never reads must not make the host hold an answer per ping: before
// the PIN it gets a few; once in, every ping is answered again.
TEST_F(HostTest, AStrangerThatPingsAndNeverReadsGetsAFewAnswersNotOneAPing) {
  startHost();
  Viewer v(port);
  v.stopReading();
  for (int i = 0; i < 5000; ++i) v.send(Message{Ping{i}});
  v.hello("123456");
  int pongs = 0;
  std::optional<Message> m;
  while ((m = v.read()) && std::holds_alternative<Pong>(m->value)) {
    EXPECT_EQ(std::get<Pong>(m->value).nanos, pongs) << "the first pings are the ones answered";
    ++pongs;
  }
  EXPECT_EQ(pongs, kMaxPongsBeforePin);
  ASSERT_TRUE(m);
  ASSERT_TRUE(std::holds_alternative<HelloAck>(m->value));
  EXPECT_TRUE(std::get<HelloAck>(m->value).accepted);
  for (int i = 0; i < 3; ++i) v.send(Message{Ping{100 + i}});
  for (int i = 0; i < 3; ++i) {
    auto pong = v.readAs<Pong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->nanos, 100 + i);
  }
}

// The overall budget: six addresses spend it with five wrong PINs each; then an address that has
// failed gets no more verdicts (not even for the right PIN) until the budget refills, while a
// viewer from a fresh address with the right PIN still gets in.
TEST_F(HostTest, WrongPinsFromManyAddressesSpendAnOverallBudgetYetTheRightPinGetsIn) {
  LogLines log;
  startHost();
  auto attempt = [&](const std::string& source, const std::string& pin) -> std::string {
    Viewer v(source.c_str(), port);
    if (!v.connected()) return "no connection";
    v.hello(pin);
    auto ack = v.readAs<HelloAck>();
    return !ack ? "no answer" : ack->accepted ? "accepted" : ack->note;
  };
  const std::string wrong = "PIN 不正确";
  const std::string held = "PIN 连续输错多次，请稍后再试。";
  const int addresses = PinLockout::budgetBurst / PinLockout::maxFailures;
  for (int a = 0; a < addresses; ++a) {
    for (int i = 0; i < PinLockout::maxFailures; ++i) {
      ASSERT_EQ(attempt("127.0.0." + std::to_string(10 + a), "000000"), wrong) << "address " << a << " try " << i;
    }
  }
  const std::string stranger = "127.0.0.40";
  EXPECT_EQ(attempt(stranger, "000001"), wrong) << "a fresh address has its first try judged";
  EXPECT_EQ(attempt(stranger, "000002"), held) << "its next is not judged while the budget is spent";
  EXPECT_EQ(attempt(stranger, "123456"), held) << "not even the right PIN: a verdict would tell a guesser";
  EXPECT_EQ(attempt("127.0.0.41", "123456"), "accepted") << "a viewer with the right PIN still gets in";
  {
    std::lock_guard guard(mutex);
    now += PinLockout::budgetRefill;
  }
  EXPECT_EQ(attempt(stranger, "000003"), wrong) << "the budget refills with time";
  EXPECT_EQ(attempt(stranger, "000004"), held);
}

// Sixteen idle connections from one address would take every waiting place and shut a good
// viewer out: one address holds only a few of them, each newcomer of its own past those closing
// its own oldest, young as they all are (the test's clock stands still).
TEST_F(HostTest, OneAddressHoldsOnlyAFewOfTheWaitingPlaces) {
  LogLines log;
  deps.authenticationTimeout = 30s;
  startHost();
  std::vector<std::unique_ptr<Viewer>> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<Viewer>("127.0.0.20", port));
  auto closed = [&] {
    int n = 0;
    for (auto& v : idle) n += v->closedByHost(0) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(processEventsUntil([&] { return closed() >= 16 - kMaxWaitingPerAddress; }));
  test::processEventsFor(std::chrono::milliseconds(100));
  EXPECT_EQ(closed(), 16 - kMaxWaitingPerAddress);
  for (int i = 16 - kMaxWaitingPerAddress; i < 16; ++i) EXPECT_FALSE(idle[i]->closedByHost(0)) << "the newest " << i << " stay";
  EXPECT_TRUE(log.hasPrefix("远程桌面：too many unauthenticated connections, closing 127.0.0.20:")) << log.all();
  Viewer good("127.0.0.21", port);
  good.hello("123456");
  auto ack = good.readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted);
}

// A stranger behind the viewer's own address (the same NAT, or the same /48) keeps opening
// connections and never says hello, so its address's places are all young: a viewer from there
// still gets a place, the stranger's oldest, and gets in with its hello as long as fewer than four
// newer connections of that address came before it; the stranger's newcomers close only places of
// their own address, never another address's.
TEST_F(HostTest, AStrangerSharingTheViewersAddressClosesOnlyItsOwnPlaces) {
  deps.authenticationTimeout = 30s;
  startHost();
  // Answered pings show that a connection holds a place.
  auto holdsPlace = [](Viewer& v) {
    v.send(Message{Ping{1}});
    const auto m = v.read();
    return m && std::holds_alternative<Pong>(m->value);
  };
  std::vector<std::unique_ptr<Viewer>> others;
  for (int i = 0; i < kMaxWaitingPerAddress; ++i) {
    others.push_back(std::make_unique<Viewer>("127.0.0.51", port));
    ASSERT_TRUE(holdsPlace(*others.back()));
  }
  std::vector<std::unique_ptr<Viewer>> stranger;
  for (int i = 0; i < kMaxWaitingPerAddress; ++i) {
    stranger.push_back(std::make_unique<Viewer>("127.0.0.50", port));
    ASSERT_TRUE(holdsPlace(*stranger.back()));
  }
  Viewer viewer("127.0.0.50", port);
  ASSERT_TRUE(holdsPlace(viewer)) << "the viewer was dropped: its address's places were young";
  EXPECT_TRUE(stranger[0]->closedByHost()) << "it took the stranger's oldest place";
  for (int i = 1; i < kMaxWaitingPerAddress; ++i) {
    stranger.push_back(std::make_unique<Viewer>("127.0.0.50", port));
    ASSERT_TRUE(holdsPlace(*stranger.back()));
    EXPECT_TRUE(stranger[i]->closedByHost()) << "the stranger's newcomer " << i << " closed its own oldest";
  }
  test::processEventsFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(clientLists.empty()) << "strangers coming and going change nothing the owner is shown";
  viewer.hello("123456");
  auto ack = viewer.readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted);
  // Once in, the viewer holds no waiting place: the stranger takes the fourth, then its next
  // newcomer closes its own oldest again.
  for (int i = 0; i < 2; ++i) {
    stranger.push_back(std::make_unique<Viewer>("127.0.0.50", port));
    ASSERT_TRUE(holdsPlace(*stranger.back()));
  }
  EXPECT_TRUE(stranger[kMaxWaitingPerAddress]->closedByHost());
  EXPECT_FALSE(stranger[kMaxWaitingPerAddress + 1]->closedByHost(0));
  viewer.send(Message{Ping{9}});
  std::optional<Message> m;
  do m = viewer.read();
  while (m && !std::holds_alternative<Pong>(m->value));
  EXPECT_TRUE(m) << "the viewer is still in";
  for (auto& o : others) EXPECT_FALSE(o->closedByHost(0)) << "another address's places stay";
}

// What connections without the PIN make the host write: a frame longer than they may send,
// garbage, a goodbye. Two thousand of them from four addresses, one connection after another,
// within one window of the host's clock (it stands still) cost the log kStrangerLinesPerWindow
// lines; a viewer that gave the PIN and does the same gets its own line all the same. Once the
// window is over by that clock, the count of the rest comes with the next stranger's line. A
// goodbye's reason is the peer's text: cut, and kept on one line.
struct StrangerLine {
  const char* name;
  Bytes stranger;            // what each stranger sends
  std::string strangerLine;  // the start of the line it causes
  Bytes viewer;              // what the viewer sends once in
  std::string viewerLine;
};

void PrintTo(const StrangerLine& c, std::ostream* os) { *os << c.name; }

Bytes lengthOnly(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

class StrangerLines : public HostTest, public ::testing::WithParamInterface<StrangerLine> {};

TEST_P(StrangerLines, AreBoundedPerWindowWhileAViewersOwnAreNot) {
  const StrangerLine& c = GetParam();
  LogLines log;
  deps.authenticationTimeout = 30s;  // no stranger is closed without a word for being slow
  startHost();
  const auto strangerLines = [&] {
    return log.countPrefix(c.strangerLine) + log.countPrefix("远程桌面：too many unauthenticated connections");
  };
  const std::vector<std::string> sources = {"127.0.0.61", "127.0.0.62", "127.0.0.63", "127.0.0.64"};
  constexpr int kPerSource = 500;
  const long total = static_cast<long>(sources.size()) * kPerSource;
  {
    test::ClosedStrangers flood(sources, kPerSource, "127.0.0.1", port, c.stranger);
    ASSERT_TRUE(processEventsUntil([&] { return flood.done(); }, 8 * veltrune::testing::mustHappenWithin())) << flood.closed() << " closed";
    EXPECT_EQ(flood.closed(), total);
  }
  // Each line is written before its connection is closed.
  EXPECT_EQ(strangerLines(), kStrangerLinesPerWindow) << log.countPrefix(c.strangerLine) << " lines of the flood";
  EXPECT_FALSE(log.hasPrefix("远程桌面：left out ")) << "the window is not over";

  auto viewer = joined();
  ASSERT_TRUE(test::writeAll(viewer->fd(), c.viewer));
  EXPECT_TRUE(viewer->closedByHost(30'000));
  EXPECT_TRUE(processEventsUntil([&] { return log.hasPrefix(c.viewerLine); })) << "the viewer's own line is written";

  {
    std::lock_guard guard(mutex);
    now += kStrangerLogWindow;
  }
  test::ClosedStrangers next({"127.0.0.65"}, 1, "127.0.0.1", port, c.stranger);
  ASSERT_TRUE(processEventsUntil([&] { return next.done(); }));
  EXPECT_TRUE(log.has("远程桌面：left out " + std::to_string(total - kStrangerLinesPerWindow) +
                      " more lines about connections without the PIN in 10 s"))
      << log.all().substr(0, 4000);
  EXPECT_EQ(strangerLines(), kStrangerLinesPerWindow + 1) << "a new window";
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line.substr(0, 200);
    EXPECT_LT(line.size(), 400u) << line.substr(0, 200);
  }
}

const std::string kLongReason = "leaving\nforged line" + std::string(300, 'x');

INSTANTIATE_TEST_SUITE_P(
    Kinds, StrangerLines,
    ::testing::Values(
        StrangerLine{"FrameTooLong", lengthOnly(TavrelleProtocol::unauthenticatedFrameBytes + 1),
                     "远程桌面：rejecting frame of 65537 bytes", lengthOnly(TavrelleProtocol::maxFrameBytes + 1),
                     "远程桌面：rejecting frame of 16777217 bytes"},
        StrangerLine{"Garbage", {0, 0, 0, 1, 0xEE}, "远程桌面：decode failed: unknown opcode 238", {0, 0, 0, 1, 0xEF},
                     "远程桌面：decode failed: unknown opcode 239"},
        StrangerLine{"ByeWithoutAPin", test::framed(Message{Bye{kLongReason}}),
                     "远程桌面：client viewer said bye: leaving forged line", test::framed(Message{Bye{"viewer closed"}}),
                     "远程桌面：client viewer-a said bye: viewer closed"}),
    [](const ::testing::TestParamInfo<StrangerLine>& info) { return std::string(info.param.name); });

// Held buttons and keys belong to the authenticated viewer: strangers that come and go (hanging
// up, refused, timed out) leave them alone; the viewer's own leaving releases them.
TEST_F(HostTest, OnlyAnAuthenticatedViewerLeavingReleasesTheInputItHeld) {
  deps.authenticationTimeout = 2s;
  startHost();
  auto viewer = joined();
  viewer->send(Message{Input{InputEvent{MouseDown{MouseButton::left, 0.5f, 0.5f}}}});
  viewer->send(Message{Input{InputEvent{KeyDown{4, {}, false}}}});
  ASSERT_TRUE(processEventsUntil([&] { return input->snapshot().size() == 3; }));
  auto released = [&] {
    const auto events = input->snapshot();
    return std::count(events.begin(), events.end(), "button 1 up") + std::count(events.begin(), events.end(), "key 30 up");
  };
  {
    Viewer silent(port);
    silent.send(Message{Ping{1}});
    ASSERT_TRUE(silent.readAs<Pong>());
  }
  {
    Viewer wrong(port);
    wrong.hello("000000");
    ASSERT_TRUE(wrong.readAs<HelloAck>());
  }
  Viewer idle(port);
  EXPECT_TRUE(idle.closedByHost()) << "closed by the authentication time-out";
  // A quiet period: the host released nothing as it closed the strangers, which it did before
  // their ends arrived.
  EXPECT_FALSE(processEventsUntil([&] { return released() > 0; }, std::chrono::milliseconds(1000))) << "a stranger's leaving released the viewer's input";
  viewer.reset();
  EXPECT_TRUE(processEventsUntil([&] { return released() == 2; })) << "the viewer's leaving releases its button and key";
}

TEST_F(HostTest, SecondHelloOnAnAuthenticatedConnectionIsIgnored) {
  startHost();
  auto v = joined();
  v->hello("000000");
  v->hello("123456");
  v->send(Message{Ping{5}});
  auto next = v->read();
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<Pong>(next->value)) << "no second helloAck, no refusal";
  EXPECT_TRUE(rejected.empty());
  EXPECT_EQ(count("connected viewer-a"), 1);
}

TEST_F(HostTest, StopSaysByeToEveryViewerThenReportsStoppedThenCompletes) {
  startHost();
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(joined());
  viewers[0]->send(Message{Input{InputEvent{MouseDown{MouseButton::left, 0, 0}}}});
  viewers[0]->send(Message{Input{InputEvent{KeyDown{4, {}, false}}}});
  ASSERT_TRUE(processEventsUntil([&] { return input->snapshot().size() == 3 && count("connected viewer-a") == 3; }));
  events.clear();
  host->stop([this] { events.push_back("completion"); });
  for (auto& v : viewers) {
    auto bye = v->readAs<Bye>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, "对方关闭了远程桌面");
    EXPECT_TRUE(v->closedByHost());
  }
  ASSERT_TRUE(processEventsUntil([&] { return count("completion") == 1; }));
  EXPECT_EQ(events, (std::vector<std::string>{"disconnected viewer-a", "disconnected viewer-a", "disconnected viewer-a",
                                              "clients 0", "status 2", "completion"}));
  const auto injected = input->snapshot();
  EXPECT_NE(std::find(injected.begin(), injected.end(), "button 1 up"), injected.end()) << "held button released";
  EXPECT_NE(std::find(injected.begin(), injected.end(), "key 30 up"), injected.end()) << "held key released";
  ASSERT_TRUE(processEventsUntil([&] { return capturer()->stopped(); }));
  EXPECT_EQ(stats.back(), StreamStats{});
}

TEST_F(HostTest, StopTwiceRunsBothCompletionsInOrderAndStopAfterAFailedStart) {
  settings.bindAddress = "not an address";
  host = std::make_unique<HostServer>(settings, deps);
  host->onStatusChange = [this](const HostStatus& s) { statuses.push_back(s); events.push_back("status " + std::to_string(int(s.kind))); };
  host->start();
  ASSERT_TRUE(processEventsUntil([&] { return statuses.size() == 2; }));
  EXPECT_EQ(statuses[1].kind, HostStatus::Kind::failed);
  host->stop([this] { events.push_back("first"); });
  host->stop([this] { events.push_back("second"); });
  ASSERT_TRUE(processEventsUntil([&] { return count("second") == 1; }));
  EXPECT_EQ(std::find(events.begin(), events.end(), "first") < std::find(events.begin(), events.end(), "second"), true);
  EXPECT_EQ(statuses.back().kind, HostStatus::Kind::stopped);
}

// How many frames are skipped depends on how fast the kernel and the host's threads move them
// (under load the still picture's refreshes are skipped too); what holds is the rule: non-key
// frames are skipped while the viewer is busy, key frames never are, and a viewer that stops
// reading for good is closed.
TEST_F(HostTest, BusyViewerGetsOnlyKeyFramesAndOneThatStopsReadingIsClosed) {
  deps.maxQueuedBytes = 24 * 1024 * 1024;
  deps.writeStallTimeout = 600s;  // here only the byte limit closes a viewer
  LogLines log;
  auto busy = stalledViewer();
  auto c = capturer();
  ASSERT_TRUE(c);
  std::int64_t pts = 0;
  for (int i = 0; i < 40; ++i) c->deliver(c->solidFrame(uint8_t(i)), pts += 1000);
  ASSERT_TRUE(processEventsUntil([&] { return !stats.empty() && stats.back().droppedFrames > 0; }))
      << "non-key frames are skipped while three or more are in flight";
  for (int i = 0; i < 3; ++i) {
    encoder()->requestKeyframe();
    c->deliver(c->solidFrame(uint8_t(200 + i)), pts += 1000);
  }
  // Every key frame made since the viewer joined reaches it once it reads again.
  const int keyframes = encoder()->keyframeCount();
  int received = 0;
  while (received < keyframes) {
    const auto m = busy->read();
    ASSERT_TRUE(m) << received << " of " << keyframes << " key frames arrived";
    if (const auto* f = std::get_if<VideoFrame>(&m->value)) received += f->isKeyframe ? 1 : 0;
  }
  EXPECT_FALSE(log.hasPrefix("远程桌面：closing 127.0.0.1:")) << "a busy viewer is not closed: " << log.all();

  // Key frames are never skipped, so a viewer that reads nothing makes the queue grow until the
  // host gives up on it. (It joins before the busy one leaves, so the capture goes on.)
  auto stopped = joined();
  stopped->stopReading();
  busy.reset();
  ASSERT_TRUE(processEventsUntil([&] { return count("disconnected viewer-a") == 1; }));
  for (int i = 0; i < 400 && !log.hasPrefix("远程桌面：closing 127.0.0.1:"); ++i) {
    encoder()->requestKeyframe();
    c->deliver(c->solidFrame(1), pts += 1000);
    if (i % 20 == 0) test::processEventsFor(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.hasPrefix("远程桌面：closing 127.0.0.1:")) << log.all();
  ASSERT_TRUE(processEventsUntil([&] { return count("disconnected viewer-a") == 2; }));
  EXPECT_TRUE(stopped->closedByHost()) << "what the kernel held still arrives, then the end";
}

// A viewer that stops reading while little is queued for it (far below the byte limit) is closed
// once nothing has left for it for the stall time.
TEST_F(HostTest, AViewerThatReadsNothingIsClosedAfterTheStallTime) {
  deps.maxQueuedBytes = std::size_t(1) << 40;
  deps.writeStallTimeout = 1s;
  LogLines log;
  auto v = stalledViewer();
  auto c = capturer();
  ASSERT_TRUE(c);
  std::int64_t pts = 0;
  // Key frames are never skipped: 12 MiB of them, more than the kernel holds for a stalled reader.
  for (int i = 0; i < 48; ++i) {
    if (auto e = encoder()) e->requestKeyframe();
    c->deliver(c->solidFrame(uint8_t(i)), pts += 1000);
  }
  ASSERT_TRUE(processEventsUntil([&] { return count("disconnected viewer-a") == 1; })) << log.all();
  EXPECT_TRUE(log.hasPrefix("远程桌面：closing 127.0.0.1:")) << log.all();
}

TEST_F(HostTest, AStillScreenIsEncodedSixMoreTimesAFramePeriodApart) {
  startHost();
  auto v = joined();
  pushFrame(80, 5'000'000'000);
  ASSERT_TRUE(v->readAs<VideoConfig>());
  std::vector<std::int64_t> pts;
  for (int i = 0; i < 7; ++i) {
    auto f = v->readAs<VideoFrame>();
    ASSERT_TRUE(f) << "frame " << i;
    pts.push_back(f->ptsNanos);
  }
  for (int i = 1; i < 7; ++i) EXPECT_EQ(pts[i] - pts[i - 1], 33'333'333);
  EXPECT_FALSE(v->read(600)) << "no seventh refresh";  // a quiet period of many frame periods
  EXPECT_EQ(encoder()->encodedCount(), 7);
  ASSERT_TRUE(processEventsUntil([&] { return !stats.empty(); }));
  EXPECT_EQ(stats.front().captureWidth, 64);
  EXPECT_EQ(stats.front().captureHeight, 48);
  EXPECT_EQ(stats.front().bitrate, 4'000'000);
  // The seven frames may fall into two of the once-a-second reports.
  auto handedOut = [&] {
    int n = 0;
    for (const StreamStats& s : stats) n += s.encodedFPS;
    return n;
  };
  EXPECT_TRUE(processEventsUntil([&] { return handedOut() >= 7; }));
  // Two more reports: a frame counted twice would be in one of them.
  const std::size_t reports = stats.size();
  EXPECT_TRUE(processEventsUntil([&] { return stats.size() >= reports + 2; }));
  EXPECT_EQ(handedOut(), 7) << "every frame handed to the viewer is counted once";
}

TEST_F(HostTest, AViewerJoiningAScreenStillPastItsRefreshesGetsThePictureAtOnce) {
  startHost();
  auto first = joined();
  pushFrame(80, 5'000'000'000);
  ASSERT_TRUE(first->readAs<VideoConfig>());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(first->readAs<VideoFrame>()) << "frame " << i;  // all six refreshes spent

  auto second = joined();
  ASSERT_TRUE(second->readAs<VideoConfig>()) << "the newcomer must not wait for the screen to change";
  auto key = second->readAs<VideoFrame>();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isKeyframe);
  EXPECT_EQ(key->ptsNanos, 5'000'000'000 + 7 * 33'333'333LL) << "the still picture, one frame period on";
  auto same = first->readAs<VideoFrame>();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ptsNanos, key->ptsNanos);
  // The bound still holds: the join buys one more round of six, then the screen is quiet again.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(second->readAs<VideoFrame>()) << "refresh " << i + 2;
  EXPECT_FALSE(second->read(600)) << "no seventh refresh after the join";
  EXPECT_EQ(encoder()->encodedCount(), 13);
}

TEST_F(HostTest, LastViewerLeavingStopsTheCaptureAndALateFrameCreatesNothing) {
  LogLines log;
  startHost();
  {
    auto v = joined();
    pushFrame(10, 1);
    ASSERT_TRUE(v->readAs<VideoConfig>());
    v->send(Message{Bye{"viewer closed"}});
    EXPECT_TRUE(v->closedByHost());
  }
  ASSERT_TRUE(processEventsUntil([&] { return count("disconnected viewer-a") == 1 && log.has("远程桌面：no viewers left, capture stopped"); }));
  ASSERT_TRUE(processEventsUntil([&] { return capturer()->stopped(); }));
  EXPECT_TRUE(encoder()->invalidated());
  // A frame the capture thread had in hand when the capture ended.
  auto c = capturer();
  ASSERT_TRUE(c->onFrame);
  c->onFrame(c->solidFrame(20), 2);
  test::processEventsFor(std::chrono::milliseconds(100));
  EXPECT_EQ(encoderCount(), 1u) << "no encoder is created for a capture that has ended";
  // A new viewer starts a fresh capture with a fresh encoder.
  auto again = joined();
  ASSERT_TRUE(processEventsUntil([&] { return capturer(1) != nullptr; }));
  capturer(1)->deliver(capturer(1)->solidFrame(30), 3);
  EXPECT_TRUE(again->readAs<VideoConfig>());
  EXPECT_EQ(encoderCount(), 2u);
}

TEST_F(HostTest, CaptureThatCannotStartRefusesTheViewerWithItsReason) {
  captureStart = [] { return HostError::capture("no screen here"); };
  startHost();
  Viewer v(port);
  v.hello("123456");
  auto ack = v.readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_FALSE(ack->accepted);
  EXPECT_EQ(ack->note, "采集屏幕失败：capture: no screen here");
  EXPECT_TRUE(v.closedByHost());
  ASSERT_TRUE(processEventsUntil([&] { return statuses.back().kind == HostStatus::Kind::failed; }));
  EXPECT_EQ(statuses.back().text, "采集屏幕失败：capture: no screen here");
}

// Every way a viewer that gave the right PIN goes. The owner hears it connect only once it is let
// in (its helloAck accepted), and then go, once; one that is refused or said goodbye to before it
// was let in (the capture cannot start, as in a Wayland session, or the host stops while it
// starts) is never announced and never on the owner's list.
enum class Leaving { saysBye, hangsUp, captureCannotStart, hostStops, hostStopsWhileTheCaptureStarts, hostStopsThenTheStartFails };

class ViewerLeaving : public HostTest, public ::testing::WithParamInterface<Leaving> {};

TEST_P(ViewerLeaving, OnlyAViewerLetInIsAnnouncedAndThenGoneOnce) {
  const Leaving how = GetParam();
  const bool startHeld = how == Leaving::hostStopsWhileTheCaptureStarts || how == Leaving::hostStopsThenTheStartFails;
  const bool letIn = how == Leaving::saysBye || how == Leaving::hangsUp || how == Leaving::hostStops;
  auto release = std::make_shared<std::atomic<bool>>(!startHeld);
  auto starting = std::make_shared<std::atomic<bool>>(false);
  const bool startFails = how == Leaving::captureCannotStart || how == Leaving::hostStopsThenTheStartFails;
  captureStart = [release, starting, startFails]() -> std::optional<HostError> {
    *starting = true;
    for (int i = 0; i < 30'000 && !*release; ++i) std::this_thread::sleep_for(1ms);
    if (startFails) return HostError::capture("no screen here");
    return std::nullopt;
  };
  startHost();
  auto viewer = std::make_unique<Viewer>(port);
  viewer->hello("123456");
  switch (how) {
    case Leaving::saysBye:
      ASSERT_TRUE(viewer->readAs<HelloAck>());
      ASSERT_TRUE(processEventsUntil([&] { return count("connected viewer-a") == 1; }));
      viewer->send(Message{Bye{"viewer closed"}});
      break;
    case Leaving::hangsUp:
      ASSERT_TRUE(viewer->readAs<HelloAck>());
      ASSERT_TRUE(processEventsUntil([&] { return count("connected viewer-a") == 1; }));
      viewer.reset();
      break;
    case Leaving::captureCannotStart: {
      auto ack = viewer->readAs<HelloAck>();
      ASSERT_TRUE(ack);
      EXPECT_FALSE(ack->accepted);
      ASSERT_TRUE(processEventsUntil([&] { return rejected.size() == 1; }));
      break;
    }
    case Leaving::hostStops:
      ASSERT_TRUE(viewer->readAs<HelloAck>());
      ASSERT_TRUE(processEventsUntil([&] { return count("connected viewer-a") == 1; }));
      host->stop();
      break;
    case Leaving::hostStopsWhileTheCaptureStarts:
    case Leaving::hostStopsThenTheStartFails: {
      ASSERT_TRUE(processEventsUntil([&] { return starting->load(); }));
      host->stop([this] { events.push_back("completion"); });
      auto bye = viewer->readAs<Bye>();
      ASSERT_TRUE(bye);
      ASSERT_TRUE(processEventsUntil([&] { return count("completion") == 1; }));
      *release = true;
      break;
    }
  }
  if (viewer) {
    EXPECT_TRUE(viewer->closedByHost());
  }
  if (letIn) {
    ASSERT_TRUE(processEventsUntil([&] { return count("disconnected viewer-a") == 1; })) << "no report of the viewer going";
  } else if (startHeld) {
    ASSERT_TRUE(processEventsUntil([&] { return capturer() && capturer()->stopped(); })) << "the late capture is stopped again";
  }
  test::processEventsFor(std::chrono::milliseconds(200));
  EXPECT_EQ(count("connected viewer-a"), letIn ? 1 : 0);
  EXPECT_EQ(count("disconnected viewer-a"), letIn ? 1 : 0) << "reported once, and only after a connect";
  if (letIn) {
    EXPECT_LT(std::find(events.begin(), events.end(), "connected viewer-a"),
              std::find(events.begin(), events.end(), "disconnected viewer-a"));
    ASSERT_FALSE(clientLists.empty());
    EXPECT_TRUE(clientLists.back().empty());
  } else {
    for (const auto& list : clientLists) EXPECT_TRUE(list.empty()) << "never on the owner's list";
  }
}

std::string leavingName(const ::testing::TestParamInfo<Leaving>& info) {
  const char* names[] = {"SaysBye",   "HangsUp", "CaptureCannotStart", "HostStops", "HostStopsWhileTheCaptureStarts",
                         "HostStopsThenTheStartFails"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, ViewerLeaving,
                         ::testing::Values(Leaving::saysBye, Leaving::hangsUp, Leaving::captureCannotStart, Leaving::hostStops,
                                           Leaving::hostStopsWhileTheCaptureStarts, Leaving::hostStopsThenTheStartFails),
                         leavingName);

// Strangers that reopen every connection the host closes can keep the kernel's queue of
// connections full: the listener takes a batch per turn of its thread's loop, so what was posted
// meanwhile (deleting what the host closed, reading a viewer's hello) runs between batches.
TEST(HostListenerTest, AcceptsABatchPerTurnOfTheLoop) {
  QObject context;
  std::vector<int> accepted;
  std::optional<std::size_t> acceptedWhenPostedRan;
  auto* listener = new HostListener(
      [&](qintptr fd) {
        accepted.push_back(static_cast<int>(fd));
        if (accepted.size() == 1) {
          QMetaObject::invokeMethod(&context, [&] { acceptedWhenPostedRan = accepted.size(); }, Qt::QueuedConnection);
        }
      },
      &context);
  std::string error;
  ASSERT_EQ(listener->listen(QHostAddress(QStringLiteral("127.0.0.1")), 0, error), 0) << error;
  // Within the kernel's queue of 50, so every connect completes before the loop runs.
  const std::size_t waiting = HostListener::kAcceptsPerTurn + 8;
  std::vector<int> peers;
  for (std::size_t i = 0; i < waiting; ++i) peers.push_back(test::connectTo(listener->port()));
  for (const int fd : peers) ASSERT_GE(fd, 0);
  EXPECT_TRUE(processEventsUntil([&] { return accepted.size() == waiting && acceptedWhenPostedRan; }));
  ASSERT_TRUE(acceptedWhenPostedRan);
  EXPECT_LT(*acceptedWhenPostedRan, waiting) << "every waiting connection was accepted before the loop had its turn";
  for (const int fd : peers) ::close(fd);
  for (const int fd : accepted) ::close(fd);
}

// The address the listener is given, as bound: its family, its text and, for IPv6, its scope
// (an interface that does not exist makes the address invalid; one that does reaches the bind).
TEST(HostListenerTest, BindsTheAddressItIsGiven) {
  struct Case {
    const char* address;
    int error;           // what listen() returns
    const char* bound;   // the local address after a success
  };
  const Case cases[] = {
      {"127.0.0.1", 0, "127.0.0.1"},
      {"::1", 0, "::1"},
      {"fe80::1%veltrune-none0", EINVAL, nullptr},
      {"fe80::1%lo", EADDRNOTAVAIL, nullptr},  // lo is known, but the address is not on it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    QObject context;
    auto* listener = new HostListener([](qintptr fd) { ::close(static_cast<int>(fd)); }, &context);
    std::string error;
    const QHostAddress address(QString::fromLatin1(c.address));
    ASSERT_FALSE(address.isNull());
    EXPECT_EQ(listener->listen(address, 0, error), c.error) << error;
    if (c.error == EINVAL) {
      EXPECT_EQ(error, std::string("invalid address ") + c.address);
    }
    if (c.bound == nullptr) continue;
    EXPECT_NE(listener->port(), 0);
    sockaddr_storage to{};
    socklen_t length = sizeof(sockaddr_in);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
    if (::inet_pton(AF_INET, c.bound, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(listener->port());
    } else {
      ASSERT_EQ(::inet_pton(AF_INET6, c.bound, &v6->sin6_addr), 1);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(listener->port());
      length = sizeof(sockaddr_in6);
    }
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), length), 0) << std::strerror(errno);
    ::close(fd);
  }
}

TEST_F(HostTest, BoundToOneAddressOnly) {
  startHost();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2, another local address
  sin.sin_port = htons(port);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ::close(fd);
}

// Running out of descriptors while a viewer waits in the backlog: the listener must accept again
// once descriptors are free, not stay deaf until the host is restarted.
TEST_F(HostTest, AListenerOutOfDescriptorsAcceptsAgainOnceSomeAreFree) {
  LogLines logs;
  startHost();
  // The viewer's socket exists before the limit falls; it connects after.
  Viewer viewer(Viewer::Adopt{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)});
  ASSERT_TRUE(viewer.connected());
  // No descriptor above those open now: the host's accept fails with EMFILE.
  veltrune::testing::DescriptorShortage shortage;
  ASSERT_TRUE(shortage.active());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const bool connected = ::connect(viewer.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  const bool failed = connected && processEventsUntil([&] { return logs.hasPrefix("远程桌面：accept failed"); });
  ASSERT_TRUE(shortage.end());
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed) << logs.all();
  viewer.hello("123456");
  auto ack = viewer.readAs<HelloAck>();
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted);
}

}  // namespace
}  // namespace veltrune::rd
