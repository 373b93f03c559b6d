// The program's network model, headless, logs in to the test API, connects through packetmoor
// and the test relay, sees traffic, log records and the other member, disconnects, and does it
// all again after the daemon restarts underneath it (testbed: NetworkTestbed.h).

#include <gtest/gtest.h>

#include "tests/E2E/NetworkTestbed.h"

namespace veltrune::e2e {
namespace {

using namespace std::chrono_literals;
using veltrune::testing::processEventsUntil;

class NetworkModelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto missing = NetworkTestbed::missingPrerequisite();
    if (!missing.empty()) {
      if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "end-to-end test cannot run in CI: " << missing;
      GTEST_SKIP() << "end-to-end test skipped: " << missing;
    }
    bed = std::make_unique<NetworkTestbed>();
    network::NetworkTimings timings;
    timings.tick = 200ms;
    bed->makeModel(timings);
  }
  void TearDown() override {
    if (HasFailure() && bed) std::cerr << bed->logs();
    bed.reset();
  }

  // Connects through the model and checks what a user would see of the running tunnel.
  void connectAndCheck() {
    auto& m = *bed->model;
    m.connect();
    // The overlay address is read back from the saved profile, which may land just after status 3.
    ASSERT_TRUE(processEventsUntil([&] { return m.status() == network::TunnelStatus::connected && !m.isBusy() && m.overlayAddress(); }))
        << "status " << static_cast<int>(m.status()) << ", error " << m.networkErrorMessage().value_or("").toStdString();
    EXPECT_TRUE(m.overlayAddress()->startsWith("10.66.0."));
    EXPECT_EQ(m.nodeName(), QString("Local relay"));
    EXPECT_TRUE(processEventsUntil([&] { return NetworkTestbed::ping("10.66.0.3"); })) << "no traffic to member B";
    EXPECT_TRUE(processEventsUntil([&] { return m.uploadBytes() > 0 && m.downloadBytes() > 0; })) << "no traffic counts";
    const auto before = bed->records.size();
    EXPECT_TRUE(processEventsUntil([&] { return bed->records.size() > before; })) << "no tunnel log records";
    EXPECT_TRUE(processEventsUntil([&] {
      return std::any_of(m.members().begin(), m.members().end(),
                         [](const network::MemberCard& c) { return c.id == "device-device-b" && c.isOnline; });
    })) << "member B is not listed online";
    EXPECT_NE(m.onlineDurationText(), "--:--:--");
  }

  void disconnectAndCheck() {
    auto& m = *bed->model;
    m.disconnect();
    ASSERT_TRUE(processEventsUntil([&] { return !m.isBusy(); }));
    EXPECT_EQ(m.status(), network::TunnelStatus::disconnected);
    EXPECT_FALSE(m.networkErrorMessage());
    EXPECT_EQ(m.uploadBytes(), 0u);
    EXPECT_FALSE(NetworkTestbed::ping("10.66.0.3"));
  }

  std::unique_ptr<NetworkTestbed> bed;
};

TEST_F(NetworkModelE2E, ConnectsThroughPacketmoorAndAgainAfterTheDaemonRestarts) {
  connectAndCheck();
  const auto firstInstance = bed->model->tunnelLogInstance();
  const auto cursor = bed->model->lastTunnelLogSeq();
  EXPECT_GT(cursor, 0u);
  disconnectAndCheck();
  // Down and up on the same daemon: the cursor is kept, so no record comes twice.
  EXPECT_GE(bed->model->lastTunnelLogSeq(), cursor);

  // The daemon restarts underneath the program: a new process, its records read from the first.
  bed->restartDaemonA();
  ASSERT_TRUE(processEventsUntil([&] { return bed->model->tunnelLogInstance() != firstInstance; }));
  EXPECT_EQ(bed->model->lastTunnelLogSeq(), 0u);
  const auto recordsBefore = bed->records.size();
  connectAndCheck();
  EXPECT_GT(bed->records.size(), recordsBefore);
  disconnectAndCheck();
}

// The daemon may name its device anything (--tun): the one it names is the tunnel, and the
// overlay on it is no local network that a site or the diagnosis would find overlapping.
TEST_F(NetworkModelE2E, TheDeviceTheDaemonNamesIsNoLocalNetwork) {
  bed->daemonAOptions = {"--tun", "vtrun0"};
  bed->restartDaemonA();
  auto& m = *bed->model;
  ASSERT_TRUE(processEventsUntil([&] { return m.tunnelInterface() == "vtrun0"; })) << m.tunnelInterface().toStdString();
  m.connect();
  ASSERT_TRUE(processEventsUntil([&] { return m.status() == network::TunnelStatus::connected && !m.isBusy() && m.overlayAddress(); }));
  const auto hasOverlay = [](const std::vector<network::InterfaceSubnet>& subnets) {
    return std::any_of(subnets.begin(), subnets.end(), [](const auto& entry) { return entry.subnet.cidr == "10.66.0.0/16"; });
  };
  ASSERT_TRUE(hasOverlay(network::localIPv4Subnets("eth9"))) << "the overlay is on vtrun0";
  EXPECT_FALSE(hasOverlay(m.localSubnets()));
  disconnectAndCheck();
}

}  // namespace
}  // namespace veltrune::e2e
