// Lease renewal: the change computation and the reply readers as tables, then the renew loop of
// a running client against the HTTPS test management API.

#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Http/FakeHttpClient.h"
#include "Platform/Http/HttpClient.h"
#include "Platform/Tunnel/FakeTunnelHost.h"
#include "TunnelCore/ClockFake.h"
#include "TunnelCore/LeaseRenewal.h"
#include "TunnelCore/RateLimiter.h"
#include "tests/TunnelClient/BuildHookClient.h"
#include "tests/TunnelClient/ClientFixture.h"
#include "tests/TunnelClient/FakeSessions.h"
#include "tools/testapi/TestApiProcess.h"
#include "tests/Support/Wait.h"

namespace veltrune::testing {
namespace {

using nlohmann::json;
using Routes = std::vector<std::string>;

const TeamDNS kCorpDNS{"10.8.0.53", {"corp"}, std::nullopt};

bool hasRoute(const platform::TunnelNetworkSettings& settings, const std::string& destination) {
  for (const auto& route : settings.includedRoutes)
    if (route.destinationAddress == destination) return true;
  return false;
}

struct ChangeCase {
  const char* name;
  SiteState before;
  std::optional<Routes> siteRoutes;
  TeamDNSUpdate teamDNS;
  // Expected:
  Routes routes;
  std::optional<std::set<std::string>> lastSiteRoutes;
  std::vector<std::string> changes;  // empty: nothing to apply
  bool clearFirst = false;
};

TEST(LeaseRenewal, ChangesFollowTheReply) {
  const std::vector<ChangeCase> cases = {
      {"first reply adds, a configured route stays single",
       {{"10.1.0.0/16"}, std::nullopt, std::nullopt},
       Routes{"10.1.0.0/16, 10.2.0.0/16"}, std::nullopt,
       {"10.1.0.0/16", "10.2.0.0/16"}, std::set<std::string>{"10.1.0.0/16", "10.2.0.0/16"},
       {"站点路由新增 10.2.0.0/16，删除 无"}},
      {"an empty list withdraws what the last reply listed",
       {{"10.1.0.0/16", "10.2.0.0/16"}, std::set<std::string>{"10.1.0.0/16", "10.2.0.0/16"}, std::nullopt},
       Routes{}, std::nullopt,
       {}, std::set<std::string>{},
       {"站点路由新增 无，删除 10.1.0.0/16, 10.2.0.0/16"}},
      {"configured routes are never withdrawn",
       {{"192.168.1.0/24", "10.2.0.0/16"}, std::set<std::string>{"10.2.0.0/16"}, std::nullopt},
       Routes{}, std::nullopt,
       {"192.168.1.0/24"}, std::set<std::string>{},
       {"站点路由新增 无，删除 10.2.0.0/16"}},
      {"no routes member leaves routes and the last reply alone",
       {{"10.1.0.0/16"}, std::set<std::string>{"10.1.0.0/16"}, std::nullopt},
       std::nullopt, std::nullopt,
       {"10.1.0.0/16"}, std::set<std::string>{"10.1.0.0/16"}, {}},
      {"blanks, tabs and empty pieces are dropped; the same set is no change",
       {{"10.1.0.0/16"}, std::nullopt, std::nullopt},
       Routes{" 10.1.0.0/16\t,, ", ""}, std::nullopt,
       {"10.1.0.0/16"}, std::set<std::string>{"10.1.0.0/16"}, {}},
      {"a withdrawn takeover clears the settings first",
       {{}, std::nullopt, kCorpDNS},
       std::nullopt, std::optional<TeamDNS>{},
       {}, std::nullopt, {"内网域名 corp → 10.8.0.53 改为 无"}, true},
      {"a new takeover",
       {{}, std::nullopt, std::nullopt},
       std::nullopt, std::optional<TeamDNS>{kCorpDNS},
       {}, std::nullopt, {"内网域名 无 改为 corp → 10.8.0.53"}},
      {"the same takeover is no change",
       {{}, std::nullopt, kCorpDNS},
       std::nullopt, std::optional<TeamDNS>{kCorpDNS},
       {}, std::nullopt, {}},
      {"routes and takeover together, routes first",
       {{}, std::nullopt, kCorpDNS},
       Routes{"10.3.0.0/16"}, std::optional<TeamDNS>{},
       {"10.3.0.0/16"}, std::set<std::string>{"10.3.0.0/16"},
       {"站点路由新增 10.3.0.0/16，删除 无", "内网域名 corp → 10.8.0.53 改为 无"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SiteState state = c.before;
    const auto change = computeRenew(state, c.siteRoutes, c.teamDNS);
    EXPECT_EQ(state.routes, c.routes);
    EXPECT_EQ(state.lastSiteRoutes, c.lastSiteRoutes);
    if (c.changes.empty()) {
      EXPECT_FALSE(change);
      continue;
    }
    ASSERT_TRUE(change);
    EXPECT_EQ(change->changes, c.changes);
    EXPECT_EQ(change->routes, c.routes);
    EXPECT_EQ(change->clearFirst, c.clearFirst);
    EXPECT_EQ(change->teamDNS, state.teamDNS);
  }
}

TEST(LeaseRenewal, TeamDNSMemberReadings) {
  LogWatch log;
  const std::optional<TeamDNS> none;
  struct Case {
    const char* data;
    TeamDNSUpdate expected;
    bool logsFormatError;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, false},
      {R"({"routes": []})", std::nullopt, false},
      {R"({"team_dns": null})", none, false},
      {R"({"team_dns": {"server": "10.8.0.53", "domains": ["corp"]}})", std::optional<TeamDNS>{kCorpDNS}, false},
      {R"({"team_dns": {"server": "10.8.0.53", "domains": ["corp"], "suffixes": ["s1"]}})",
       std::optional<TeamDNS>{TeamDNS{"10.8.0.53", {"corp"}, Routes{"s1"}}}, false},
      {R"({"team_dns": {"server": "10.8.0.53", "domains": ["corp"], "suffixes": 5}})",
       std::optional<TeamDNS>{kCorpDNS}, false},
      {R"({"team_dns": {"server": "", "domains": ["corp"]}})", none, true},
      {R"({"team_dns": {"domains": ["corp"]}})", none, true},
      {R"({"team_dns": {"server": "10.8.0.53", "domains": [1]}})", none, true},
      {R"({"team_dns": "10.8.0.53"})", none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const auto before = log.messages().size();
    EXPECT_EQ(parseTeamDNS(json::parse(c.data)), c.expected);
    const auto messages = log.messages();
    const bool logged = messages.size() > before &&
                        messages.back().starts_with("[内网域名] 续签返回的 team_dns 格式不对：");
    EXPECT_EQ(logged, c.logsFormatError);
  }
}

TEST(LeaseRenewal, RateLimitMember) {
  FakeClock clock;
  RateLimiter limiter(clock);
  LogWatch log;

  applyRateLimit(json::parse(R"({"rate_limit": {"up_mbps": 10}})"), limiter);
  EXPECT_EQ(limiter.up().mbps, 10);
  EXPECT_EQ(limiter.down().mbps, 0);
  EXPECT_EQ(log.count("设备限速：上传 10 Mbps，下载 不限"), 1u);

  applyRateLimit(json::parse(R"({"routes": []})"), limiter);  // absent: unchanged
  EXPECT_EQ(limiter.up().mbps, 10);

  applyRateLimit(json::parse(R"({"rate_limit": {"up_mbps": 10, "down_mbps": "5"}})"), limiter);  // no change
  EXPECT_EQ(log.messages().size(), 1u);

  applyRateLimit(json::parse(R"({"rate_limit": null})"), limiter);  // null lifts both limits
  EXPECT_EQ(limiter.up().mbps, 0);
  EXPECT_EQ(log.count("设备限速：上传 不限，下载 不限"), 1u);
}

// A number with an integral value reads as that integer, whatever its JSON spelling; anything
// that is not a whole number an int64 can hold reads as no limit.
TEST(LeaseRenewal, RateLimitNumbersReadAsIntegersWhenIntegral) {
  FakeClock clock;
  RateLimiter limiter(clock);
  struct Case {
    const char* value;
    std::int64_t mbps;
  };
  for (const auto& c : {Case{"10.0", 10}, Case{"1e1", 10}, Case{"-2.0", 0}, Case{"2.5", 0}, Case{"1e300", 0},
                        Case{"18446744073709551615", 0}, Case{"9223372036854775807", INT64_MAX}, Case{"\"10\"", 0}}) {
    SCOPED_TRACE(c.value);
    limiter.update(1, 1);
    applyRateLimit(json::parse(fmt::format(R"({{"rate_limit": {{"up_mbps": {}, "down_mbps": 5}}}})", c.value)), limiter);
    EXPECT_EQ(limiter.up().mbps, c.mbps);
    EXPECT_EQ(limiter.down().mbps, 5);
  }
}

// A renewal reply handled while start holds its copy of the site settings, before it hands them
// to the host: the host ends with the reply's routes and DNS, not with start's older copy.
TEST(LeaseRenewal, AReplyHandledWhileStartHoldsItsCopyLeavesTheHostWithTheNewest) {
  auto transport = std::make_shared<http::FakeHttpClient>();
  transport->setDeferred(true);
  transport->pushResponse(200, R"({"code": 10000, "data": {"routes": ["10.1.0.0/16, 10.2.0.0/16"],
                                   "team_dns": {"server": "10.8.0.53", "domains": ["corp"]}}})");
  FakeClock clock;
  RateLimiter limiter(clock);
  TrafficCounter counter;
  platform::FakeTunnelHost host;
  auto sessions = std::make_shared<FakeSessionFactory>();
  auto configuration = baseConfiguration();
  configuration.routes = {"10.1.0.0/16"};
  LogWatch log;
  // Only the renewal at start goes out: the next would come an hour later.
  auto client = std::make_shared<BuildHookClient>(
      configuration, sessions, counter, limiter,
      LeaseRenewer::factory(transport, {"https://api.test", "测试机", "linux", std::chrono::hours(1)}, limiter));
  client->onNextBuild([&] {
    // start has taken its copy; the renewal it launched is answered now, on this thread.
    EXPECT_TRUE(waitUntil([&] { return transport->deliver() == 1; }));
  });
  client->start(host, [](std::optional<TunnelError>) {});

  // Both settings are in: start's (its completion made the relay) and the renewal's.
  ASSERT_FALSE(sessions->waitForRunning(1).empty());
  ASSERT_TRUE(waitUntil([&] {
    return log.count("隧道设置已更新：站点路由新增 10.2.0.0/16，删除 无；内网域名 无 改为 corp → 10.8.0.53") == 1;
  }));
  const auto current = host.currentSettings();
  ASSERT_TRUE(current);
  EXPECT_TRUE(hasRoute(*current, "10.1.0.0"));
  EXPECT_TRUE(hasRoute(*current, "10.2.0.0"));
  ASSERT_TRUE(current->dns);
  EXPECT_EQ(current->dns->servers, std::vector<std::string>{"10.8.0.53"});
  EXPECT_EQ(current->dns->matchDomains, std::vector<std::string>{"corp"});
  EXPECT_EQ(host.settingsCalls().back(), current);
  client->stop();
}

// The real HTTP client, counting the renewal replies whose handler has returned, so that a test
// can wait until a renewal's reply has been handled completely, whatever it changed. Other
// requests are not counted: their callers may go on before the count would move.
class HandledRenewals final : public http::HttpClient {
 public:
  explicit HandledRenewals(std::unique_ptr<http::HttpClient> inner) : inner_(std::move(inner)) {}

