// The service over the real HostServer on loopback: it listens on the overlay address, rebinds
// when that address changes, and a port in use fails into the back-off, which the retired
// server's own "stopped" report does not undo. Switching the host off with viewers joined (on a
// private Xvfb, with the system's capture, encoder and input) leaves no descriptor behind. A
// viewer gets what the page says it will: a refusal in a Wayland session, the picture from an X
// server without MIT-SHM.

#include <QDir>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <algorithm>

#include "App/RemoteDesktop/Protocol.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/RemoteDesktopService/HostSettingsOnPort.h"
#include "tests/RemoteDesktopService/ServiceFixture.h"
#include "tests/Support/ScopedEnv.h"

namespace veltrune::rd::test {
namespace {

// How long a test waits for something that must happen (a host starting its capture on a fresh
// X server, a viewer's answer, the end of a stream); only a broken path takes it.
constexpr int kPatienceMs = veltrune::testing::kMustHappenWithinMs;

class RealHostTest : public ServiceFixture {
 protected:
  // `sessionChecks`: the program's own look at the session and display, not the fake's.
  RemoteDesktopService& start(std::uint16_t port, bool sessionChecks = false) {
    auto deps = dependencies();
    deps.makeHost = systemHostFactory();
    if (sessionChecks) deps.permissions = makeX11HostPermissions();
    deps.hostSettings = hostSettingsOnPort(port);
    settings_->setRemoteDesktopEnabled(true);
    network_.up = true;
    network_.address = QStringLiteral("127.0.0.1");
    make(deps).attach(&network_, &login_);
    return *service_;
  }
};

TEST_F(RealHostTest, ListensOnTheOverlayAddressAndRebindsWhenItChanges) {
  auto& service = start(0);
  ASSERT_TRUE(processEventsUntil([&] { return service.status().kind == HostStatus::Kind::listening; }));
  EXPECT_GT(service.status().port, 0);
  EXPECT_EQ(service.statusDetail(), QStringLiteral("监听 127.0.0.1 的 47801 端口，等对方连进来。"));

  network_.set(true, QStringLiteral("127.0.0.2"));
  service.coordinate();
  EXPECT_EQ(service.statusText(), QStringLiteral("正在重启"));
  ASSERT_TRUE(processEventsUntil([&] { return !service.hasStoppingServer(); }));
  service.coordinate();
  ASSERT_TRUE(processEventsUntil([&] { return service.status().kind == HostStatus::Kind::listening; }));
  EXPECT_EQ(service.boundAddress(), QStringLiteral("127.0.0.2"));

  settings_->setRemoteDesktopEnabled(false);
  service.coordinate();
  EXPECT_EQ(service.statusText(), QStringLiteral("未开启"));
  EXPECT_TRUE(processEventsUntil([&] { return !service.hasStoppingServer(); }));
}

TEST_F(RealHostTest, APortInUseFailsAndTheBackOffHolds) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  auto& service = start(holder.serverPort());
  ASSERT_TRUE(processEventsUntil([&] { return service.status().kind == HostStatus::Kind::failed; }));
  EXPECT_EQ(service.consecutiveFaults(), 1);
  ASSERT_TRUE(service.errorMessage().has_value());
  // The failed server stops on its own and reports "stopped": dropped, the failure stays.
  ASSERT_TRUE(processEventsUntil([&] { return !service.hasStoppingServer(); }));
  QTest::qWait(50);
  EXPECT_EQ(service.status().kind, HostStatus::Kind::failed);
  now_ += std::chrono::seconds(4);
  service.coordinate();
  EXPECT_FALSE(service.hasServer());
  now_ += std::chrono::seconds(1);
  service.coordinate();
  EXPECT_TRUE(service.hasServer());
}

// The descriptors this process holds.
int openDescriptors() {
  return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

std::optional<Message> readMessage(int fd) {
  const ByteVec header = readBytes(fd, 4, kPatienceMs);
  if (header.size() < 4) return std::nullopt;
  const std::size_t n = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
  const ByteVec body = readBytes(fd, n, kPatienceMs);
  if (body.size() < n) return std::nullopt;
  return Message::decode(body);
}

// Reads messages until the stream ends: the messages that came before the end, or nothing when
// the stream did not end within the patience after the last message.
std::optional<std::vector<Message>> readToTheEnd(int fd) {
  std::vector<Message> messages;
  for (int i = 0; i < 10'000; ++i) {
    const ByteVec header = readBytes(fd, 4, kPatienceMs);
    if (header.empty()) {
      if (!waitForEof(fd, 100)) return std::nullopt;
      return messages;
    }
    if (header.size() < 4) return std::nullopt;
    const std::size_t n = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    const ByteVec body = readBytes(fd, n, kPatienceMs);
    if (body.size() < n) return std::nullopt;
    messages.push_back(Message::decode(body));
  }
  return std::nullopt;
}

TEST_F(RealHostTest, SwitchingOffWithViewersJoinedLeavesNoDescriptorBehind) {
  veltrune::test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty());
  xvfb.becomeTheSession();
  auto& service = start(0);
  const std::string pin = service.pin().toStdString();

  // One listening period: a viewer joins and watches, another is refused just before the switch
  // goes off; each must see its last message and then the end of its stream.
  auto period = [&] {
    settings_->setRemoteDesktopEnabled(true);
    service.coordinate();
    ASSERT_TRUE(processEventsUntil([&] { return service.status().kind == HostStatus::Kind::listening; }));
    const std::uint16_t port = service.status().port;
    const int watching = connectTo(port);
    ASSERT_GE(watching, 0);
    writeAll(watching, frame(Message{Hello{2, pin, "watcher", 0, 0}}.encode()));
    auto ack = readMessage(watching);
    ASSERT_TRUE(ack && std::holds_alternative<HelloAck>(ack->value));
    ASSERT_TRUE(std::get<HelloAck>(ack->value).accepted);
    const int refused = connectTo(port);
    ASSERT_GE(refused, 0);
    writeAll(refused, frame(Message{Hello{2, "000000", "stranger", 0, 0}}.encode()));
    ack = readMessage(refused);
    ASSERT_TRUE(ack && std::holds_alternative<HelloAck>(ack->value));
    ASSERT_FALSE(std::get<HelloAck>(ack->value).accepted);

    settings_->setRemoteDesktopEnabled(false);
    service.coordinate();
    auto watched = readToTheEnd(watching);
    ASSERT_TRUE(watched && !watched->empty());
    ASSERT_TRUE(std::holds_alternative<Bye>(watched->back().value)) << "the goodbye comes last, then the end";
    EXPECT_EQ(std::get<Bye>(watched->back().value).reason, "对方关闭了远程桌面");
    EXPECT_TRUE(waitForEof(refused, kPatienceMs));
    ::close(watching);
    ::close(refused);
    ASSERT_TRUE(processEventsUntil([&] { return !service.hasStoppingServer() && !service.hasServer(); }));
  };

  period();  // whatever the first period opens once for good (libraries, caches) is not counted
  const int baseline = openDescriptors();
  for (int i = 0; i < 5; ++i) period();
  EXPECT_TRUE(processEventsUntil([&] { return openDescriptors() <= baseline; }))
      << openDescriptors() << " descriptors open after five periods, " << baseline << " before";
}

// Listening on every interface takes IPv4 viewers on a dual-stack socket, as IPv4-mapped IPv6
// addresses; notes and the page name them by their IPv4 address.
TEST_F(RealHostTest, AnIpv4ViewerIsNamedByItsIpv4AddressOnEveryInterface) {
  veltrune::test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty());
  xvfb.becomeTheSession();
  settings_->setRemoteDesktopOverlayOnly(false);
  auto& service = start(0);
  ASSERT_TRUE(processEventsUntil([&] { return service.status().kind == HostStatus::Kind::listening; }));
  ASSERT_EQ(service.boundAddress(), std::nullopt);
  const std::uint16_t port = service.status().port;

