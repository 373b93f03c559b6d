// Fail closed while a running tunnel's settings change: a real TunnelClient on the real host in a
// namespace that has a default route of its own, so that any moment in which an overlay or site
// address is not routed into the tunnel shows up as a route through the physical link.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Tunnel/LinuxTunnelHost.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelClient.h"
#include "tests/BusTestSupport.h"
#include "tests/TunnelClient/BuildHookClient.h"
#include "tests/TunnelHost/FakeResolved.h"
#include "tests/TunnelHost/IoThread.h"
#include "tests/TunnelHost/NetNamespace.h"
#include "tests/Support/Wait.h"

namespace veltrune::platform {
namespace {

using namespace std::chrono_literals;
using veltrune::testing::inNewNetNamespace;
using veltrune::testing::IoThread;
using veltrune::testing::run;

// How long a wait for what must happen may take before the test gives up.
constexpr auto kPatience = 30s;

// Sessions that never connect: the test is about the interface, not the relay.
class IdleSession final : public PeerSession {
 public:
  void run(ReadyHandler) override {}
  int writePacket(const Packet&) override { return 0; }
  void stop() override {}
};
class IdleSessions final : public SessionFactory {
 public:
  std::shared_ptr<PeerSession> makeSession(const SessionParameters&, PacketFlow&) override {
    {
      std::lock_guard lock(mutex_);
      ++made_;
    }
    changed_.notify_all();
    return std::make_shared<IdleSession>();
  }
  // Whether a session was made (the start's settings were applied) within `timeout`.
  bool waitForSession(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return made_ > 0; });
  }

 private:
  std::mutex mutex_;  // guards made_
  std::condition_variable changed_;
  int made_ = 0;
};

// "dev vttest0" or "dev phys0": the device `ip route get` resolves `address` to.
std::string routeDevice(const std::string& address) {
  const auto text = run("ip route get " + address + " 2>&1");
  for (const char* device : {"vttest0", "phys0"})
    if (text.find(std::string("dev ") + device) != std::string::npos) return device;
  return "none: " + text;
}

TunnelClientConfiguration configuration() {
  TunnelClientConfiguration c;
  c.uniqId = "lease";
  c.identity = "identity";
  c.clusterID = 7;
  c.gw = "10.66.0.1";
  c.internalIP = "10.66.0.7";
  c.internalMask = 16;
  c.serverIP = "192.0.2.1";
  c.serverPort = 7443;
  c.routes = {"10.20.0.0/24", "10.30.0.0/16"};
  c.teamDNS = TeamDNS{"10.66.0.53", {"corp.example"}, std::nullopt};
  c.cipher = "cipher";
  c.did = "device";
  return c;
}

// The host in this test's namespace: its own device, table, mark and rule priority.
LinuxTunnelHostOptions hostOptions() {
  LinuxTunnelHostOptions options;
  options.interfaceName = "vttest0";
  options.routeTable = 4243;
  options.fwmark = 0x78;
  options.rulePriority = 1235;
  return options;
}

// The physical side, in the current namespace: a default route that anything not in the tunnel
// would take.
void addPhysicalLink() {
  run("ip link set lo up");
  run("ip link add phys0 type veth peer name phys1 && ip link set phys1 up && ip link set phys0 up && ip addr add 192.0.2.2/24 dev phys0");
  run("ip route add default via 192.0.2.1 dev phys0");
}

// As root, with a private bus that stands for the system bus and a fake systemd-resolved on it.
class RenewalRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    VELTRUNE_REQUIRE_NETNS();
    bus = std::make_unique<veltrune::testing::PrivateBus>();
    if (bus->address().empty()) VELTRUNE_SKIP_WITHOUT_BUS("dbus-daemon is not available");
    resolved = std::make_unique<veltrune::testing::FakeResolved>(bus->address());
    ASSERT_TRUE(resolved->ready());
    systemBus = std::make_unique<veltrune::testing::SystemBusAddress>(bus->address());
  }

  std::unique_ptr<veltrune::testing::PrivateBus> bus;
  std::unique_ptr<veltrune::testing::FakeResolved> resolved;
  std::unique_ptr<veltrune::testing::SystemBusAddress> systemBus;
};

