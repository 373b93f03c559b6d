// Strangers refused by the thousand, against the real host and service, with the program's own
// D-Bus poster and a fake notification server on the test's own session bus (ctest runs these
// under tests/Support/with-private-bus.sh; elsewhere they skip, and in CI fail). The host's clock
// stands still, so every refusal of the flood falls in one window: the desktop gets one note per
// source and reason, the log one line per refusal noted and, when the host stops, the count of the
// rest; a viewer that knows the PIN still gets in meanwhile, and its note and the page's list come.

#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "App/Core/Notifications.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "tests/BusTestSupport.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktopHost/StrangerPeers.h"
#include "tests/RemoteDesktopService/HostSettingsOnPort.h"
#include "tests/RemoteDesktopService/ServiceFixture.h"
#include "tests/Support/FakeNotifications.h"

namespace veltrune::rd::test {
namespace {

// The remote desktop's log lines, from whichever thread writes them.
class HostLog {
 public:
  HostLog() {
    previous_ = setRemoteLogSink([this](RemoteLogLevel, const std::string& line) {
      std::lock_guard guard(mutex_);
      lines_.push_back(QString::fromStdString(line));
    });
  }
  ~HostLog() { setRemoteLogSink(previous_); }
  QStringList lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 private:
  RemoteLogSink previous_;
  std::mutex mutex_;
  QStringList lines_;
};

class RefusalFlood : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS")) {
      VELTRUNE_SKIP_WITHOUT_BUS("needs a private session bus (ctest runs it under with-private-bus.sh)");
    }
  }
};

TEST_F(RefusalFlood, NotesAreBoundedPerSourceAndReasonAndAViewerStillGetsIn) {
  veltrune::test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty());
  xvfb.becomeTheSession();
  veltrune::testing::FakeNotificationServer server;
  ASSERT_TRUE(server.registered());
  veltrune::testing::ScopedPoster poster(std::make_unique<DBusNotificationPoster>());
  HostLog log;

  HostDependencies host = HostDependencies::system();
  host.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1000)); };
  auto deps = dependencies();
  deps.notify = nullptr;  // the program's own: notify() with the settings, through the poster
  deps.makeHost = hostFactory(host);
  deps.hostSettings = hostSettingsOnPort(0);
  // Every interface, so IPv4 viewers arrive on a dual-stack socket as IPv4-mapped addresses.
  settings_->setRemoteDesktopEnabled(true);
  settings_->setRemoteDesktopOverlayOnly(false);
  network_.up = true;
  network_.address = QStringLiteral("127.0.0.1");
  service_ = std::make_unique<RemoteDesktopService>(*settings_, deps);
  RemoteDesktopService& service = *service_;
  service.attach(&network_, &login_);
  ASSERT_TRUE(processEventsUntil([&] { return service.status().kind == HostStatus::Kind::listening; }));
  const std::uint16_t port = service.status().port;

  const std::vector<std::string> sources = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  constexpr int kPerSource = 500;
  const long total = static_cast<long>(sources.size()) * kPerSource;
  RefusedHellos flood(sources, kPerSource, "127.0.0.1", port);
  ASSERT_TRUE(processEventsUntil([&] { return flood.refused() >= total / 10 || flood.done(); }));

  // A viewer that knows the PIN, from an address of its own, while the strangers go on.
  std::atomic<int> viewerFd{-2};
  std::thread viewer([&, pin = service.pin().toStdString()] {
    viewerFd = enterAsViewer("127.0.0.9", "127.0.0.1", port, pin, std::chrono::milliseconds(0), std::chrono::seconds(30));
  });
  const bool answered = processEventsUntil([&] { return viewerFd != -2; }, 2 * veltrune::testing::mustHappenWithin());
  viewer.join();
  ASSERT_TRUE(answered);
  ASSERT_GE(viewerFd.load(), 0) << "the viewer was not let in";
  const auto noted = [&](const QString& body) {
    return std::any_of(server.calls.begin(), server.calls.end(), [&](const auto& call) { return call.body == body; });
  };
  EXPECT_TRUE(processEventsUntil([&] { return service.viewers().size() == 1 && noted(QStringLiteral("viewer 已连接到你的桌面。")); }))
      << server.calls.size() << " notes";
  ASSERT_EQ(service.viewers().size(), 1u);
  EXPECT_EQ(QString::fromStdString(service.viewers()[0].endpoint).section(':', 0, 0), QStringLiteral("127.0.0.9"))
      << "an IPv4 viewer is named by its IPv4 address";

  // Bounded by the flood's own count of tries; the wait gives up only on a broken path.
  ASSERT_TRUE(processEventsUntil([&] { return flood.done(); }, 8 * veltrune::testing::mustHappenWithin())) << flood.tried() << " of " << total << " tried";
  EXPECT_EQ(flood.refused(), total) << "every stranger got its answer";

  // The host goes off: the viewer hears the goodbye, the owner its leaving (the last note), and
  // the log what was counted.
  settings_->setRemoteDesktopEnabled(false);
  service.coordinate();
  ASSERT_TRUE(processEventsUntil([&] { return !service.hasServer() && !service.hasStoppingServer(); }));
  ASSERT_TRUE(processEventsUntil([&] { return noted(QStringLiteral("viewer 已断开。")); }));
  ::close(viewerFd);

  // One note per source and reason: a wrong PIN, then the lock-out (or the spent budget) that
  // every later hello of that source meets.
  const QRegularExpression refusal(QStringLiteral("^已拒绝来自 (127\\.0\\.0\\.\\d+):\\d+ 的连接：(.+)$"));
  std::map<std::pair<QString, QString>, int> notes;
  for (const auto& call : server.calls) {
    EXPECT_FALSE(call.body.contains(QStringLiteral("::ffff:"))) << call.body.toStdString();
    const auto match = refusal.match(call.body);
    if (match.hasMatch()) notes[{match.captured(1), match.captured(2)}] += 1;
  }
  EXPECT_EQ(notes.size(), 2 * sources.size());
  for (const auto& source : sources) {
    EXPECT_EQ((notes[{QString::fromStdString(source), QStringLiteral("PIN 不正确")}]), 1) << source;
    EXPECT_EQ((notes[{QString::fromStdString(source), QStringLiteral("PIN 连续输错多次，请稍后再试。")}]), 1) << source;
  }

  // The log: a line for each refusal noted, and the count of the others; together, every refusal.
  const QRegularExpression counted(QStringLiteral("^远程桌面：一分钟内又拒绝了来自 (\\S+) 的 (\\d+) 次连接（未逐条通知）：(.+)$"));
  long inLog = 0;
  int rejectingLines = 0;
  for (const QString& line : log.lines()) {
    if (const auto match = counted.match(line); match.hasMatch()) inLog += match.captured(2).toLong();
    if (line.startsWith(QStringLiteral("远程桌面：rejecting "))) rejectingLines += 1;
  }
  EXPECT_EQ(rejectingLines, static_cast<int>(2 * sources.size()));
  EXPECT_EQ(inLog + static_cast<long>(2 * sources.size()), total) << log.lines().join('\n').toStdString();
}

}  // namespace
}  // namespace veltrune::rd::test
