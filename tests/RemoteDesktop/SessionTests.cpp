// The viewer session against a scripted host on loopback: every way a session ends, the
// handshake, latency and the statistics line.

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "App/RemoteDesktop/ViewerSession.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "tests/RemoteDesktop/FakeHost.h"
#include "tests/RemoteDesktop/H264TestStream.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/Support/HeldPort.h"

namespace veltrune::rd {
namespace {

using namespace veltrune::rd::test;
using Kind = ViewerSession::State::Kind;

// How long a test waits for something that must happen; only a broken session takes it.
constexpr int kPatienceMs = veltrune::testing::kMustHappenWithinMs;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerSession::Timing timing;
    timing.connectDeadlineMs = 60'000;  // a loaded machine may take seconds; the deadline's test sets its own
    timing.pingIntervalMs = 100;
    timing.statsIntervalMs = 1000;
    timing.pongTimeoutMs = 4 * kPatienceMs;  // not what these tests are about
    session.setTiming(timing);
    session.setDeviceName(QStringLiteral("测试机"));
    previousSink = setRemoteLogSink([this](RemoteLogLevel, const std::string& line) { logLines.push_back(line); });
  }
  void TearDown() override { setRemoteLogSink(previousSink); }

  void connectTo(std::uint16_t port) { session.connectTo(QStringLiteral("127.0.0.1"), port, QStringLiteral("123456")); }
  bool waitFor(Kind kind, int ms = kPatienceMs) {
    return processEventsUntil([&] { return session.state().kind == kind; }, std::chrono::milliseconds(ms));
  }
  QString reason() const { return session.state().reason; }

  FakeHost host;
  ViewerSession session;
  RemoteLogSink previousSink;
  std::vector<std::string> logLines;
};

TEST_F(SessionTest, HelloCarriesPinNameAndNoSizes) {
  connectTo(host.port());
  ASSERT_TRUE(processEventsUntil([&] { return !host.received.empty(); }));
  EXPECT_EQ(host.received[0], (Message{Hello{2, "123456", "测试机", 0, 0}}));
  EXPECT_EQ(session.state().kind, Kind::connecting);
}

TEST_F(SessionTest, SilentHostFailsAtTheDeadline) {
  ViewerSession::Timing timing;
  timing.connectDeadlineMs = 1000;
  session.setTiming(timing);
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_EQ(reason(), QStringLiteral("等了 1 秒没连上"));
  EXPECT_TRUE(processEventsUntil([&] { return host.closedConnections == 1; }));  // the failed session let go
}

// At once: the reason is the refusal, not the deadline a minute away.
TEST_F(SessionTest, RefusedPortFailsAtOnce) {
  connectTo(veltrune::testing::heldPort());
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_EQ(reason(), QStringLiteral("对方拒绝了连接，确认对方已经打开「允许远程控制本机」"));
  EXPECT_EQ(logLines.back(), "远程桌面：session failed: " + reason().toStdString());
}

struct RefusalCase {
  const char* name;
  std::string note;
  QString shown;
};

class RefusalTest : public SessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, ShowsTheNoteCleanedAndCloses) {
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{HelloAck{false, {}, GetParam().note}});
  };
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_EQ(reason(), GetParam().shown);
  EXPECT_TRUE(processEventsUntil([&] { return host.closedConnections == 1; }));
}

INSTANTIATE_TEST_SUITE_P(
    Notes, RefusalTest,
    ::testing::Values(RefusalCase{"Empty", "", QStringLiteral("对端拒绝了这次连接")},
                      RefusalCase{"Note", "PIN 不对", QStringLiteral("PIN 不对")},
                      RefusalCase{"ControlsStripped", "bad\npin\x1b[31m\u202e!", QStringLiteral("bad pin[31m!")},
                      RefusalCase{"LongCut", std::string(500, 'x'), QString(200, u'x') + QStringLiteral("…")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ByeGivesTheHostsReason) {
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) {
      c.send(Message{FakeHost::accept()});
      c.send(Message{Bye{"主机已停止"}});
    }
  };
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_EQ(reason(), QStringLiteral("对端结束了这次会话：主机已停止"));
}

TEST_F(SessionTest, HostClosingWhileConnecting) {
  host.script = [](TavrelleConnection& c, const Message&) { c.cancel(); };
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_EQ(reason(), QStringLiteral("对端在握手完成前就关掉了连接"));
}

TEST_F(SessionTest, HostClosingWhileConnected) {
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{FakeHost::accept(2880, 1800)});
  };
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  ASSERT_TRUE(session.remoteScreen().has_value());
  EXPECT_EQ(session.remoteScreen()->pixelWidth, 2880u);
  host.connections[0]->cancel();
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_EQ(reason(), QStringLiteral("与对端的连接已断开"));
}