  void send(http::Request request, http::Completion completion) override {
    const bool renewal = request.url.ends_with(kRenewPath);
    inner_->send(std::move(request),
                 [state = state_, renewal, completion = std::move(completion)](http::Result result) {
                   completion(std::move(result));
                   if (!renewal) return;
                   {
                     std::lock_guard lock(state->mutex);
                     ++state->handled;
                   }
                   state->changed.notify_all();
                 });
  }

  std::size_t handled() const {
    std::lock_guard lock(state_->mutex);
    return state_->handled;
  }
  // False when fewer than `count` were handled after mustHappenWithin().
  bool waitForHandled(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, mustHappenWithin(), [&] { return state_->handled >= count; });
  }

 private:
  // Shared with the completions, which the inner client may run while it is destroyed.
  struct State {
    std::mutex mutex;  // guards handled
    std::condition_variable changed;
    std::size_t handled = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<http::HttpClient> inner_;
};

// A running client whose lease is renewed against the test API's fallback listener.
class LeaseAgainstTestApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api = std::make_unique<testapi::TestApiProcess>();
    http = std::make_shared<HandledRenewals>(http::makeCurlHttpClient({.caFile = api->caFile()}));
    token = api->issueToken();
    const json lease = acquire();
    ASSERT_EQ(lease["code"], 10000);

