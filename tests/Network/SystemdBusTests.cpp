// The extension installer over the real systemd client (SystemdServiceManager), against a fake
// systemd manager on a private bus that stands in for the system bus. ctest runs these under
// dbus-run-session (NetworkControlTests.privateBus); elsewhere they skip, and in CI fail.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <cstdlib>
#include <memory>

#include "App/Network/FakeProfileControl.h"
#include "App/Network/SystemExtensionInstaller.h"
#include "tests/BusTestSupport.h"
#include "tests/Network/FakeSystemd.h"
#include "tests/Network/QtTestSupport.h"

namespace veltrune::network {
namespace {

using Kind = SystemExtensionInstaller::Kind;
using veltrune::testing::FakeSystemdManager;
using veltrune::testing::FakeSystemdUnit;
using veltrune::testing::processEventsFor;
using veltrune::testing::processEventsUntil;
using namespace std::chrono_literals;

class FakeSystemdBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
      VELTRUNE_SKIP_WITHOUT_BUS("needs a private bus (ctest runs it under dbus-run-session)");
    }
    veltrune::testing::ensureQtApplication();
    // The private session bus plays the system bus, before anything here first opens that.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("DBUS_SESSION_BUS_ADDRESS").constData(), 1);
    bus_ = std::make_unique<QDBusConnection>(QDBusConnection::sessionBus());
    ASSERT_TRUE(bus_->isConnected());
    ASSERT_TRUE(bus_->registerObject("/org/freedesktop/systemd1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus_->registerObject(FakeSystemdManager::kUnitPath, &unit, QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(bus_->registerService("org.freedesktop.systemd1"));
  }
  void TearDown() override {
    if (!bus_) return;
    bus_->unregisterService("org.freedesktop.systemd1");
    bus_->unregisterObject(FakeSystemdManager::kUnitPath);
    bus_->unregisterObject("/org/freedesktop/systemd1");
  }

  FakeSystemdUnit unit;
  FakeSystemdManager manager{unit};
  std::unique_ptr<QDBusConnection> bus_;
};

// A unit that is enabled and running is activated with no call that needs authorization: the
// start of the program puts no password prompt in front of the user. Otherwise only what is
// missing is asked for, with polkit allowed to ask.
TEST_F(FakeSystemdBus, ActivationAsksForAuthorizationOnlyForWhatIsMissing) {
  struct Case {
    const char* name;
    const char* activeState;
    const char* unitFileState;
    bool installed;
    std::optional<QString> refuse;
    QStringList calls;
    Kind kind;
  } cases[] = {
      {"enabled and running", "active", "enabled", true, std::nullopt, {"LoadUnit packetmoor.service"}, Kind::activated},
      {"stopped and disabled", "inactive", "disabled", true, std::nullopt,
       {"LoadUnit packetmoor.service", "EnableUnitFiles packetmoor.service persistent noforce",
        "StartUnit packetmoor.service replace"},
       Kind::activated},
      {"stopped, the prompt dismissed", "inactive", "enabled", true, QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
       {"LoadUnit packetmoor.service", "StartUnit packetmoor.service replace"}, Kind::needsApproval},
      {"not installed", "inactive", "disabled", false, std::nullopt,
       {"LoadUnit packetmoor.service", "LoadUnit packetmoor.service"}, Kind::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unit.activeState = c.activeState;
    unit.unitFileState = c.unitFileState;
    manager.installed = c.installed;
    manager.refuseWith = c.refuse;
    manager.calls.clear();
    manager.authorizingCalls = 0;
    SystemExtensionInstaller installer(new SystemdServiceManager);
    installer.activate();
    ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == c.kind; }))
        << static_cast<int>(installer.state().kind) << " " << manager.calls.join(" | ").toStdString();
    // A quiet period for calls after the last one expected: the installer makes its calls one
    // after another's reply, and reaches its state with the last reply.
    processEventsFor(50ms);
    EXPECT_EQ(manager.calls.join(" | ").toStdString(), c.calls.join(" | ").toStdString());
    EXPECT_EQ(manager.authorizingCalls, c.calls.size() - c.calls.filter("LoadUnit").size());
    EXPECT_TRUE(manager.allInteractive);
  }
}

// An upgrade replaced the running daemon's program file: one TryRestartUnit per run.
TEST_F(FakeSystemdBus, AReplacedDaemonIsRestartedOnce) {
  unit.activeState = "active";
  unit.unitFileState = "enabled";
  FakeProfileControl profiles;
  SystemExtensionInstaller installer(new SystemdServiceManager);
  installer.followDaemon(profiles);
  installer.activate();
  ASSERT_TRUE(processEventsUntil([&] { return installer.state().kind == Kind::activated; }));
  profiles.answer({QStringLiteral("vtun0"), true});
  ASSERT_TRUE(processEventsUntil([&] { return manager.authorizingCalls == 1; }));
  profiles.answer({QStringLiteral("vtun0"), true});
  // A quiet period: a second restart would be asked for at the answer, as the first was.
  processEventsFor(100ms);
  EXPECT_EQ(manager.calls.filter("TryRestartUnit"), QStringList{"TryRestartUnit packetmoor.service replace"});
  EXPECT_EQ(manager.authorizingCalls, 1);
  EXPECT_EQ(installer.state().kind, Kind::activated);
}

}  // namespace
}  // namespace veltrune::network
