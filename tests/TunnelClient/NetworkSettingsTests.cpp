/*
 * Pins how configuration text and numbers become the tunnel's network settings. The CIDR parsers
 * and the IPv4 formatters are checked on their own, then makeNetworkSettings, whose routes and
 * masks come out in the same dotted form. The tests share no state, and the table-driven ones
 * attach the row's text or name to a failure, so it points at one input. A bad address or mask
 * yields no settings at all, while a bad route costs only itself.
 */
#include <gtest/gtest.h>

#include "TunnelCore/NetworkSettings.h"
#include "tests/TunnelClient/FakeSessions.h"

namespace veltrune {
namespace {

using platform::IPv4Route;

// Empty pieces do not count: a doubled slash still gives an address and a prefix, while "/24"
// gives a single piece and is refused. The address piece is not checked, so a host name passes
// here. The prefix has to be bare digits up to 32, with no sign or space.
TEST(SplitCIDR, AcceptsTwoPiecesWithAPrefixUpTo32) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"192.168.1.0/24", std::pair{std::string("192.168.1.0"), std::string("255.255.255.0")}},
      {"192.168.1.0//24", std::pair{std::string("192.168.1.0"), std::string("255.255.255.0")}},
      {"gateway.example/8", std::pair{std::string("gateway.example"), std::string("255.0.0.0")}},
      {"10.0.0.0/0", std::pair{std::string("10.0.0.0"), std::string("0.0.0.0")}},
      {"192.168.1.0", std::nullopt},
      {"192.168.1.0/24/8", std::nullopt},
      {"192.168.1.0/33", std::nullopt},
      {"192.168.1.0/x", std::nullopt},
      {"192.168.1.0/-1", std::nullopt},
      {"192.168.1.0/+8", std::nullopt},
      {"192.168.1.0/ 8", std::nullopt},
      {"/24", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCIDR(c.text), c.expected) << c.text;
}

