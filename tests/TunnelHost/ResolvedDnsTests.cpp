// ResolvedDns against a fake resolve1 service on a private bus that the test starts, and against
// no bus at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Tunnel/ResolvedDns.h"
#include "tests/BusTestSupport.h"
#include "tests/TunnelHost/FakeResolved.h"

namespace veltrune::platform {
namespace {

using veltrune::testing::FakeResolved;
using veltrune::testing::PrivateBus;
using veltrune::testing::SystemBusAddress;

// The fake resolved records the calls it accepts as text, so one comparison of the full list
// checks the arguments, the order and that nothing else was sent.
TEST(ResolvedDns, SetsServersAndRoutingOnlyDomainsAndRevertsTheLink) {
  PrivateBus bus;
  if (bus.address().empty()) VELTRUNE_SKIP_WITHOUT_BUS("dbus-daemon is not available");
  FakeResolved resolved(bus.address());
  ASSERT_TRUE(resolved.ready());
  // Must be in place before the first apply, and is declared after the bus whose address it holds,
  // so it is destroyed before that bus.
  SystemBusAddress system(bus.address());

  std::vector<std::string> warnings, notices;
  // Both callbacks append to vectors captured by reference, so the vectors are declared first and
  // outlive dns.
  ResolvedDns dns([&](const std::string& line) { warnings.push_back(line); },
                  [&](const std::string& line) { notices.push_back(line); });
  DNSSettings settings;
  settings.servers = {"10.66.0.1", "not-an-address"};
  // The empty domain is dropped too. The other two go out with a leading "~", which makes them
  // routing-only: they choose which lookups use this link and are not search suffixes.
  settings.matchDomains = {"corp.example", "", "lab.example"};
  EXPECT_TRUE(dns.apply(7, settings));
  dns.revert(7);
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"SetLinkDNS 7 2:10.66.0.1", "SetLinkDomains 7 ~corp.example ~lab.example",
                                                        "SetLinkDefaultRoute 7 false", "RevertLink 7"}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(notices.empty());
}

// No bus, or no resolved on it, is the machine's condition, not a failure: one notice, no warning.
TEST(ResolvedDns, WithoutABusNotesItOnceAndGivesUpQuietly) {
  // Nothing listens at this path, so connecting fails; the test needs no dbus-daemon and has no
  // skip.
  SystemBusAddress system("unix:path=/nonexistent/packetmoor-test-bus");
  std::vector<std::string> warnings, notices;
  ResolvedDns dns([&](const std::string& line) { warnings.push_back(line); },
                  [&](const std::string& line) { notices.push_back(line); });
  DNSSettings settings{{"10.66.0.1"}, {"corp.example"}, false};
  EXPECT_FALSE(dns.apply(7, settings));
  EXPECT_FALSE(dns.apply(7, settings));
  dns.revert(7);
  // Two applies and a revert ran into the same missing bus, yet only the first added a notice.
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_TRUE(warnings.empty());
}

TEST(ResolvedDns, ARefusedCallIsLoggedAndTheNextCallTriesAgain) {
  PrivateBus bus;
  if (bus.address().empty()) VELTRUNE_SKIP_WITHOUT_BUS("dbus-daemon is not available");
  FakeResolved resolved(bus.address());
  ASSERT_TRUE(resolved.ready());
  SystemBusAddress system(bus.address());

  std::vector<std::string> warnings, notices;
  ResolvedDns dns([&](const std::string& line) { warnings.push_back(line); },
                  [&](const std::string& line) { notices.push_back(line); });
  DNSSettings settings{{"10.66.0.1"}, {"corp.example"}, false};
  // Refuses only the next call, the first one apply makes.
  resolved.refuseNext(1);
  EXPECT_FALSE(dns.apply(7, settings));
  EXPECT_EQ(warnings.size(), 1u);
  // Not given up for good: the next apply and the revert reach resolved.
  EXPECT_TRUE(dns.apply(7, settings));
  // Now the first revert is refused and the second gets through.
  resolved.refuseNext(1);
  dns.revert(7);
  dns.revert(7);
  // Four entries, not more: refused calls are not recorded, and the failed apply stopped at its
  // first refusal, or a setter would appear twice.
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"SetLinkDNS 7 2:10.66.0.1", "SetLinkDomains 7 ~corp.example",
                                                        "SetLinkDefaultRoute 7 false", "RevertLink 7"}));
  // One warning for each refused call: one from apply, one from revert.
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(notices.empty());
}

// Here the connection succeeds but no service owns the resolved name. That counts as a missing
// service, with a notice, and not as a refused call, with a warning.
TEST(ResolvedDns, ABusWithoutResolvedMeansUnavailableForGood) {
  PrivateBus bus;
  if (bus.address().empty()) VELTRUNE_SKIP_WITHOUT_BUS("dbus-daemon is not available");
  SystemBusAddress system(bus.address());
  std::vector<std::string> warnings, notices;
  ResolvedDns dns([&](const std::string& line) { warnings.push_back(line); },
                  [&](const std::string& line) { notices.push_back(line); });
  DNSSettings settings{{"10.66.0.1"}, {"corp.example"}, false};
  EXPECT_FALSE(dns.apply(7, settings));
  EXPECT_FALSE(dns.apply(7, settings));
  dns.revert(7);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace veltrune::platform
