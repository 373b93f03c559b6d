// The extension installer's states over a scripted service manager, and over the real systemd
// client where no system bus answers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "App/Network/DaemonProfileControl.h"
#include "App/Network/FakeProfileControl.h"
#include "App/Network/FakeServiceManager.h"
#include "App/Network/SystemExtensionInstaller.h"
#include "Shared/TunnelLog.h"
#include "tests/Network/FakeDaemon.h"
#include "tests/Network/QtTestSupport.h"

namespace veltrune::network {
namespace {

using Kind = SystemExtensionInstaller::Kind;
using veltrune::testing::processEventsFor;
using veltrune::testing::processPostedInTurn;
using namespace std::chrono_literals;
using veltrune::testing::processEventsUntil;

class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { veltrune::testing::ensureQtApplication(); }
  void SetUp() override { previousSink_ = TunnelLog::setSystemLogSink(sink_); }
  void TearDown() override { TunnelLog::setSystemLogSink(previousSink_); }
  // The installer's own log lines, in order.
  std::vector<std::string> logged() const { return sink_->lines; }

  struct Sink final : TunnelLog::SystemLogSink {
    void write(const TunnelLog::SystemLogEntry& entry) override {
      if (entry.category == "sysex") lines.emplace_back(entry.text);
    }
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<TunnelLog::SystemLogSink> previousSink_;
  FakeServiceManager* services = new FakeServiceManager;
  SystemExtensionInstaller installer{services};
  const ServiceFailure denied{"org.freedesktop.DBus.Error.AccessDenied", "denied"};
};

// Activation asks systemd first and then only for what the unit lacks; every enable, start or
// restart may put a password prompt in front of the user, so a unit that is enabled and running
// costs none.
TEST_F(InstallerTest, ActivationAsksOnlyForWhatTheUnitLacks) {
  struct Case {
    const char* name;
    std::optional<UnitState> unit;
    int enables, starts;
    Kind kind;
  } cases[] = {
      {"enabled and running", UnitState{"loaded", "active", "enabled"}, 0, 0, Kind::activated},
      {"enabled and starting", UnitState{"loaded", "activating", "enabled"}, 0, 0, Kind::activated},
      {"running, not enabled", UnitState{"loaded", "active", "disabled"}, 1, 0, Kind::activated},
      {"enabled, stopped", UnitState{"loaded", "inactive", "enabled"}, 0, 1, Kind::activated},
      {"enabled, failed", UnitState{"loaded", "failed", "enabled"}, 0, 1, Kind::activated},
      {"static, stopped", UnitState{"loaded", "inactive", "static"}, 0, 1, Kind::activated},
      {"neither", UnitState{"loaded", "inactive", "disabled"}, 1, 1, Kind::activated},
      {"masked", UnitState{"masked", "inactive", "masked"}, 0, 0, Kind::disabled},
      {"not installed", std::nullopt, 0, 0, Kind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* manager = new FakeServiceManager;
    manager->unit = c.unit;
    SystemExtensionInstaller fresh(manager);
    fresh.activate();
    fresh.activate();  // while activating: nothing more
    EXPECT_EQ(fresh.state().kind, Kind::activating);
    ASSERT_TRUE(processEventsUntil([&] { return fresh.state().kind != Kind::activating; }));
    processPostedInTurn();
    EXPECT_EQ(fresh.state().kind, c.kind);
    EXPECT_EQ(manager->enables, c.enables);
    EXPECT_EQ(manager->starts, c.starts);
    EXPECT_EQ(manager->restarts, 0);
    if (!c.unit) {
      EXPECT_EQ(fresh.state().message, "程序包里没有找到隧道扩展，请重新安装。");
    }
  }
}

// The start-up task, the settings' button and "重新检测" all activate again: a running unit is
// only asked about, never started again.
TEST_F(InstallerTest, ActivatingAgainAsksSystemdAndNotTheUser) {
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));
  EXPECT_EQ(services->authorizingCalls(), 1);
  installer.refreshStatus();  // the program becoming active
  installer.activate();
  EXPECT_EQ(installer.state().kind, Kind::activating);
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));
  processPostedInTurn();
  EXPECT_EQ(services->authorizingCalls(), 1);
}

