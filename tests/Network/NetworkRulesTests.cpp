/*
 * Pins the exact results of the network rules: IPv4 and subnet arithmetic, status and number
 * texts, node choice, the tunnel's configuration and counters, member cards and diagnosis texts.
 * Most tests feed literal values, or small structures built in memory, to a function and compare
 * what comes back. The clock and the text formatters are passed in for the member cards, so their
 * results do not depend on the machine or the time of day. Later tests reuse IPv4Subnet::fromCidr
 * to build their input, so a failure in the parsing tests can also show up further down. The
 * Chinese texts are compared in full, punctuation and line breaks included.
 */
#include <gtest/gtest.h>

#include "App/Network/DiagnosisRules.h"
#include "App/Network/NetworkRules.h"
#include "App/Network/Subnet.h"

namespace veltrune::network {
namespace {

TEST(Subnet, ParsesAndFormatsDottedQuads) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> address;
  } cases[] = {
      {"10.0.0.1", 0x0A000001},  {"0.0.0.0", 0},          {"255.255.255.255", 0xffffffff},
      {"1..2.3.4", 0x01020304},  {"1.2.3.4.", 0x01020304}, {"+1.2.3.4", 0x01020304},
      {"256.0.0.1", std::nullopt}, {"1.2.3", std::nullopt}, {"1.2.3.4.5", std::nullopt},
      {" 1.2.3.4", std::nullopt}, {"1.-2.3.4", std::nullopt}, {"a.b.c.d", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseIPv4(c.text), c.address) << c.text;
  EXPECT_EQ(formatIPv4(0x0A000001), "10.0.0.1");
  EXPECT_EQ(formatIPv4(0), "0.0.0.0");
}

TEST(Subnet, ParsesCidrText) {
  // Spaces and tabs around the text are trimmed. The network has its host bits cleared (0x0A000005
  // & 0xffffff00 = 0x0A000000), while cidr keeps the .5 as it was typed.
  auto subnet = IPv4Subnet::fromCidr(" \t10.0.0.5/24 ");
  ASSERT_TRUE(subnet);
  EXPECT_EQ(subnet->network, 0x0A000000u);
  EXPECT_EQ(subnet->prefix, 24);
  EXPECT_EQ(subnet->cidr, "10.0.0.5/24");
  EXPECT_NE(*subnet, *IPv4Subnet::fromCidr("10.0.0.0/24"));  // the text takes part

  // Trimming covers neither a newline nor a space inside the text, so the last two entries fail
  // although their numbers are in range.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0", "10.0.0/24", "256.0.0.0/8", "10.0.0.0/24/1",
                          "10.0.0.0/ 8", "\n10.0.0.0/8"})
    EXPECT_FALSE(IPv4Subnet::fromCidr(bad)) << bad;

  // An empty field around the slash is dropped just as between dots, leaving two usable parts; the
  // stored text still has both slashes.
  auto doubled = IPv4Subnet::fromCidr("10.1.0.0//16");
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->prefix, 16);
  EXPECT_EQ(doubled->cidr, "10.1.0.0//16");
  EXPECT_EQ(IPv4Subnet::fromCidr("10.1.2.3/0")->network, 0u);
  EXPECT_EQ(IPv4Subnet::fromCidr("10.1.2.3/32")->network, 0x0A010203u);
  // Both ends of the range matter: shifting a 32-bit value by 32 is undefined in C++, so prefix 0
  // must reach its zero mask another way.
  EXPECT_EQ(prefixMask(0), 0u);
  EXPECT_EQ(prefixMask(32), 0xffffffffu);
  EXPECT_EQ(prefixMask(1), 0x80000000u);
}

TEST(Subnet, OverlapUsesTheShorterPrefix) {
  // Dereferences the optional unchecked, so pass only text that fromCidr accepts.
  auto s = [](const char* text) { return *IPv4Subnet::fromCidr(text); };
  EXPECT_TRUE(overlaps(s("10.0.0.0/8"), s("10.1.0.0/16")));
  EXPECT_TRUE(overlaps(s("0.0.0.0/0"), s("192.168.1.0/24")));
  EXPECT_TRUE(overlaps(s("192.168.1.0/24"), s("0.0.0.0/0")));
  EXPECT_FALSE(overlaps(s("192.168.1.0/24"), s("192.168.2.0/24")));
  EXPECT_TRUE(overlaps(s("192.168.1.7/32"), s("192.168.1.0/24")));
}

