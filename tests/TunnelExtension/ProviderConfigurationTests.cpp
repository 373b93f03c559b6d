#include <gtest/gtest.h>

#include "TunnelExtension/ProviderConfiguration.h"
#include "tests/TunnelClient/FakeSessions.h"

namespace veltrune {
namespace {

using nlohmann::json;

json validConfiguration() {
  return json{{"serverIP", "127.0.0.1"},
              {"serverPort", 4433},
              {"identity", "token-secret"},
              {"uniqId", "lease-1"},
              {"clusterID", 7},
              {"gw", "10.8.0.1"},
              {"internalIP", "10.8.0.5"},
              {"internalMask", 16},
              {"routes", R"(["192.168.1.0/24","10.20.0.0/16"])"},
              {"teamDNS", R"({"server":"10.8.0.53","domains":["corp"],"suffixes":["lan"]})"},
              {"cipher", "relay-key"},
              {"direct", "{}"},
              {"did", "device-1"},
              {"nodeName", "东京"}};
}

const char* const kMissing = "Missing required configuration in providerConfiguration";

TEST(ProviderConfiguration, ReadsEveryKey) {
  testing::LogWatch log;
  auto read = readProviderConfiguration(validConfiguration());
  ASSERT_TRUE(std::holds_alternative<TunnelClientConfiguration>(read));
  const auto& c = std::get<TunnelClientConfiguration>(read);
  EXPECT_EQ(c.serverIP, "127.0.0.1");
  EXPECT_EQ(c.serverPort, 4433);
  EXPECT_EQ(c.identity, "token-secret");
  EXPECT_EQ(c.uniqId, "lease-1");
  EXPECT_EQ(c.clusterID, 7);
  EXPECT_EQ(c.gw, "10.8.0.1");
  EXPECT_EQ(c.internalIP, "10.8.0.5");
  EXPECT_EQ(c.internalMask, 16);
  EXPECT_EQ(c.routes, (std::vector<std::string>{"192.168.1.0/24", "10.20.0.0/16"}));
  EXPECT_EQ(c.teamDNS, (TeamDNS{"10.8.0.53", {"corp"}, std::vector<std::string>{"lan"}}));
  EXPECT_EQ(c.cipher, "relay-key");
  EXPECT_EQ(c.direct, "{}");
  EXPECT_EQ(c.did, "device-1");
  EXPECT_EQ(c.nodeName, "东京");
  EXPECT_TRUE(log.messages().empty());
}

TEST(ProviderConfiguration, RejectsInCheckOrderWithTheExactTexts) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string error;
    std::string logLine;
  };
  const Case cases[] = {
      {"empty", [](json& c) { c = json::object(); }, kMissing, std::string(kMissing) + ": []"},
      {"gw as a number is missing, not a type error",
       [](json& c) { c["gw"] = 1; c["internalMask"] = "24"; }, kMissing, ""},
      {"did absent", [](json& c) { c.erase("did"); }, kMissing, ""},
      {"direct null", [](json& c) { c["direct"] = nullptr; }, kMissing, ""},
      {"internalMask absent", [](json& c) { c.erase("internalMask"); }, kMissing, ""},
      {"missing beats types", [](json& c) { c.erase("cipher"); c["serverPort"] = "x"; }, kMissing, ""},
      {"internalMask as text", [](json& c) { c["internalMask"] = "24"; }, "Invalid internalMask type",
       "Invalid internalMask type: string"},
      {"internalMask wins over clusterID", [](json& c) { c["internalMask"] = true; c["clusterID"] = "7"; },
       "Invalid internalMask type", "Invalid internalMask type: boolean"},
      {"serverPort as a list", [](json& c) { c["serverPort"] = json::array(); }, "Invalid serverPort type",
       "Invalid serverPort type: array"},
      {"serverPort before clusterID", [](json& c) { c["serverPort"] = nullptr; c["clusterID"] = "7"; },
       "Invalid serverPort type", "Invalid serverPort type: null"},
      {"clusterID as an object", [](json& c) { c["clusterID"] = json::object(); }, "Invalid clusterID type",
       "Invalid clusterID type: object"},
      {"clusterID above the integers", [](json& c) { c["clusterID"] = 1e300; }, "Invalid clusterID type",
       "Invalid clusterID type: number out of range"},
      {"internalMask at 2^63", [](json& c) { c["internalMask"] = 9223372036854775808.0; },
       "Invalid internalMask type", "Invalid internalMask type: number out of range"},
      {"serverPort unsigned above int64",
       [](json& c) { c["serverPort"] = std::uint64_t{18446744073709551615u}; }, "Invalid serverPort type",
       "Invalid serverPort type: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = validConfiguration();
    c.change(configuration);
    testing::LogWatch log;
    auto read = readProviderConfiguration(configuration);
    ASSERT_TRUE(std::holds_alternative<ConfigurationError>(read));
    EXPECT_EQ(std::get<ConfigurationError>(read).localizedDescription, c.error);
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    if (!c.logLine.empty()) {
      EXPECT_EQ(messages[0], c.logLine);
    }
    EXPECT_TRUE(messages[0].starts_with(c.error));
  }
}

TEST(ProviderConfiguration, MissingLineListsTheReceivedKeysWithoutValues) {
  testing::LogWatch log;
  readProviderConfiguration(json{{"identity", "token-secret"}, {"gw", "10.8.0.1"}});
  EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(kMissing) + ": [\"gw\", \"identity\"]"});
}