    configuration = baseConfiguration();
    configuration.identity = token;
    configuration.uniqId = lease["data"]["uniq_id"];
    configuration.internalIP = lease["data"]["ip"];
    configuration.did = "lease-test-device";
    configuration.routes = {"10.1.0.0/16"};
    // A short cycle, yet long enough that a loaded test server never falls behind the renewals.
    client = makeClient(std::chrono::milliseconds(250));
  }

  void TearDown() override {
    if (client) client->stop();
    client.reset();
    http.reset();
  }

  // A client whose renew loop renews at start and then every `interval`; `renewer` is its loop
  // once it has started.
  std::shared_ptr<TunnelClient> makeClient(std::chrono::milliseconds interval) {
    const LeaseOptions options{api->fallbackUrl(), "测试机", "linux", interval};
    return std::make_shared<TunnelClient>(configuration, factory, counter, limiter,
                                          [this, options](std::weak_ptr<TunnelClient> running) {
                                            auto loop = std::make_unique<LeaseRenewer>(std::move(running), http,
                                                                                       options, limiter);
                                            renewer = loop.get();
                                            return std::unique_ptr<RenewLoop>(std::move(loop));
                                          });
  }

  // A reply still in flight after a test may touch the limiter, as the daemon's replies touch its
  // process-wide one: it lives as long as the process.
  static RateLimiter& sharedLimiter() {
    static FakeClock clock;
    static RateLimiter instance(clock);
    return instance;
  }