TEST_F(InstallerTest, PropertiesMapToStates) {
  struct Case {
    std::optional<UnitState> unit;
    Kind kind;
  } cases[] = {
      {std::nullopt, Kind::idle},
      {UnitState{"loaded", "active", "enabled"}, Kind::activated},
      {UnitState{"loaded", "inactive", "disabled"}, Kind::disabled},
      {UnitState{"loaded", "failed", "enabled"}, Kind::disabled},
  };
  for (const auto& c : cases) {
    services->unit = c.unit;
    installer.refreshStatus();
    processPostedInTurn();
    EXPECT_EQ(installer.state().kind, c.kind);
  }
  EXPECT_EQ(services->authorizingCalls(), 0);
  EXPECT_FALSE(installer.hasSubmittedUpgrade()) << "no daemon said it waits for a restart";
}

TEST_F(InstallerTest, AFailedActivationShowsItsTextOnlyWhenNoUnitIsKnown) {
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::failed; }));
  EXPECT_EQ(installer.state().message, "程序包里没有找到隧道扩展，请重新安装。");

  // A start that fails while systemd knows the unit: the unit's own state wins.
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  services->outcomes = {ServiceFailure{"org.freedesktop.systemd1.JobFailed", "job failed"}};
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::disabled; }));
  EXPECT_EQ(services->starts, 1);
}

TEST_F(InstallerTest, ApprovalAsksOnceMoreThenStops) {
  services->outcomes = {denied, denied};
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::needsApproval; }));
  installer.refreshStatus();  // not running: the one renewed request through polkit
  processPostedInTurn();
  EXPECT_EQ(installer.state().kind, Kind::disabled);
  EXPECT_EQ(services->starts, 2);
  installer.refreshStatus();
  processPostedInTurn();
  EXPECT_EQ(services->starts, 2);  // not again
}

// The user dismissed the password prompt of a program started hidden at login; later the daemon
// runs (started by an administrator, or at the next boot). Its answer on the control socket is
// enough: the installer looks again, and the auto-connect that waited for it goes ahead.
TEST_F(InstallerTest, ADaemonThatAnswersLaterActivatesWithoutAWindow) {
  FakeProfileControl profiles;
  installer.followDaemon(profiles);
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  services->outcomes = {denied};
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::needsApproval; }));

  services->unit->activeState = "active";
  profiles.answer({QStringLiteral("vtun0"), false});
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));
  processPostedInTurn();
  EXPECT_EQ(services->authorizingCalls(), 1) << "only the prompt the user dismissed";
}

// The same through the real control client: the daemon's socket appearing is what is noticed.
TEST_F(InstallerTest, ADaemonStartedLaterIsNoticedOnItsSocket) {
  char folder[] = "/tmp/installer-daemon-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  DaemonProfileControlOptions options;
  options.socketPath = std::string(folder) + "/control.sock";
  options.trustedUid = ::geteuid();
  options.reconnectDelay = std::chrono::milliseconds(50);
  DaemonProfileControl profiles(options);
  installer.followDaemon(profiles);
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  services->outcomes = {denied};
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::needsApproval; }));
  // A quiet period while the client keeps knocking on a socket that is not there.
  processEventsFor(200ms);
  EXPECT_EQ(installer.state().kind, Kind::needsApproval);

  services->unit->activeState = "active";  // started outside the program
  veltrune::testing::FakeDaemon daemon(options.socketPath);
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));
  EXPECT_EQ(services->authorizingCalls(), 1);
  daemon.shutdown();
  std::filesystem::remove_all(folder);
}