TEST(ProviderConfiguration, NumbersAreTruncatedOnlyWithinRange) {
  struct Case {
    json value;
    std::int64_t expected;
  };
  const Case cases[] = {{443.0, 443}, {443.9, 443}, {-2.5, -2}, {json(std::int64_t{-9223372036854775807 - 1}), INT64_MIN},
                        {-9223372036854775808.0, INT64_MIN}, {json(std::uint64_t{9223372036854775807u}), INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto configuration = validConfiguration();
    configuration["serverPort"] = c.value;
    auto read = readProviderConfiguration(configuration);
    ASSERT_TRUE(std::holds_alternative<TunnelClientConfiguration>(read));
    EXPECT_EQ(std::get<TunnelClientConfiguration>(read).serverPort, c.expected);
  }
}

TEST(ProviderConfiguration, OptionalTextsFallBackQuietlyOrWithTheirLine) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::vector<std::string> routes;
    bool hasTeamDNS;
    std::string nodeName;
    std::vector<std::string> logLines;
  };
  const std::vector<std::string> defaultRoutes{"192.168.1.0/24", "10.20.0.0/16"};
  const Case cases[] = {
      {"routes empty text", [](json& c) { c["routes"] = ""; }, {}, true, "东京",
       {"Failed to decode routes from JSON string"}},
      {"routes not strings", [](json& c) { c["routes"] = "[1]"; }, {}, true, "东京",
       {"Failed to decode routes from JSON string"}},
      {"teamDNS empty", [](json& c) { c["teamDNS"] = ""; }, defaultRoutes, false, "东京", {}},
      {"teamDNS absent", [](json& c) { c.erase("teamDNS"); }, defaultRoutes, false, "东京", {}},
      {"teamDNS not text", [](json& c) { c["teamDNS"] = 5; }, defaultRoutes, false, "东京", {}},
      {"teamDNS without domains", [](json& c) { c["teamDNS"] = R"({"server":"10.8.0.53"})"; }, defaultRoutes, false,
       "东京", {"内网域名配置解析失败，本次不接管任何域名"}},
      {"nodeName absent", [](json& c) { c.erase("nodeName"); }, defaultRoutes, true, "", {}},
      {"nodeName a number", [](json& c) { c["nodeName"] = 3; }, defaultRoutes, true, "", {}},
      {"unknown keys", [](json& c) { c["extra"] = json::array(); }, defaultRoutes, true, "东京", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = validConfiguration();
    c.change(configuration);
    testing::LogWatch log;
    auto read = readProviderConfiguration(configuration);
    ASSERT_TRUE(std::holds_alternative<TunnelClientConfiguration>(read));
    const auto& result = std::get<TunnelClientConfiguration>(read);
    EXPECT_EQ(result.routes, c.routes);
    EXPECT_EQ(result.teamDNS.has_value(), c.hasTeamDNS);
    EXPECT_EQ(result.nodeName, c.nodeName);
    EXPECT_EQ(log.messages(), c.logLines);
  }
}

TEST(ProviderConfiguration, SummaryLineOnlyAtDebug) {
  auto read = readProviderConfiguration(validConfiguration());
  const auto& configuration = std::get<TunnelClientConfiguration>(read);
  auto level = TunnelLog::minimumLevel();
  {
    TunnelLog::setMinimumLevel(LogLevel::info);
    testing::LogWatch log;
    logConfiguration(configuration);
    EXPECT_TRUE(log.messages().empty());
  }
  TunnelLog::setMinimumLevel(LogLevel::debug);
  testing::LogWatch log;
  logConfiguration(configuration);
  TunnelLog::setMinimumLevel(level);
  EXPECT_EQ(log.count("配置读齐：内网 10.8.0.5/16 路由 [\"192.168.1.0/24\", \"10.20.0.0/16\"] 内网域名 "
                      "[\"corp\", \"lan\"] → 10.8.0.53"),
            1u);
}

}  // namespace
}  // namespace veltrune