TEST_F(RenewalRouting, NoOverlayOrKeptSiteAddressLeavesTheTunnelBetweenTheStepsOfARenewal) {
  inNewNetNamespace([&] {
    addPhysicalLink();
    ASSERT_EQ(routeDevice("10.20.0.5"), "phys0");

    std::mutex mutex;
    bool watching = false;
    std::vector<std::string> leaks;
    std::vector<std::string> steps;
    LinuxTunnelHostOptions options = hostOptions();
    options.useResolved = true;
    // The overlay and the site that every settings of this run hold must stay in the tunnel.
    options.afterChange = [&](const std::string& step) {
      std::lock_guard lock(mutex);
      steps.push_back(step);
      if (!watching) return;
      for (const char* address : {"10.66.0.9", "10.20.0.5"})
        if (auto device = routeDevice(address); device != "vttest0") leaks.push_back(step + ": " + address + " via " + device);
    };
    TrafficCounter counter;
    RateLimiter limiter;
    IoThread io;
    LinuxTunnelHost host(options, io.context);
    ASSERT_EQ(host.open(), std::nullopt);

    auto client = std::make_shared<TunnelClient>(configuration(), std::make_shared<IdleSessions>(), counter, limiter);
    client->start(host, [](std::optional<TunnelError>) {});
    veltrune::testing::waitUntil([&] { return routeDevice("10.30.0.5") == "vttest0"; });
    ASSERT_EQ(routeDevice("10.30.0.5"), "vttest0");
    ASSERT_EQ(routeDevice("10.20.0.5"), "vttest0");

    {
      std::lock_guard lock(mutex);
      watching = true;
      steps.clear();
    }
    // The renewal withdraws the DNS takeover, widens one site, drops one and adds one.
    std::promise<TunnelClient::SiteSettingsOutcome> applied;
    client->applySiteSettings({"10.20.0.0/16", "10.40.0.0/16"}, std::nullopt, true,
                              [&](const auto& outcome) { applied.set_value(outcome); });
    auto future = applied.get_future();
    ASSERT_EQ(future.wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);
    const auto outcome = future.get();
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.clearError);
    {
      std::lock_guard lock(mutex);
      watching = false;
      EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
      // The DNS takeover really went, and the routes really changed under the probes.
      EXPECT_NE(std::find(steps.begin(), steps.end(), "revert DNS"), steps.end()) << ::testing::PrintToString(steps);
      EXPECT_NE(std::find(steps.begin(), steps.end(), "delete route 10.30.0.0/16"), steps.end());
      EXPECT_NE(std::find(steps.begin(), steps.end(), "add route 10.40.0.0/16"), steps.end());
    }
    EXPECT_EQ(routeDevice("10.20.1.5"), "vttest0");
    EXPECT_EQ(routeDevice("10.40.0.5"), "vttest0");
    EXPECT_EQ(routeDevice("10.30.0.5"), "phys0");
    const auto calls = resolved->calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("RevertLink"); }), 1);

    client->stop();
    host.close();
  });
}

// A renewal handled while start holds its copy of the site settings, before the host has any:
// the interface ends with the renewal's sites and DNS, not start's older copy, and once the overlay
// and the site both keep are in the tunnel they stay there through every later step.
TEST_F(RenewalRouting, ARenewalHandledDuringTheStartLeavesItsSitesAndDNSOnTheInterface) {
  inNewNetNamespace([&] {
    addPhysicalLink();

    std::mutex mutex;
    bool inside = false;
    std::vector<std::string> leaks;
    LinuxTunnelHostOptions options = hostOptions();
    options.afterChange = [&](const std::string& step) {
      std::lock_guard lock(mutex);
      const bool both = routeDevice("10.66.0.9") == "vttest0" && routeDevice("10.20.0.5") == "vttest0";
      if (inside && !both) leaks.push_back(step);
      inside = inside || both;
    };
    TrafficCounter counter;
    RateLimiter limiter;
    IoThread io;
    LinuxTunnelHost host(options, io.context);
    ASSERT_EQ(host.open(), std::nullopt);

    auto sessions = std::make_shared<IdleSessions>();
    auto client = std::make_shared<veltrune::testing::BuildHookClient>(configuration(), sessions, counter, limiter);
    // The renewal keeps 10.20.0.0/24, drops 10.30.0.0/16, adds 10.40.0.0/16 and moves the DNS.
    std::promise<TunnelClient::SiteSettingsOutcome> renewed;
    client->onNextBuild([&] {
      client->applySiteSettings({"10.20.0.0/24", "10.40.0.0/16"}, TeamDNS{"10.66.0.54", {"office.example"}, std::nullopt},
                                false, [&](const auto& outcome) { renewed.set_value(outcome); });
    });
    client->start(host, [](std::optional<TunnelError>) {});
    auto outcome = renewed.get_future();
    ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(outcome.get().error);
    ASSERT_TRUE(sessions->waitForSession(kPatience));  // the start's settings are in too

    EXPECT_EQ(routeDevice("10.40.0.5"), "vttest0");
    EXPECT_EQ(routeDevice("10.20.0.5"), "vttest0");
    EXPECT_EQ(routeDevice("10.30.0.5"), "phys0");
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(inside);
      EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
    }
    // The last DNS the link got is the renewal's.
    std::string lastServers;
    std::string lastDomains;
    for (const auto& call : resolved->calls()) {
      if (call.starts_with("SetLinkDNS ")) lastServers = call;
      if (call.starts_with("SetLinkDomains ")) lastDomains = call;
    }
    EXPECT_TRUE(lastServers.ends_with(" 2:10.66.0.54")) << lastServers;
    EXPECT_TRUE(lastDomains.ends_with(" ~office.example")) << lastDomains;

    client->stop();
    host.close();
  });
}

}  // namespace
}  // namespace veltrune::platform
