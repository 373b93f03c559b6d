// The extension installer's states over a scripted service manager, and over the real systemd
// client where no system bus answers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "App/Network/FakeServiceManager.h"
#include "App/Network/SystemExtensionInstaller.h"
#include "tests/Network/QtTestSupport.h"

namespace veltrune::network {
namespace {

using Kind = SystemExtensionInstaller::Kind;
using veltrune::testing::spin;
using veltrune::testing::waitUntil;

class InstallerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { veltrune::testing::ensureQtApplication(); }
  FakeServiceManager* services = new FakeServiceManager;
  SystemExtensionInstaller installer{services};
  const ServiceFailure denied{"org.freedesktop.DBus.Error.AccessDenied", "denied"};
  const ServiceFailure noUnit{"org.freedesktop.systemd1.NoSuchUnit", "Unit packetmoor.service not found."};
};

TEST_F(InstallerTest, ActivateStartsOnceWhileActivating) {
  installer.activate();
  installer.activate();
  EXPECT_EQ(installer.state().kind, Kind::activating);
  installer.refreshStatus();  // becoming active while activating asks nothing
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::activated; }));
  EXPECT_EQ(services->starts, 1);
  EXPECT_EQ(services->queries, 0);
  installer.activate();  // again from activated: a new request
  EXPECT_EQ(installer.state().kind, Kind::activating);
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::activated; }));
  EXPECT_EQ(services->starts, 2);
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
    spin(20);
    EXPECT_EQ(installer.state().kind, c.kind);
  }
  EXPECT_TRUE(installer.hasSubmittedUpgrade());
}

TEST_F(InstallerTest, AFailedActivationShowsItsTextOnlyWhenNoUnitIsKnown) {
  services->startOutcomes = {noUnit};
  installer.activate();
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::failed; }));
  EXPECT_EQ(installer.state().message, "程序包里没有找到隧道扩展，请重新安装。");

  // The same failure while an older daemon runs: that daemon's state wins.
  services->startOutcomes = {noUnit};
  services->unit = UnitState{"loaded", "active", "enabled"};
  installer.activate();
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::activated; }));
}

TEST_F(InstallerTest, ApprovalAsksOnceMoreThenStops) {
  services->startOutcomes = {denied, denied};
  services->unit = UnitState{"loaded", "inactive", "enabled"};
  installer.activate();
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::needsApproval; }));
  installer.refreshStatus();  // not running: the one renewed request through polkit
  spin(30);
  EXPECT_EQ(installer.state().kind, Kind::disabled);
  EXPECT_EQ(services->starts, 2);
  installer.refreshStatus();
  spin(30);
  EXPECT_EQ(services->starts, 2);  // not again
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
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::failed; }));
  EXPECT_TRUE(installer.state().message.contains("packetmoor.service"));
  installer.activate();
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind != Kind::activating; }));
  EXPECT_EQ(installer.state().kind, Kind::failed);
}

// The local run's daemon, named by its socket: running while the socket exists, never systemd's.
TEST(InstallerForSocketDaemon, ActivatedWhileTheSocketExists) {
  veltrune::testing::ensureQtApplication();
  char folder[] = "/tmp/installer-socket-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/control.sock";
  SystemExtensionInstaller installer(new SocketDaemonManager(QString::fromStdString(path)));

  installer.activate();
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::failed; }));
  EXPECT_TRUE(installer.state().message.contains(QString::fromStdString(path)));

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  installer.activate();
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::activated; }));
  installer.refreshStatus();
  spin(20);
  EXPECT_EQ(installer.state().kind, Kind::activated);

  ::close(fd);
  std::filesystem::remove_all(folder);
  installer.refreshStatus();
  ASSERT_TRUE(waitUntil([&] { return installer.state().kind == Kind::failed; }));
}

}  // namespace
}  // namespace veltrune::network