TEST(SiteCIDR, NeedsADottedAddressAndMasksTheNetwork) {
  struct Case {
    const char* text;
    std::optional<SiteNetwork> expected;
  };
  const Case cases[] = {
      {"10.8.0.0/16", SiteNetwork{0x0A080000, 0xFFFF0000}},
      {"10.8.1.7/16", SiteNetwork{0x0A080000, 0xFFFF0000}},
      {"10.8.0.0//16", SiteNetwork{0x0A080000, 0xFFFF0000}},
      {"10.8.1.7/0", SiteNetwork{0, 0}},
      {"10.8.1.7/32", SiteNetwork{0x0A080107, 0xFFFFFFFF}},
      {" 10.8.0.0/16", std::nullopt},
      {"10.8.0.0/33", std::nullopt},
      {"10.8.0.0", std::nullopt},
      {"site.example/16", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSiteCIDR(c.text), c.expected) << c.text;
}

TEST(IPv4Text, MasksAndQuads) {
  // Prefix 0 is an edge of its own: shifting a 32-bit value by 32 is undefined in C++, so a mask
  // built by shifting cannot treat it like the other lengths.
  EXPECT_EQ(dottedMask(0), "0.0.0.0");
  EXPECT_EQ(dottedMask(1), "128.0.0.0");
  EXPECT_EQ(dottedMask(24), "255.255.255.0");
  EXPECT_EQ(dottedMask(32), "255.255.255.255");
  // The most significant byte is printed first, so 0x0A080000 reads as 10, 8, 0, 0.
  EXPECT_EQ(dottedQuad(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(dottedQuad(0x0A080000), "10.8.0.0");
}

TEST(DescribeTeamDNS, ListsNamesAndServerOrSaysNone) {
  EXPECT_EQ(describeTeamDNS(std::nullopt), "无");
  // A server with no names to resolve is described just like no team DNS. A suffix list that is
  // absent, as in the last check, reads like an empty one.
  EXPECT_EQ(describeTeamDNS(TeamDNS{"10.8.0.53", {}, std::vector<std::string>{}}), "无");
  EXPECT_EQ(describeTeamDNS(TeamDNS{"10.8.0.53", {"d1", "d2"}, std::vector<std::string>{"s1"}}),
            "d1, d2, s1 → 10.8.0.53");
  EXPECT_EQ(describeTeamDNS(TeamDNS{"10.8.0.53", {"d1"}, std::nullopt}), "d1 → 10.8.0.53");
}

// One row holds the five arguments of makeNetworkSettings and then the expected result. When
// addressMask is none the loop stops early, so includedRoutes and dns in such a row are not
// compared.
struct SettingsCase {
  const char* name;
  const char* internalIP;
  // Signed and wide, so that rows can pass masks outside 0 to 32, such as -1 and 33.
  std::int64_t mask;
  const char* gw;
  std::vector<std::string> routes;
  std::optional<TeamDNS> teamDNS;
  // Expected; none: no settings at all.
  std::optional<std::string> addressMask;
  std::vector<IPv4Route> includedRoutes;
  std::optional<platform::DNSSettings> dns;
};

TEST(MakeNetworkSettings, AddressRoutesOverlayLastAndDNS) {
  const SettingsCase cases[] = {
      {"routes in order, overlay last", "10.8.0.5", 16, "10.8.0.1", {"192.168.1.0/24", "10.20.0.0/16"}, std::nullopt,
       "255.255.0.0",
       {{"192.168.1.0", "255.255.255.0"}, {"10.20.0.0", "255.255.0.0"}, {"10.8.0.0", "255.255.0.0"}},
       std::nullopt},
      {"empty team DNS gives no DNS", "10.8.0.5", 16, "10.8.0.1", {}, TeamDNS{"10.8.0.53", {}, std::nullopt},
       "255.255.0.0", {{"10.8.0.0", "255.255.0.0"}}, std::nullopt},
      {"domains then suffixes", "10.8.0.5", 16, "10.8.0.1", {},
       TeamDNS{"10.8.0.53", {"d1"}, std::vector<std::string>{"s1", "s2"}}, "255.255.0.0",
       {{"10.8.0.0", "255.255.0.0"}}, platform::DNSSettings{{"10.8.0.53"}, {"d1", "s1", "s2"}, true}},
      {"mask 0", "10.8.0.5", 0, "10.8.0.1", {}, std::nullopt, "0.0.0.0", {{"10.8.0.0", "0.0.0.0"}}, std::nullopt},
      {"bad route skipped", "10.8.0.5", 24, "10.8.0.1", {"10.0.0.0/24/8", "172.16.0.0/12"}, std::nullopt,
       "255.255.255.0", {{"172.16.0.0", "255.240.0.0"}, {"10.8.0.0", "255.255.255.0"}}, std::nullopt},
      {"gateway not masked further", "10.8.7.5", 16, "10.8.7.9", {}, std::nullopt, "255.255.0.0",
       {{"10.8.7.8", "255.255.0.0"}}, std::nullopt},
      {"unusable gateway leaves the overlay route out", "10.8.0.5", 16, "0.0.0.0", {"192.168.1.0/24"}, std::nullopt,
       "255.255.0.0", {{"192.168.1.0", "255.255.255.0"}}, std::nullopt},
      {"gateway not an address", "10.8.0.5", 16, "gw", {}, std::nullopt, "255.255.0.0", {}, std::nullopt},
      {"mask 33", "10.8.0.5", 33, "10.8.0.1", {"192.168.1.0/24"}, std::nullopt, std::nullopt, {}, std::nullopt},
      {"mask negative", "10.8.0.5", -1, "10.8.0.1", {}, std::nullopt, std::nullopt, {}, std::nullopt},
      {"address with a slash", "10.8.0.5/8", 16, "10.8.0.1", {}, std::nullopt, std::nullopt, {}, std::nullopt},
      {"empty address", "", 16, "10.8.0.1", {}, std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = makeNetworkSettings(c.internalIP, c.mask, c.gw, c.routes, c.teamDNS);
    if (!c.addressMask) {
      EXPECT_FALSE(settings);
      continue;
    }
    // Fatal on purpose: the checks below dereference the optional.
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->tunnelRemoteAddress, "127.0.0.1");
    EXPECT_EQ(settings->addresses, std::vector<std::string>{c.internalIP});
    EXPECT_EQ(settings->subnetMasks, std::vector<std::string>{*c.addressMask});
    EXPECT_EQ(settings->includedRoutes, c.includedRoutes);
    EXPECT_EQ(settings->dns, c.dns);
    EXPECT_FALSE(settings->mtu);
  }
}

TEST(MakeNetworkSettings, LogsTheRejectedAddressAndRoutes) {
  testing::LogWatch log;
  EXPECT_FALSE(makeNetworkSettings("10.8.0.5", 33, "10.8.0.1", {}, std::nullopt));
  EXPECT_TRUE(makeNetworkSettings("10.8.0.5", 16, "10.8.0.1", {"10.0.0.0/24/8"}, std::nullopt));
  EXPECT_EQ(log.count("Invalid virtual address format: 10.8.0.5/33"), 1u);
  EXPECT_EQ(log.count("Invalid route format: 10.0.0.0/24/8"), 1u);
}

}  // namespace
}  // namespace veltrune