  json acquire() {
    std::promise<http::Result> done;
    http::Request request;
    request.url = api->primaryUrl() + "/api/v1/tunnel/fernlace/network/acquire";
    request.headers = {{"Authorization", token}, {"X-NAME", "测试机"}, {"X-PLATFORM", "linux"},
                       {"X-DID", "lease-test-device"}};
    http->send(request, [&](http::Result result) { done.set_value(std::move(result)); });
    auto result = done.get_future().get();
    return json::parse(std::get<http::Response>(result).body);
  }

  void startReady() {
    client->start(host, [](std::optional<TunnelError>) {});
    auto sessions = factory->waitForRunning(1);
    ASSERT_FALSE(sessions.empty());
    sessions.front()->ready();
  }


  std::unique_ptr<testapi::TestApiProcess> api;
  std::shared_ptr<HandledRenewals> http;
  std::string token;
  TunnelClientConfiguration configuration;
  RateLimiter& limiter = sharedLimiter();
  TrafficCounter counter;
  platform::FakeTunnelHost host;
  std::shared_ptr<FakeSessionFactory> factory = std::make_shared<FakeSessionFactory>();
  std::shared_ptr<TunnelClient> client;
  LeaseRenewer* renewer = nullptr;  // owned by the client's start until its stop
};

// Each renewal is sent by the test and handled completely before the next one goes out, so
// every reply meets the state the one before it left, however the machine is loaded.
TEST_F(LeaseAgainstTestApi, RenewsWithTheExactRequestAndFollowsTheReplies) {
  client = makeClient(std::chrono::hours(1));  // only the renewal at start goes out by itself
  const auto renewNow = [&] {
    renewer->renew(token, configuration.uniqId, configuration.internalIP);
  };
  api->patchState({{"renewData",
                    {{"routes", {"10.1.0.0/16, 10.2.0.0/16"}},
                     {"team_dns", {{"server", "10.8.0.53"}, {"domains", {"corp"}}}},
                     {"rate_limit", {{"up_mbps", 10}}}}}});
  auto handled = http->handled();
  startReady();
  ASSERT_TRUE(http->waitForHandled(++handled));
  EXPECT_EQ(limiter.up().mbps, 10);
  // The host finishes what it was given on its own thread.
  ASSERT_TRUE(waitUntil([&] {
    auto current = host.currentSettings();
    return current && hasRoute(*current, "10.2.0.0") && current->dns;
  }));
  EXPECT_TRUE(hasRoute(*host.currentSettings(), "10.1.0.0"));

  // The request: the fallback listener, the exact headers, the three body members.
  json renew;
  for (const auto& request : api->requests())
    if (request["path"] == std::string(kRenewPath)) renew = request;
  ASSERT_FALSE(renew.is_null());
  EXPECT_EQ(renew["listener"], "fallback");
  EXPECT_EQ(renew["method"], "POST");
  std::map<std::string, std::string> headers;
  for (const auto& pair : renew["headers"]) headers[pair[0].get<std::string>()] = pair[1].get<std::string>();
  const auto header = [&](const std::string& name) {
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::string("<missing>");
  };
  EXPECT_EQ(header("Authorization"), token);
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_EQ(header("X-PLATFORM"), "linux");
  EXPECT_EQ(header("X-DID"), "lease-test-device");
  EXPECT_NE(header("X-NAME"), "<missing>");
  const json body = json::parse(renew["body"].get<std::string>());
  EXPECT_EQ(body, (json{{"uniq_id", client->configuration().uniqId},
                        {"ip", client->configuration().internalIP},
                        {"org_id", "placeholder"}}));

  // Routes withdrawn, takeover withdrawn (cleared first), limits lifted.
  const auto revertsBefore = host.dnsReverts();
  api->patchState({{"renewData", {{"routes", json::array()}, {"team_dns", nullptr}, {"rate_limit", nullptr}}}});
  renewNow();
  ASSERT_TRUE(http->waitForHandled(++handled));
  EXPECT_EQ(limiter.up().mbps, 0);
  EXPECT_GT(host.dnsReverts(), revertsBefore);
  ASSERT_TRUE(waitUntil([&] {
    auto current = host.currentSettings();
    return current && !current->dns && !hasRoute(*current, "10.2.0.0");
  }));
  // Withdrawn site routes include the one the configuration also had: the last reply listed it.
  EXPECT_FALSE(hasRoute(*host.currentSettings(), "10.1.0.0"));

  // A reply without the members changes nothing more.
  api->patchState({{"renewData", json::object()}});
  const auto settled = host.settingsCalls().size();
  renewNow();
  ASSERT_TRUE(http->waitForHandled(++handled));
  EXPECT_EQ(host.settingsCalls().size(), settled);
  EXPECT_EQ(host.dnsReverts(), revertsBefore + 1);
}