  const int stranger = connectTo(port);
  ASSERT_GE(stranger, 0);
  writeAll(stranger, frame(Message{Hello{2, "000000", "stranger", 0, 0}}.encode()));
  ASSERT_TRUE(readMessage(stranger));
  ::close(stranger);
  const int viewer = connectTo(port);
  ASSERT_GE(viewer, 0);
  writeAll(viewer, frame(Message{Hello{2, service.pin().toStdString(), "viewer", 0, 0}}.encode()));
  auto ack = readMessage(viewer);
  ASSERT_TRUE(ack && std::holds_alternative<HelloAck>(ack->value) && std::get<HelloAck>(ack->value).accepted);
  ASSERT_TRUE(processEventsUntil([&] { return service.viewers().size() == 1; }));

  const QRegularExpression ipv4Peer(QStringLiteral("^127\\.0\\.0\\.1:\\d+$"));
  EXPECT_TRUE(ipv4Peer.match(QString::fromStdString(service.viewers()[0].endpoint)).hasMatch()) << service.viewers()[0].endpoint;
  EXPECT_TRUE(service.statusDetail().value_or(QString()).startsWith(QStringLiteral("viewer（127.0.0.1:")))
      << service.statusDetail().value_or(QString()).toStdString();
  ASSERT_TRUE(processEventsUntil([&] { return notes_.size() >= 2; }));
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^已拒绝来自 127\\.0\\.0\\.1:\\d+ 的连接：PIN 不正确$"))
                  .match(notes_[0].second)
                  .hasMatch())
      << notes_[0].second.toStdString();
  EXPECT_EQ(notes_[1].second, QStringLiteral("viewer 已连接到你的桌面。"));
  ::close(viewer);
}

