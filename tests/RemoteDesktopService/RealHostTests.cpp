// The service over the real HostServer on loopback: it listens on the overlay address, rebinds
// when that address changes, and a port in use fails into the back-off, which the retired
// server's own "stopped" report does not undo.

#include <QTcpServer>
#include <QTest>

#include "tests/RemoteDesktopService/ServiceFixture.h"

namespace veltrune::rd::test {
namespace {

class RealHostTest : public ServiceFixture {
 protected:
  RemoteDesktopService& start(std::uint16_t port) {
    auto deps = dependencies();
    deps.makeHost = systemHostFactory();
    deps.hostSettings = [port](std::string pin, std::optional<std::string> bind) {
      HostSettings s;
      s.port = port;
      s.pin = std::move(pin);
      s.bindAddress = std::move(bind);
      return s;
    };
    settings_->setRemoteDesktopEnabled(true);
    network_.up = true;
    network_.address = QStringLiteral("127.0.0.1");
    service_ = std::make_unique<RemoteDesktopService>(*settings_, deps);
    service_->attach(&network_, &login_);
    return *service_;
  }
};

TEST_F(RealHostTest, ListensOnTheOverlayAddressAndRebindsWhenItChanges) {
  auto& service = start(0);
  ASSERT_TRUE(waitFor([&] { return service.status().kind == HostStatus::Kind::listening; }));
  EXPECT_GT(service.status().port, 0);
  EXPECT_EQ(service.statusDetail(), QStringLiteral("监听 127.0.0.1 的 47801 端口，等对方连进来。"));

  network_.set(true, QStringLiteral("127.0.0.2"));
  service.coordinate();
  EXPECT_EQ(service.statusText(), QStringLiteral("正在重启"));
  ASSERT_TRUE(waitFor([&] { return !service.hasStoppingServer(); }));
  service.coordinate();
  ASSERT_TRUE(waitFor([&] { return service.status().kind == HostStatus::Kind::listening; }));
  EXPECT_EQ(service.boundAddress(), QStringLiteral("127.0.0.2"));

  settings_->setRemoteDesktopEnabled(false);
  service.coordinate();
  EXPECT_EQ(service.statusText(), QStringLiteral("未开启"));
  EXPECT_TRUE(waitFor([&] { return !service.hasStoppingServer(); }));
}

TEST_F(RealHostTest, APortInUseFailsAndTheBackOffHolds) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  auto& service = start(holder.serverPort());
  ASSERT_TRUE(waitFor([&] { return service.status().kind == HostStatus::Kind::failed; }));
  EXPECT_EQ(service.consecutiveFaults(), 1);
  ASSERT_TRUE(service.errorMessage().has_value());
  // The failed server stops on its own and reports "stopped": dropped, the failure stays.
  ASSERT_TRUE(waitFor([&] { return !service.hasStoppingServer(); }));
  QTest::qWait(50);
  EXPECT_EQ(service.status().kind, HostStatus::Kind::failed);
  now_ += std::chrono::seconds(4);
  service.coordinate();
  EXPECT_FALSE(service.hasServer());
  now_ += std::chrono::seconds(1);
  service.coordinate();
  EXPECT_TRUE(service.hasServer());
}

}  // namespace
}  // namespace veltrune::rd::test