TEST_F(LeaseAgainstTestApi, ExpiredLoginCancelsTheTunnelOnce) {
  startReady();
  api->revokeTokens();
  ASSERT_TRUE(host.waitForCancel(veltrune::testing::mustHappenWithin()));
  EXPECT_TRUE(client->isStopped());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(host.cancellations().size(), 1u);
  EXPECT_EQ(host.cancellations()[0], (platform::TunnelCancelError{"TunnelProvider", 401, "登录已失效，请重新登录"}));
}

TEST_F(LeaseAgainstTestApi, ServerErrorsAreLoggedAndRetriedNextCycle) {
  LogWatch log;
  api->addFault({{"path", std::string(kRenewPath)}, {"status", 500}, {"times", 1}});
  api->addFault({{"path", std::string(kRenewPath)}, {"action", "reset"}, {"times", 1}});
  startReady();
  ASSERT_TRUE(waitUntil([&] {
    bool http500 = false;
    bool transport = false;
    for (const auto& m : log.messages()) {
      http500 = http500 || (m.starts_with("续签网络被拒 uniq=") && m.ends_with("，HTTP 500"));
      transport = transport || m.starts_with("续签网络失败 uniq=");
    }
    return http500 && transport;
  }));
  EXPECT_FALSE(client->isStopped());
  for (const auto& m : log.messages()) EXPECT_EQ(m.find(token), std::string::npos);
}

TEST_F(LeaseAgainstTestApi, StopEndsTheLoopAtOnce) {
  const auto level = TunnelLog::minimumLevel();
  TunnelLog::setMinimumLevel(LogLevel::debug);  // each renewal writes its debug line as it goes out
  LogWatch log;
  const auto sent = [&] {
    std::size_t n = 0;
    for (const auto& m : log.messages()) n += m.starts_with("正在续签网络 uniq=");
    return n;
  };
  startReady();
  ASSERT_TRUE(waitUntil([&] { return sent() >= 2; }));
  client->stop();
  const auto count = sent();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // four cycles of the loop
  EXPECT_EQ(sent(), count);
  TunnelLog::setMinimumLevel(level);
}


// A reply that comes back after its client stopped (or was released for a new start) must not
// re-impose limits that the stop lifted. The store's own renewals carry no limits, so only the
// delayed reply could set them.
class LateRenewalReply : public LeaseAgainstTestApi, public ::testing::WithParamInterface<bool> {};

TEST_P(LateRenewalReply, ChangesNoLimitForAStoppedOrReleasedClient) {
  const bool release = GetParam();
  const auto level = TunnelLog::minimumLevel();
  TunnelLog::setMinimumLevel(LogLevel::debug);  // the success line tells when the reply was handled
  LogWatch log;
  limiter.update(0, 0);
  api->addFault({{"path", std::string(kRenewPath)},
                 {"times", 1},
                 {"delayMs", 600},
                 {"json", {{"code", 10000}, {"data", {{"rate_limit", {{"up_mbps", 7}, {"down_mbps", 3}}}}}}}});
  startReady();
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& request : api->requests())
      if (request["path"] == std::string(kRenewPath)) return true;
    return false;
  }));
  client->stop();
  if (release) client.reset();
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& m : log.messages())
      if (m.starts_with("续签网络成功 uniq=")) return true;
    return false;
  }));
  EXPECT_EQ(limiter.up().mbps, 0);
  EXPECT_EQ(limiter.down().mbps, 0);
  EXPECT_EQ(log.count("设备限速：上传 7 Mbps，下载 3 Mbps"), 0u);
  TunnelLog::setMinimumLevel(level);
}

INSTANTIATE_TEST_SUITE_P(Lease, LateRenewalReply, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "released" : "stopped"; });

}  // namespace
}  // namespace veltrune::testing