TEST_F(RealHostTest, AViewerGetsWhatThePageSays) {
  struct Row {
    const char* name;
    std::vector<std::string> serverArguments;
    bool wayland;
    bool picture;
    QString caption;
  };
  const Row rows[] = {
      {"X11", {}, false, true, QStringLiteral("正在等待连接")},
      {"X11 without MIT-SHM", {"-extension", "MIT-SHM"}, false, true, QStringLiteral("正在等待连接")},
      {"Wayland", {}, true, false, QStringLiteral("无法共享屏幕")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    veltrune::test::Xvfb xvfb("320x240x24", row.serverArguments);
    ASSERT_FALSE(xvfb.name().empty());
    xvfb.becomeTheSession();
    std::optional<veltrune::testing::ScopedEnv> wayland;
    if (row.wayland) wayland.emplace("XDG_SESSION_TYPE", "wayland");
    auto& service = start(0, true);
    ASSERT_TRUE(processEventsUntil([&] { return service.status().kind == HostStatus::Kind::listening; }));
    EXPECT_EQ(service.statusText(), row.caption);
    EXPECT_EQ(service.hasScreenPermission(), row.picture);

    const int viewer = connectTo(service.status().port);
    ASSERT_GE(viewer, 0);
    writeAll(viewer, frame(Message{Hello{2, service.pin().toStdString(), "viewer", 0, 0}}.encode()));
    auto ack = readMessage(viewer);
    ASSERT_TRUE(ack && std::holds_alternative<HelloAck>(ack->value));
    const HelloAck& answer = std::get<HelloAck>(ack->value);
    EXPECT_EQ(answer.accepted, row.picture) << answer.note;
    if (row.picture) {
      bool sawPicture = false;
      for (int i = 0; i < 50 && !sawPicture; ++i) {
        auto next = readMessage(viewer);
        if (!next) break;
        sawPicture = std::holds_alternative<VideoFrame>(next->value);
      }
      EXPECT_TRUE(sawPicture);
    } else {
      EXPECT_EQ(answer.note, "采集屏幕失败：capture: this is a Wayland session; screen sharing needs an X11 session");
      EXPECT_TRUE(waitForEof(viewer, kPatienceMs));
    }
    ::close(viewer);
    // Told as it went: a viewer let in is announced, one refused is only refused (and never on
    // the page's list).
    const QString refusal = QStringLiteral("已拒绝来自 127.0.0.1:");
    const auto noted = [&](const QString& start) {
      return std::count_if(notes_.begin(), notes_.end(), [&](const auto& n) { return n.second.startsWith(start); });
    };
    EXPECT_TRUE(processEventsUntil([&] { return noted(row.picture ? QStringLiteral("viewer 已断开。") : refusal) == 1; }));
    EXPECT_EQ(noted(QStringLiteral("viewer 已连接到你的桌面。")), row.picture ? 1 : 0);
    EXPECT_EQ(noted(refusal), row.picture ? 0 : 1);
    if (!row.picture) {
      EXPECT_TRUE(service.viewers().empty());
    }
    notes_.clear();

    settings_->setRemoteDesktopEnabled(false);
    service.coordinate();
    ASSERT_TRUE(processEventsUntil([&] { return !service.hasStoppingServer() && !service.hasServer(); }));
    service_.reset();
  }
}

}  // namespace
}  // namespace veltrune::rd::test