TEST_F(SessionTest, PongLatency) {
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{FakeHost::accept()});
    // Answer 25 ms late.
    if (const auto* p = std::get_if<Ping>(&m.value)) {
      const Message pong{Pong{p->nanos}};
      QTimer::singleShot(25, &c, [&c, pong] { c.send(pong); });
    }
  };
  QElapsedTimer sinceConnect;  // no round trip takes longer than the whole test so far
  sinceConnect.start();
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  ASSERT_TRUE(processEventsUntil([&] { return session.latencyMilliseconds() > 0; }));
  EXPECT_GE(session.latencyMilliseconds(), 25.0);
  EXPECT_LE(session.latencyMilliseconds(), static_cast<double>(sinceConnect.elapsed()));
}

// A host may answer a ping with any number: only the answer to a ping we sent is a latency, and
// no number may overflow the arithmetic.
TEST_F(SessionTest, PongsThatAnswerNoPingAreIgnored) {
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{FakeHost::accept()});
    if (const auto* p = std::get_if<Ping>(&m.value)) {
      for (const std::int64_t lie : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                     p->nanos + 1, p->nanos - 1'000'000'000, std::int64_t{0}})
        c.send(Message{Pong{lie}});
      c.send(Message{Pong{p->nanos}});
      c.send(Message{Pong{p->nanos}});  // a second answer to the same ping
    }
  };
  std::vector<double> shown;
  QObject::connect(&session, &ViewerSession::latencyChanged, [&] { shown.push_back(session.latencyMilliseconds()); });
  QElapsedTimer sinceConnect;  // no round trip takes longer than the whole test so far
  sinceConnect.start();
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  ASSERT_TRUE(processEventsUntil([&] { return host.receivedOf<Ping>().size() >= 3 && shown.size() >= 3; }));
  processEventsFor(std::chrono::milliseconds(50));
  for (const double ms : shown) {
    EXPECT_GE(ms, 0.0);
    EXPECT_LE(ms, static_cast<double>(sinceConnect.elapsed()));
  }
  // One latency per ping answered.
  EXPECT_LE(shown.size(), host.receivedOf<Ping>().size());
}

// Without a true answer for too long the session fails, whether the host is silent or only sends
// pongs for pings it never got.
struct PongTimeoutCase {
  const char* name;
  bool answersWithLies;
};

class PongTimeoutTest : public SessionTest, public ::testing::WithParamInterface<PongTimeoutCase> {};