TEST(Subnet, HostCandidates) {
  struct Case {
    const char* text;
    std::size_t count;
    const char* first;
    const char* last;
  } cases[] = {
      {"10.1.2.0/24", 24, "10.1.2.1", "10.1.2.24"},
      {"192.168.5.0/29", 6, "192.168.5.1", "192.168.5.6"},
      {"10.0.0.7/24,10.9.0.0/16", 24, "10.0.0.1", "10.0.0.24"},
      {",,10.0.0.0/30", 2, "10.0.0.1", "10.0.0.2"},
      {"10.0.0.0/1", 24, "0.0.0.1", "0.0.0.24"},
  };
  for (const auto& c : cases) {
    auto hosts = hostCandidates(c.text);
    // Must stop the test on a mismatch, because front() and back() on an empty vector are
    // undefined.
    ASSERT_EQ(hosts.size(), c.count) << c.text;
    EXPECT_EQ(hosts.front(), c.first);
    EXPECT_EQ(hosts.back(), c.last);
  }
  // Prefix 0 would need a 32-bit shift; 31 and 32 have no hosts; bad text scans nothing.
  for (const char* none : {"10.0.0.0/0", "10.0.0.0/31", "10.0.0.0/32", "", ",", "bad/24"})
    EXPECT_TRUE(hostCandidates(none).empty()) << none;
}

TEST(Subnet, InterfaceRowsAreFilteredAndDeduplicated) {
  // Each row holds name, up flag, loopback flag, address and netmask, the last two optional. Only
  // eth0 and eth4 get through; eth3 drops out for having no address.
  std::vector<InterfaceRow> rows = {
      {"lo", true, true, 0x7f000001, 0xff000000},
      {"eth0", true, false, 0xC0A80105, 0xffffff00},
      {"wlan0", true, false, 0xC0A80109, 0xffffff00},  // same LAN: first name wins
      {"eth1", false, false, 0x0A000001, 0xff000000},  // down
      {"eth2", true, false, 0xA9FE0101, 0xffff0000},   // link-local
      {"vtun0", true, false, 0x0A640002, 0xffffff00},  // our tunnel
      {"eth3", true, false, std::nullopt, std::nullopt},
      {"eth4", true, false, 0xAC100001, 0xfff00000},
  };
  auto subnets = subnetsOfRows(rows, "");
  ASSERT_EQ(subnets.size(), 2u);
  EXPECT_EQ(subnets[0].interface, "eth0");
  EXPECT_EQ(subnets[0].subnet.cidr, "192.168.1.0/24");
  EXPECT_EQ(subnets[1].subnet.cidr, "172.16.0.0/12");
  // Runs without supplied rows, so the expectation is limited to something that does not depend on
  // which networks the host has.
  for (const auto& entry : localIPv4Subnets()) EXPECT_NE(entry.interface, "lo");
}