// A daemon that runs from a program file replaced since it started (a package upgrade) is
// restarted through systemd, once per run of the program.
TEST_F(InstallerTest, AReplacedDaemonIsRestartedOncePerRun) {
  struct Case {
    const char* name;
    bool replaced;
    std::optional<ServiceFailure> outcome;
    int restarts;
    std::vector<std::string> lines;
  } cases[] = {
      {"not replaced", false, std::nullopt, 0, {}},
      {"replaced", true, std::nullopt, 1, {"提交扩展升级请求", "隧道扩展已换成本次安装包里的版本"}},
      {"replaced, restart refused", true, ServiceFailure{"org.freedesktop.DBus.Error.AccessDenied", "denied"}, 1,
       {"提交扩展升级请求", "隧道扩展换版本失败：denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->lines.clear();
    auto* manager = new FakeServiceManager;
    manager->unit = UnitState{"loaded", "active", "enabled"};
    if (c.outcome) manager->outcomes = {*c.outcome};
    SystemExtensionInstaller fresh(manager);
    FakeProfileControl profiles;
    fresh.followDaemon(profiles);
    fresh.activate();
    profiles.answer({QStringLiteral("vtun0"), c.replaced});
    ASSERT_TRUE(processEventsUntil([&] { return fresh.state().kind == Kind::activated; }));
    processPostedInTurn();
    // Again: the same daemon answering on a new connection, the window activating, a new activate.
    profiles.answer({QStringLiteral("vtun0"), c.replaced});
    fresh.refreshStatus();
    processPostedInTurn();
    fresh.activate();
    ASSERT_TRUE(processEventsUntil([&] { return fresh.state().kind == Kind::activated; }));
    processPostedInTurn();
    EXPECT_EQ(manager->restarts, c.restarts);
    EXPECT_EQ(manager->enables + manager->starts, 0);
    EXPECT_EQ(fresh.state().kind, Kind::activated) << "the running version keeps working";
    std::vector<std::string> lines;
    for (const auto& line : logged())
      if (line != "隧道扩展已激活") lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
  }
}

// The help sheet's button: its failure is the user's answer. It shows as the failed state (the
// sheet's text) and goes to the program's log as well as the journal; it stands while the program
// looks at the unit again, and ends once the unit runs or the user activates again.
TEST_F(InstallerTest, TheButtonsFailureStandsUntilTheUnitRunsOrActivationIsAskedAgain) {
  std::vector<std::pair<StoreLevel, std::string>> appLog;
  installer.setLog([&](StoreLevel level, const std::string& text) { appLog.emplace_back(level, text); });
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  installer.refreshStatus();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::disabled; }));

  services->outcomes = {denied};
  installer.openExtensionSettings();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::failed; }));
  EXPECT_EQ(installer.state().message, "需要在系统认证窗口里允许启动隧道服务 packetmoor.service。");
  ASSERT_EQ(appLog.size(), 1u);
  EXPECT_EQ(appLog[0], std::make_pair(StoreLevel::error, std::string("隧道扩展激活失败：denied")));
  EXPECT_EQ(logged().back(), "隧道扩展激活失败：denied");

  installer.refreshStatus();  // the window activated again
  processPostedInTurn();
  EXPECT_EQ(installer.state().kind, Kind::failed);
  installer.activate();  // "重新检查": a fresh try, the unit's own state again
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));

  services->unit->activeState = "inactive";
  services->outcomes = {denied};
  installer.openExtensionSettings();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::failed; }));
  services->unit->activeState = "active";  // started elsewhere
  installer.refreshStatus();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));
  installer.refreshStatus();
  processPostedInTurn();
  EXPECT_EQ(installer.state().kind, Kind::activated);
  EXPECT_EQ(appLog.size(), 2u);
}

TEST(InstallerTexts, FailureMessages) {
  struct Case {
    const char* name;
    const char* message;
    const char* text;
  } cases[] = {
      {"org.freedesktop.systemd1.NoSuchUnit", "x", "程序包里没有找到隧道扩展，请重新安装。"},
      {"org.freedesktop.systemd1.JobCanceled", "x", "激活请求被取消了。"},
      {"org.freedesktop.systemd1.TransactionIsDestructive", "x", "激活请求被后一次请求取代了。"},
      {"org.freedesktop.DBus.Error.AccessDenied", "x", "需要在系统认证窗口里允许启动隧道服务 packetmoor.service。"},
      {"org.freedesktop.DBus.Error.Timeout", "the call timed out", "the call timed out"},
      {"org.example.Other", "", "org.example.Other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SystemExtensionInstaller::failureMessage({c.name, c.message}), QString::fromUtf8(c.text)) << c.name;
}

TEST(InstallerWithoutBus, FailsCleanlyWithAClearState) {
  veltrune::testing::ensureQtApplication();
  // Point the system bus at a socket that does not exist, before Qt first opens it.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veltrune-test-bus", 1);
  SystemExtensionInstaller installer(new SystemdServiceManager);
  installer.refreshStatus();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::failed; }));
  EXPECT_TRUE(installer.state().message.contains("packetmoor.service"));
  installer.activate();
  // The activation fails, and the status read after it ends on the same clear state.
  EXPECT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::failed; }))
      << static_cast<int>(installer.state().kind);
}

// The local run's daemon, named by its socket: running while the socket exists, never systemd's.
TEST(InstallerForSocketDaemon, ActivatedWhileTheSocketExists) {
  veltrune::testing::ensureQtApplication();
  char folder[] = "/tmp/installer-socket-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/control.sock";
  SystemExtensionInstaller installer(new SocketDaemonManager(QString::fromStdString(path)));

  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::failed; }));
  EXPECT_TRUE(installer.state().message.contains(QString::fromStdString(path)));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));
  installer.refreshStatus();
  processPostedInTurn();
  EXPECT_EQ(installer.state().kind, Kind::activated);

  ::close(fd);
  std::filesystem::remove_all(folder);
  installer.refreshStatus();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::failed; }));
}

}  // namespace
}  // namespace veltrune::network