TEST_P(PongTimeoutTest, FailsTheSession) {
  ViewerSession::Timing timing;
  timing.pingIntervalMs = 100;
  timing.pongTimeoutMs = 600;
  session.setTiming(timing);
  const bool lies = GetParam().answersWithLies;
  host.script = [lies](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{FakeHost::accept()});
    if (const auto* p = std::get_if<Ping>(&m.value); p && lies) c.send(Message{Pong{p->nanos + 1}});
  };
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  ASSERT_TRUE(waitFor(Kind::failed));
  EXPECT_TRUE(reason().contains(QStringLiteral("没有回应"))) << reason().toStdString();
  EXPECT_TRUE(processEventsUntil([&] { return host.closedConnections == 1; }));
  EXPECT_GE(host.receivedOf<Ping>().size(), 3u);
  EXPECT_EQ(session.latencyMilliseconds(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PongTimeoutTest,
                         ::testing::Values(PongTimeoutCase{"Silent", false}, PongTimeoutCase{"AnswersWithLies", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, StatisticsLine) {
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (!std::holds_alternative<Hello>(m.value)) return;
    c.send(Message{FakeHost::accept()});
    for (int i = 0; i < 30; ++i) c.send(Message{VideoFrame{false, i, Bytes(10'000, 0)}});
  };
  QStringList lines;
  QObject::connect(&session, &ViewerSession::statisticsLogged, [&](const QString& l) { lines << l; });
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  ASSERT_TRUE(processEventsUntil([&] { return !lines.isEmpty(); }));
  EXPECT_TRUE(lines[0].startsWith(QStringLiteral("video: 30 fps, 2.4 Mbps | latency "))) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(QStringLiteral(" ms late at worst")));
  EXPECT_EQ(session.framesPerSecond(), 30);
}

// A host that floods the viewer with configurations, the same one over and over or two that take
// turns, must not stall its window: the same one is ignored, changed ones only replace the one
// waiting to be opened, and the format line comes a few times. Frames after the flood decode.
// The host answers pings as a host does, but its pongs queue behind the flood, which a loaded
// machine takes seconds to read: the pong timeout is not what is tested here.
struct ConfigFloodCase {
  const char* name;
  int configs;
  bool alternating;
};

class ConfigFloodTest : public SessionTest, public ::testing::WithParamInterface<ConfigFloodCase> {};

TEST_P(ConfigFloodTest, SessionLivesAndDecodes) {
  static const H264Stream small = makeH264Stream(320, 240, 8, 81, 90, 240);
  static const H264Stream other = makeH264Stream(640, 480, 1, 81, 90, 240);
  ASSERT_TRUE(small.ok && other.ok);
  const ConfigFloodCase c = GetParam();
  host.script = [c](TavrelleConnection& connection, const Message& m) {
    if (const auto* p = std::get_if<Ping>(&m.value)) connection.send(Message{Pong{p->nanos}});
    if (!std::holds_alternative<Hello>(m.value)) return;
    connection.send(Message{FakeHost::accept()});
    // The last one is the stream's own.
    for (int i = c.configs - 1; i >= 0; --i) {
      const H264Stream& s = c.alternating && i % 2 == 1 ? other : small;
      const std::uint32_t w = &s == &small ? 320 : 640;
      connection.send(Message{VideoConfig{s.sps, s.pps, w, w * 3 / 4}});
    }
    for (std::size_t i = 0; i < small.frames.size(); ++i)
      connection.send(Message{VideoFrame{i == 0, static_cast<std::int64_t>(i), small.frames[i]}});
  };
  ViewerSession::Timing timing;
  timing.pingIntervalMs = 100;
  timing.pongTimeoutMs = 10 * kPatienceMs;
  session.setTiming(timing);
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  EXPECT_TRUE(processEventsUntil([&] { return session.renderer().framesDecoded() >= small.frames.size(); }))
      << session.renderer().framesDecoded() << " pictures, " << reason().toStdString();
  EXPECT_EQ(session.state().kind, Kind::connected) << reason().toStdString();
  EXPECT_EQ(session.renderer().videoSize(), QSizeF(320, 240));
  const auto formatLines = std::count_if(logLines.begin(), logLines.end(), [](const std::string& l) {
    return l.find("video format set") != std::string::npos;
  });
  EXPECT_GE(formatLines, 1);
  EXPECT_LE(formatLines, 5);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConfigFloodTest,
                         ::testing::Values(ConfigFloodCase{"FiftyThousandIdentical", 50'000, false},
                                           ConfigFloodCase{"FiveThousandChanging", 5'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, DisconnectSaysGoodbyeOnce) {
  session.disconnect();  // idle: nothing to say, stays idle
  EXPECT_EQ(session.state().kind, Kind::idle);
  host.script = [](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{FakeHost::accept()});
  };
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  session.disconnect();
  EXPECT_EQ(session.state().kind, Kind::idle);
  EXPECT_FALSE(session.remoteScreen().has_value());
  ASSERT_TRUE(processEventsUntil([&] { return !host.receivedOf<Bye>().empty(); }));
  EXPECT_EQ(host.receivedOf<Bye>()[0].reason, "viewer closed");
  EXPECT_TRUE(processEventsUntil([&] { return host.closedConnections == 1; }));
}

TEST_F(SessionTest, ReconnectSaysGoodbyeToTheOldHostAndIgnoresIt) {
  FakeHost second;
  for (FakeHost* h : {&host, &second})
    h->script = [](TavrelleConnection& c, const Message& m) {
      if (std::holds_alternative<Hello>(m.value)) c.send(Message{FakeHost::accept()});
    };
  connectTo(host.port());
  ASSERT_TRUE(waitFor(Kind::connected));
  connectTo(second.port());
  EXPECT_EQ(session.state().kind, Kind::connecting);
  ASSERT_TRUE(processEventsUntil([&] { return !host.receivedOf<Bye>().empty(); }));
  // The old host's goodbye arrives after ours; it must not touch the new session.
  host.connections[0]->send(Message{Bye{"late"}});
  ASSERT_TRUE(waitFor(Kind::connected));
  // A quiet period: the late goodbye was read before the new host's welcome.
  processEventsFor(std::chrono::milliseconds(100));
  EXPECT_EQ(session.state().kind, Kind::connected);
}

TEST(SessionErrors, TextsByErrno) {
  const QString notFound = QStringLiteral("找不到对方，确认地址没写错、并且两台机器在同一个组网里");
  EXPECT_EQ(ViewerSession::networkErrorText(ENETUNREACH, "x"), notFound);
  EXPECT_EQ(ViewerSession::networkErrorText(EHOSTUNREACH, "x"), notFound);
  EXPECT_EQ(ViewerSession::networkErrorText(ETIMEDOUT, "x"),
            QStringLiteral("对方没有响应，确认地址、端口，以及对方的防火墙有没有放行"));
  EXPECT_EQ(ViewerSession::networkErrorText(ECONNREFUSED, "x"),
            QStringLiteral("对方拒绝了连接，确认对方已经打开「允许远程控制本机」"));
  EXPECT_EQ(ViewerSession::networkErrorText(ECONNRESET, "Connection reset by peer"),
            QStringLiteral("Connection reset by peer"));
  EXPECT_EQ(ViewerSession::networkErrorText(0, "Host not found"), QStringLiteral("Host not found"));
  for (int e : {ENETUNREACH, ECONNRESET, ECONNREFUSED, EHOSTDOWN, EHOSTUNREACH})
    EXPECT_TRUE(ViewerSession::endsConnectAtOnce(e)) << e;
  for (int e : {0, ETIMEDOUT, EAGAIN, ENOENT}) EXPECT_FALSE(ViewerSession::endsConnectAtOnce(e)) << e;
}

}  // namespace
}  // namespace veltrune::rd