// The daemon takes any device name (--tun): the one it names is the tunnel, whatever its prefix,
// and the overlay's subnet on it is no local network. Until a daemon names one, the default
// device's "vtun" family stands for it.
TEST(Subnet, TheTunnelIsTheDeviceTheDaemonNames) {
  struct Row {
    const char* tunnel;  // as the daemon named it ("" before it did)
    std::vector<std::string> kept;
  } cases[] = {
      {"vtrun0", {"eth0", "vtun0"}},
      {"vtun0", {"eth0", "vtrun0"}},
      {"", {"eth0", "vtrun0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tunnel);
    // The three networks differ, so a missing row can only be due to the tunnel choice, not to
    // deduplication. The name "vtrun0" does not begin with "vtun", which is why it stays when no
    // tunnel is named.
    const std::vector<InterfaceRow> rows = {
        {"eth0", true, false, 0xC0A80105, 0xffffff00},
        {"vtrun0", true, false, 0x0A420002, 0xffff0000},  // 10.66.0.2/16
        {"vtun0", true, false, 0x0A640002, 0xffffff00},   // 10.100.0.2/24
    };
    std::vector<std::string> kept;
    for (const auto& entry : subnetsOfRows(rows, c.tunnel)) kept.push_back(entry.interface);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(NetworkRules, StatusLabelsAndTexts) {
  using S = TunnelStatus;
  // The position in this array is the numeric value of the status, so reordering the enum changes
  // which label is expected. Values outside the range, such as -1, share the last label.
  const char* labels[] = {"未配置", "已断开", "连接中", "已连接", "重连中", "断开中", "未知"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(statusLabel(static_cast<S>(i)), labels[i]);
  EXPECT_EQ(statusLabel(static_cast<S>(-1)), "未知");

  // With the first flag set, the second picks between disconnecting and connecting, and the
  // reported status is overridden. The third flag turns a disconnected status into connecting but
  // does not hide a connected one. Reasserting reads as connecting here, although statusLabel has
  // a separate word for reconnecting.
  struct Case {
    StatusTextInput in;
    const char* text;
  } cases[] = {
      {{true, true, false, S::connected}, "断开中"},
      {{true, false, false, S::disconnected}, "连接中"},
      {{false, false, true, S::disconnected}, "连接中"},
      {{false, false, true, S::connected}, "已连接"},
      {{false, false, true, S::reasserting}, "连接中"},
      {{false, false, false, S::connecting}, "连接中"},
      {{false, false, false, S::reasserting}, "连接中"},
      {{false, false, false, S::connected}, "已连接"},
      {{false, false, false, S::disconnecting}, "断开中"},
      {{false, false, false, S::invalid}, "未连接"},
      {{false, false, false, S::disconnected}, "未连接"},
      {{false, false, false, static_cast<S>(9)}, "未连接"},
  };
  for (const auto& c : cases) EXPECT_EQ(statusText(c.in), c.text) << static_cast<int>(c.in.status);
  // A toggle needs a settled status and both flags false; either flag alone blocks it.
  EXPECT_TRUE(canToggleConnection(false, false, S::connected));
  EXPECT_TRUE(canToggleConnection(false, false, S::disconnected));
  for (S status : {S::connecting, S::reasserting, S::disconnecting}) {
    EXPECT_FALSE(canToggleConnection(false, false, status));
  }
  EXPECT_FALSE(canToggleConnection(true, false, S::disconnected));
  EXPECT_FALSE(canToggleConnection(false, true, S::disconnected));
}

TEST(NetworkRules, BytesDurationAndNodeTypes) {
  // Units step by 1024 and GB is the largest. The unit is chosen before rounding, so 1048575
  // bytes, 1023.999 KB, prints as "1024.0 KB" and not "1.0 MB".
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},       {1024, "1.0 KB"},
               {1536, "1.5 KB"},    {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741824, "1.0 GB"},
               {UINT64_MAX, "17179869184.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text);
  EXPECT_EQ(formatOnlineDuration(0), "00:00:00");
  EXPECT_EQ(formatOnlineDuration(3661), "01:01:01");
  // Hours are not folded into days and may take more than two digits.
  EXPECT_EQ(formatOnlineDuration(100 * 3600), "100:00:00");
  EXPECT_EQ(nodeTypeLabel(0), "免费");
  EXPECT_EQ(nodeTypeLabel(1), "自建");
  EXPECT_EQ(nodeTypeLabel(2), "付费");
  EXPECT_EQ(nodeTypeLabel(7), "--");
  EXPECT_EQ(nodeTypeLabel(std::nullopt), "--");
}

TEST(NetworkRules, RoutesAreFlattenedWithoutTrimming) {
  EXPECT_EQ(flattenRoutes({"10.0.0.0/8,192.168.1.0/24", "", "172.16.0.0/12", " 10.2.0.0/16,,"}),
            (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24", "172.16.0.0/12", " 10.2.0.0/16"}));
}

TEST(NetworkRules, BestNodeTiesGoToTheLowerId) {
  auto node = [](std::int64_t id) {
    Node n;
    n.id = id;
    n.name = "n" + std::to_string(id);
    return n;
  };
  EXPECT_FALSE(bestNode({}));
  // Latency decides first; among equal latencies the id does, whatever the input order. Of the two
  // nodes at 12, id 2 beats id 5 although it comes second.
  EXPECT_EQ(bestNode({{node(5), 12}, {node(2), 12}, {node(9), 30}})->node.id, 2);
  EXPECT_EQ(bestNode({{node(2), 12}, {node(5), 12}})->node.id, 2);
  EXPECT_EQ(bestNode({{node(2), 12}, {node(5), 3}})->node.id, 5);
  // Ids compare as signed numbers; an unsigned comparison would make -1 the largest and pick 1.
  EXPECT_EQ(bestNode({{node(-1), 7}, {node(1), 7}})->node.id, -1);
}

TEST(NetworkRules, StatsReplies) {
  // A missing counter reads as zero and does not reject the reply.
  auto counts = parseStatsReply(R"({"upload": 1024})");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->upload, 1024u);
  EXPECT_EQ(counts->download, 0u);
  // The largest 64-bit value must come through exactly, which a detour through double would not
  // allow.
  counts = parseStatsReply(R"({"upload": 18446744073709551615, "download": 3, "other": 1})");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->upload, UINT64_MAX);
  // One unsuitable value rejects the whole reply, even under a key that is not a counter: "x":
  // null fails, while "other": 1 above is accepted.
  for (const char* bad : {"", "[]", "{", R"({"upload": -1})", R"({"upload": 1.5})", R"({"upload": "1"})",
                          R"({"upload": 1, "x": null})"})
    EXPECT_FALSE(parseStatsReply(bad)) << bad;
}

TEST(NetworkRules, TunnelRecordsMapToStoreEntries) {
  EXPECT_EQ(storeLevelOfRecord(2), StoreLevel::error);
  EXPECT_EQ(storeLevelOfRecord(1), StoreLevel::info);
  EXPECT_EQ(storeLevelOfRecord(0), StoreLevel::debug);
  EXPECT_EQ(storeLevelOfRecord(3), StoreLevel::debug);
  EXPECT_EQ(storeMessageOfRecord({1, 0, 1, "ready"}), "隧道：ready");
}

TEST(NetworkRules, ProviderConfigurationHasTheFourteenKeys) {
  SessionValues values;
  values.serverIP = "127.0.0.2";
  values.serverPort = 7000;
  values.routes = {"10.0.0.0/8"};
  Node gateway;
  gateway.ip = "127.0.0.3";
  values.direct["10.8.0.0/16"] = gateway;
  auto configuration = providerConfiguration(values);
  std::vector<std::string> keys;
  for (const auto& item : configuration.items()) keys.push_back(item.key());
  // Sorting makes the check independent of the order in which the object yields its keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"cipher", "clusterID", "did", "direct", "gw", "identity", "internalIP",
                                            "internalMask", "nodeName", "routes", "serverIP", "serverPort", "teamDNS",
                                            "uniqId"}));
  // Routes and direct sites travel as JSON text inside a string, so a reader has to decode them a
  // second time. A value left unset, like teamDNS, keeps its key with an empty string, so the key
  // set stays complete.
  EXPECT_EQ(configuration["routes"], R"(["10.0.0.0/8"])");
  EXPECT_EQ(configuration["teamDNS"], "");
  EXPECT_TRUE(configuration["serverPort"].is_number_integer());
  auto direct = codec::decodeText<DirectSites>(configuration["direct"].get<std::string>());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct.value().at("10.8.0.0/16").ip, "127.0.0.3");
}

PeersData samplePeers(double now) {
  PeersData peers;
  // A negative age stands for a device that was never active and stores 0. The address follows
  // from the number of devices so far, starting at 10.100.0.2.
  auto device = [&](std::string did, std::int64_t ago) {
    Device d;
    d.did = did;
    d.name = "host-" + did;
    d.ip = "10.100.0." + std::to_string(peers.devices.size() + 2);
    d.platform = "linux";
    d.lastActive = ago < 0 ? 0 : static_cast<std::int64_t>(now) - ago;
    peers.devices.push_back(d);
  };
  auto site = [&](std::int64_t id, std::int64_t ago) {
    Site s;
    s.id = id;
    s.name = "site" + std::to_string(id);
    s.cidrs = "10.8.0.0/16";
    s.internal_ip = "10.100.1." + std::to_string(id);
    s.last_active = static_cast<std::int64_t>(now) - ago;
    peers.edges.push_back(s);
  };
  // Devices and sites are added in mixed order, online and offline, so the expected card order
  // cannot come from the input order alone.
  device("OFF1", 500);
  site(1, 500);
  device("ME", 900);  // this machine, offline, still first
  device("ON1", 179);
  site(2, 10);
  device("ON2", 180);
  device("ON3", 0);
  device("ZERO", -1);
  return peers;
}

TEST(MemberCards, OrderOnlineBoundaryAndTexts) {
  const double now = 1'800'000'000;
  MemberCardContext context{now, "ME", [](const std::string& p) { return p == "linux" ? std::string("Linux") : p; },
                            [](std::int64_t s) { return "t" + std::to_string(s); }};
  auto cards = makeMemberCards(samplePeers(now), context);
  std::vector<std::string> ids;
  for (const auto& card : cards) ids.push_back(card.id);
  // This machine comes first even when offline, then online devices, online sites, offline devices
  // and offline sites. Within a group the input order holds, so OFF1 precedes ON2. Online means
  // less than 180 seconds ago; at exactly 180, ON2 counts as offline.
  EXPECT_EQ(ids, (std::vector<std::string>{"device-ME", "device-ON1", "device-ON3", "site-2", "device-OFF1",
                                           "device-ON2", "device-ZERO", "site-1"}));
  EXPECT_TRUE(cards[0].isCurrentDevice);
  EXPECT_FALSE(cards[0].isOnline);
  EXPECT_EQ(cards[1].statusText, "在线");  // 179 s ago
  EXPECT_EQ(cards[5].statusText, "离线");  // 180 s ago
  // A stored time of 0 bypasses the formatter, which would have returned "t0".
  EXPECT_EQ(cards[6].lastActiveText, "-");
  EXPECT_FALSE(cards[6].isOnline);
  EXPECT_EQ(cards[1].kindLabel, "Linux");
  EXPECT_EQ(cards[1].networkLabel, "内网 IP");
  EXPECT_EQ(cards[1].detailLabel, "操作系统");
  // For a site the subnets take the network slot, and its virtual IP moves to the detail slot,
  // where a device shows its operating system.
  const auto& site = cards[3];
  EXPECT_EQ(site.kindLabel, "站点");
  EXPECT_EQ(site.networkLabel, "网段");
  EXPECT_EQ(site.detailLabel, "虚拟IP");
  EXPECT_EQ(site.detailValue, "10.100.1.2");
  EXPECT_EQ(site.siteCidrs, "10.8.0.0/16");
  EXPECT_EQ(site.lastActiveText, "t" + std::to_string(static_cast<std::int64_t>(now) - 10));
  EXPECT_FALSE(cards[1].siteCidrs);
}

TEST(MemberCards, DetailAndProbeTexts) {
  MemberCard card;
  EXPECT_EQ(card.detailText(), "-");
  card.detailValue = " \t ";
  EXPECT_EQ(card.detailText(), "-");
  card.detailValue = "\t10.1.1.1 ";
  EXPECT_EQ(card.detailText(), "10.1.1.1");
  EXPECT_EQ(card.probeText(), "未检测");
  card.probeStatus = MemberCard::ProbeStatus::checking;
  EXPECT_EQ(card.probeText(), "检测中");
  card.probeStatus = MemberCard::ProbeStatus::connected;
  card.probeLatencyMs = 12;
  EXPECT_EQ(card.probeText(), "隧道连通 12ms");
  // The latency of 12 is still stored, but the failed text ignores it.
  card.probeStatus = MemberCard::ProbeStatus::failed;
  EXPECT_EQ(card.probeText(), "隧道不通");
}

TEST(DiagnosisRules, Summaries) {
  // The arguments are the total, the reachable lines, the unreachable lines, the noun used in the
  // sentences and the headline parts. With nothing unreachable the short "all" wording is used.
  auto all = summarize(3, {"百度：5 ms", "腾讯：6 ms", "Quorlane：7 ms"}, {}, "站点", {});
  EXPECT_EQ(all.status, DiagnosisStatus::passed);
  EXPECT_EQ(all.detail, "全部 3 个站点可达。\n百度：5 ms\n腾讯：6 ms\nQuorlane：7 ms");

  // Headline parts are joined with " · " on the first line. One unreachable entry is enough to
  // make the status failed, and 1/2 is the reachable lines over the total.
  auto half = summarize(2, {"a：3 ms"}, {"b：不可达"}, "节点", {"公网 IP：1.2.3.4", "最大延迟 3 ms"});
  EXPECT_EQ(half.status, DiagnosisStatus::failed);
  EXPECT_EQ(half.detail, "公网 IP：1.2.3.4 · 最大延迟 3 ms\n1/2 个节点可达：\na：3 ms\n1 个节点不可达：\nb：不可达");

  auto none = summarize(2, {}, {"a：不可达", "b：不可达"}, "节点", {});
  EXPECT_EQ(none.detail, "2 个节点不可达：\na：不可达\nb：不可达");
}

TEST(DiagnosisRules, SiteSubnetsAndConflicts) {
  PeersData peers;
  Site a;
  a.name = "A";
  // The unreadable and the empty entry are skipped without losing the rest, so A gives two subnets
  // and B one.
  a.cidrs = "192.168.1.0/24,bad,,10.50.0.0/16";
  Site b;
  b.name = "B";
  b.cidrs = "0.0.0.0/0";
  peers.edges = {a, b};
  auto sites = siteSubnets(peers);
  ASSERT_EQ(sites.size(), 3u);
  auto locals = std::vector<IPv4Subnet>{*IPv4Subnet::fromCidr("192.168.1.0/24")};
  auto conflicts = findConflicts(locals, sites);
  ASSERT_EQ(conflicts.size(), 2u);  // A's LAN subnet and B's prefix 0
  EXPECT_EQ(conflictDetail({}), "未检测到网段冲突。");
  EXPECT_EQ(conflictDetail(conflicts),
            "站点名称：A\n站点网段：192.168.1.0/24\n本地网段：192.168.1.0/24\n\n"
            "站点名称：B\n站点网段：0.0.0.0/0\n本地网段：192.168.1.0/24\n\n"
            "检测到网段冲突，可能导致网络连接异常，请选择以下方式处理：\n"
            "· 登录控制台，修改站点 192.168.1.0/24 的网段配置\n"
            "· 修改本机所在路由器的局域网网段，避开 192.168.1.0/24\n"
            "· 在控制台为站点分配虚拟 IP，通过虚拟 IP 访问站点（注意：此方式无法访问站点内的非站点设备）");
}

TEST(DiagnosisRules, PublicAddressAndReport) {
  // Empty parts are left out together with their separator. Without a textual ip the result is
  // empty even if city and org are present, and input that is not a JSON object gives an empty
  // text as well.
  EXPECT_EQ(publicAddressText(R"({"ip":"1.2.3.4","city":"","org":"AS1"})"), "1.2.3.4 · AS1");
  EXPECT_EQ(publicAddressText(R"({"ip":"1.2.3.4","city":"X","org":"Y"})"), "1.2.3.4 · X · Y");
  EXPECT_EQ(publicAddressText(R"({"city":"X","org":"Y"})"), "");
  EXPECT_EQ(publicAddressText(R"({"ip":5})"), "");
  EXPECT_EQ(publicAddressText("[1]"), "");
  EXPECT_EQ(publicAddressText("<html>"), "");
  // Sections are separated by a blank line, and one with no detail still keeps its heading and
  // line break.
  EXPECT_EQ(diagnosisReport({{"互联网检测", "ok"}, {"节点连通性检测", ""}}), "【互联网检测】\nok\n\n【节点连通性检测】\n");
}

}  // namespace
}  // namespace veltrune::network
