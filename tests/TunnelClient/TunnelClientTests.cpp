/*
 * Drives a TunnelClient through its life against a fake host, fake sessions and a counting renew
 * loop. A start asks the host to apply settings, then runs the relay session followed by one
 * session for each usable direct site, and completes when the relay first reports ready. Tests
 * play the peer by calling ready() or refused() on a session and then read what reached the host.
 * Several pin the order of a stop against work under way: once stopped, the client sends no
 * further settings and reports nothing more.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

#include "TunnelCore/RateLimiter.h"
#include "tests/TunnelClient/BuildHookClient.h"
#include "tests/TunnelClient/ClientFixture.h"
#include "tests/Support/Wait.h"

namespace veltrune::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ClientFixture, StartAppliesSettingsAndCompletesOnceAtTheRelaysFirstReadiness) {
  LogWatch log;
  makeClient();
  start();
  ASSERT_TRUE(host.waitForSettingsCalls(1, mustHappenWithin()));
  auto sessions = factory->waitForRunning(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(renewLoop->starts, 1);
  // A running session is not enough: the completion waits for the relay's ready(), called below.
  EXPECT_TRUE(completed().empty());

  const auto& relay = sessions[0]->parameters;
  EXPECT_EQ(relay.kind, SessionKind::relay);
  EXPECT_EQ(relay.label, "节点 东京");
  EXPECT_EQ(relay.serverIP, "127.0.0.1");
  EXPECT_EQ(relay.serverPort, 4433);
  EXPECT_EQ(relay.cipher, "relay-key");
  EXPECT_EQ(relay.identity, "token-secret");
  EXPECT_EQ(relay.clusterID, 7);
  EXPECT_EQ(relay.internalIP, "10.8.0.5");
  EXPECT_TRUE(sessions[0]->running());

  sessions[0]->ready();
  sessions[0]->ready();  // a reconnect
  ASSERT_EQ(completed().size(), 1u);
  EXPECT_FALSE(completed()[0]);

  // A recorded call can hold no settings, hence the check before the dereference.
  auto settings = host.settingsCalls().at(0);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->includedRoutes,
            (std::vector<platform::IPv4Route>{{"192.168.1.0", "255.255.255.0"}, {"10.8.0.0", "255.255.0.0"}}));
  EXPECT_EQ(log.count("已获取组网配置 10.8.0.5/16，网关 10.8.0.1，节点 东京"), 1u);
  EXPECT_EQ(log.count("组网网段 10.8.0.1/16 已加入路由表，共 1 条路由，内网域名 无"), 1u);
  EXPECT_EQ(log.count("无直连站点配置，全部流量走服务器中继。"), 1u);
  // Scans the whole recorded log rather than chosen lines, so a message added later to this path
  // that prints the token or the key fails here.
  for (const auto& message : log.messages()) {
    EXPECT_EQ(message.find("token-secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("relay-key"), std::string::npos) << message;
  }
}

// The relay refusing the handshake after the start completed (a wrong key) makes the tunnel
// reassert until the relay takes one again; a refused direct site changes nothing of it.
TEST_F(ClientFixture, ARelayThatRefusesTheHandshakeMakesTheTunnelReassert) {
  makeClient();
  auto relay = startReady();
  ASSERT_TRUE(relay);
  ASSERT_EQ(completed().size(), 1u);
  // The first readiness only completes the start. Nothing was being reasserted, so there is no
  // false to report.
  EXPECT_TRUE(host.reassertions().empty());
  relay->refused();
  EXPECT_EQ(host.reassertions(), std::vector<bool>{true});
  relay->ready();  // a handshake taken again
  EXPECT_EQ(host.reassertions(), (std::vector<bool>{true, false}));
  EXPECT_EQ(completed().size(), 1u) << "the start completes once";

  client->stop();
  relay->refused();
  EXPECT_EQ(host.reassertions().size(), 2u) << "a stopped client reports nothing";
}

// With an empty name the label is a generic one, not the "节点" prefix followed by nothing.
TEST_F(ClientFixture, NodeLabelWithoutAName) {
  auto configuration = baseConfiguration();
  configuration.nodeName = "";
  EXPECT_EQ(makeClient(configuration)->nodeLabel(), "服务器中继");
}

// Three sites are configured and three sessions expected, but the numbers differ in meaning: the
// relay comes first, and the /33 site gets no session, leaving two direct ones. Names are trimmed,
// so "  上海 " becomes 上海 with its network in brackets, and an empty or blank name leaves the
// network alone as the label.
TEST_F(ClientFixture, DirectSitesGetLabelledSessionsAndABadNetworkIsSkipped) {
  LogWatch log;
  auto configuration = baseConfiguration();
  configuration.direct = directText({{"10.1.0.0/33", siteNode(" \t ", "192.168.50.1", 9000)},
                                     {"10.2.0.0/16", siteNode("  上海 ", "192.168.60.1", 9001)},
                                     {"10.3.0.0/16", siteNode("", "192.168.70.1", 9002)}});
  makeClient(configuration);
  startReady(3);
  auto sessions = factory->sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[1]->parameters.kind, SessionKind::direct);
  EXPECT_EQ(sessions[1]->parameters.label, "直连站点 上海（10.2.0.0/16）");
  EXPECT_EQ(sessions[1]->parameters.serverIP, "192.168.60.1");
  EXPECT_EQ(sessions[1]->parameters.serverPort, 9001);
  EXPECT_EQ(sessions[1]->parameters.cipher, "site-key");
  EXPECT_EQ(sessions[2]->parameters.label, "直连站点 10.3.0.0/16");
  EXPECT_TRUE(sessions[1]->running());
  EXPECT_EQ(client->directRouteCount(), 2u);
  // This line counts the configured sites, including the one skipped, so it says 3 while
  // directRouteCount() is 2.
  EXPECT_EQ(log.count("开始建立 3 条直连站点连接。"), 1u);
  EXPECT_EQ(log.count("直连站点 10.1.0.0/33的网段写法不认识，这一条跳过"), 1u);
}

TEST_F(ClientFixture, UnreadableDirectSitesLeaveTheRelayForEverything) {
  LogWatch log;
  auto configuration = baseConfiguration();
  // Well-formed JSON whose "ip" is a number instead of text: one undecodable entry discards the
  // direct sites as a whole, and the start goes on with the relay.
  configuration.direct = R"({"10.2.0.0/16": {"ip": 5}})";
  makeClient(configuration);
  EXPECT_TRUE(client->directSites().empty());
  startReady(1);
  EXPECT_EQ(factory->sessions().size(), 1u);
  auto messages = log.messages();
  auto line = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    // Compares the prefix alone, so the parser's own error text after the colon can change freely.
    return m.starts_with("直连站点配置解析失败，本次全部流量走服务器中继：");
  });
  EXPECT_NE(line, messages.end());
}

// Covers a start that fails before the host is asked, when the host refuses the settings, and when
// the relay reports an error. In each case the client must already be stopped when the completion
// is called, and the completion must come once.
TEST_F(ClientFixture, FailedStartsStopWhatTheyBegan) {
  struct Case {
    const char* name;
    std::int64_t mask;
    std::optional<std::string> refuse;
    std::optional<std::string> relayError;
    TunnelError expected;
    std::size_t settingsCalls;
    // The defaults let rows that do not concern the cluster leave out the last two values. The
    // failing rows sit just outside the range: 4294967296 is one more than the largest 32-bit
    // value, and -1 is one below zero.
    std::int64_t clusterID = 7;
    int renewStops = 1;  // a start refused before it began anything never makes its renew loop
  };
  const Case cases[] = {
      {"invalid address", 40, std::nullopt, std::nullopt,
       TunnelError{"TunnelError", TunnelError::invalidAddressFormat, "Invalid virtual address format: 10.8.0.5/40"}, 0},
      {"settings refused", 16, "no such device", std::nullopt,
       TunnelError{"TunnelError", TunnelError::applySettingsFailed,
                   "Failed to apply tunnel network settings: no such device"},
       1},
      // connectionFailed is the first case of the session's errors: code 0.
      {"relay port unusable", 16, std::nullopt, "Invalid port", TunnelError{"ConnectionError", 0, "Invalid port"}, 1},
      // The handshake carries the cluster as 32 bits: no peer could ever accept this start.
      {"cluster id beyond 32 bits", 16, std::nullopt, std::nullopt,
       TunnelError{"TunnelError", TunnelError::invalidClusterID,
                   "Invalid cluster id: 4294967296 (it must lie between 0 and 4294967295)"},
       0, 4294967296, 0},
      {"negative cluster id", 16, std::nullopt, std::nullopt,
       TunnelError{"TunnelError", TunnelError::invalidClusterID,
                   "Invalid cluster id: -1 (it must lie between 0 and 4294967295)"},
       0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host, factory and loop per row make the counts below start from zero.
    platform::FakeTunnelHost caseHost;
    auto caseFactory = std::make_shared<FakeSessionFactory>();
    auto configuration = baseConfiguration();
    configuration.internalMask = c.mask;
    configuration.clusterID = c.clusterID;
    // The direct site is there so that a relay failure has a second session to clean up.
    configuration.direct = directText({{"10.2.0.0/16", siteNode("site", "192.168.60.1", 9001)}});
    auto loop = std::make_shared<RenewCounts>();
    auto failing = std::make_shared<TunnelClient>(configuration, caseFactory, counter, limiter,
                                                  [&](std::weak_ptr<TunnelClient>) { return std::make_unique<FakeRenewLoop>(loop); });
    // Has to be armed before start(), which makes the request that is refused.
    if (c.refuse) caseHost.failNextSettings(*c.refuse);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::optional<TunnelError>> results;
    bool stoppedWhenCompleted = false;
    failing->start(caseHost, [&](std::optional<TunnelError> error) {
      std::lock_guard lock(m);
      // Sampled inside the completion, because a check after the wait would also pass if the
      // client stopped only after reporting its error.
      stoppedWhenCompleted = failing->isStopped() && loop->stops == c.renewStops;
      results.push_back(std::move(error));
      cv.notify_all();
    });
    if (c.relayError) {
      auto sessions = caseFactory->waitForRunning(2);
      ASSERT_EQ(sessions.size(), 2u);
      sessions[0]->ready(c.relayError);
      // A repeated failure must not complete the start again; the size check on results below
      // would show a second entry.
      sessions[0]->ready(c.relayError);
      for (const auto& session : sessions) EXPECT_TRUE(session->stopped());
    }
    // Locked only after the ready() calls, since the completion takes the same mutex and can run
    // on this thread, where holding it already would deadlock.
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, mustHappenWithin(), [&] { return !results.empty(); }));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0], c.expected);
    EXPECT_TRUE(stoppedWhenCompleted);
    EXPECT_EQ(caseHost.settingsCalls().size(), c.settingsCalls);
    // Unless the relay itself fails, the start ends before a session is made, even though the
    // configuration names a direct site.
    if (!c.relayError) {
      EXPECT_TRUE(caseFactory->sessions().empty());
    }
  }
}

TEST_F(ClientFixture, StopBeforeTheSettingsAreAppliedLeavesNoSession) {
  // Manual mode holds the host's answer back, which opens the gap between the request and its
  // completion where the stop has to land.
  host.setCompletionMode(platform::FakeTunnelHost::CompletionMode::manual);
  auto configuration = baseConfiguration();
  configuration.direct = directText({{"10.2.0.0/16", siteNode("site", "192.168.60.1", 9001)}});
  makeClient(configuration);
  start();
  ASSERT_TRUE(host.waitForSettingsCalls(1, mustHappenWithin()));
  client->stop();
  EXPECT_EQ(renewLoop->stops, 1);
  // The result confirms that one request was still pending, so the late completion really is
  // delivered to a stopped client.
  EXPECT_EQ(host.completePendingSettings(), 1u);
  // The completion runs on the fake's thread; a later call is queued behind it.
  host.setCompletionMode(platform::FakeTunnelHost::CompletionMode::automatic);
  std::promise<void> drained;
  host.setTunnelNetworkSettings(std::nullopt, [&](auto) { drained.set_value(); });
  // Once the later call has been answered, the earlier completion has run too. Without this wait
  // the empty lists below could merely mean that it had not run yet.
  drained.get_future().wait();
  EXPECT_TRUE(factory->sessions().empty());
  // A start cut short by stop() is not reported as a failure either.
  EXPECT_TRUE(completed().empty());
}

TEST_F(ClientFixture, StopEndsSessionsRenewalAndRateLimitsAndRepeatsHarmlessly) {
  auto configuration = baseConfiguration();
  configuration.direct = directText({{"10.2.0.0/16", siteNode("site", "192.168.60.1", 9001)}});
  makeClient(configuration);
  startReady(2);
  // Gives the limiter a nonzero rate, so the zero read after the stop is evidence that the stop
  // lifted it.
  limiter.update(5, 5);
  LogWatch log;
  client->stop();
  client->stop();
  for (const auto& session : factory->sessions()) EXPECT_TRUE(session->stopped());
  EXPECT_EQ(renewLoop->stops, 1);
  EXPECT_EQ(limiter.up().mbps, 0);
  EXPECT_EQ(log.count("正在断开组网：节点 东京 与 1 条直连站点连接"), 1u);
  // The second stop finds no direct session left, which shows that the first released them. It
  // still logs, but does not stop the renew loop again.
  EXPECT_EQ(log.count("正在断开组网：节点 东京 与 0 条直连站点连接"), 1u);
  EXPECT_FALSE(client->directSession(0x0A020001).first);
}

TEST_F(ClientFixture, ExpiredLoginStopsAndCancelsOnlyWhileRunning) {
  makeClient();
  auto relay = startReady();
  client->loginExpired();
  EXPECT_TRUE(client->isStopped());
  EXPECT_TRUE(relay->stopped());
  ASSERT_EQ(host.cancellations().size(), 1u);
  EXPECT_EQ(host.cancellations()[0], (platform::TunnelCancelError{"TunnelProvider", 401, "登录已失效，请重新登录"}));
  // An expiry reported after the client stopped must not cancel the tunnel a second time.
  client->loginExpired();
  EXPECT_EQ(host.cancellations().size(), 1u);
}

TEST_F(ClientFixture, SiteSettingsAreReappliedWhileRunningOnly) {
  makeClient();
  startReady();
  std::promise<TunnelClient::SiteSettingsOutcome> applied;
  client->applySiteSettings({"172.16.0.0/12"}, TeamDNS{"10.8.0.53", {"corp"}, std::nullopt}, false,
                            [&](const auto& outcome) { applied.set_value(outcome); });
  const auto outcome = applied.get_future().get();
  EXPECT_TRUE(outcome.attempted);
  EXPECT_FALSE(outcome.error);
  auto settings = host.settingsCalls().back();
  ASSERT_TRUE(settings);
  // Configured routes precede the overlay route, so the renewed one is at the front.
  EXPECT_EQ(settings->includedRoutes.front(), (platform::IPv4Route{"172.16.0.0", "255.240.0.0"}));
  ASSERT_TRUE(settings->dns);
  EXPECT_EQ(client->siteSettings().first, std::vector<std::string>{"172.16.0.0/12"});

  client->stop();
  std::optional<TunnelClient::SiteSettingsOutcome> afterStop;
  client->applySiteSettings({}, std::nullopt, true, [&](const auto& outcome) { afterStop = outcome; });
  // Read without waiting: on a stopped client the outcome is delivered before applySiteSettings
  // returns.
  ASSERT_TRUE(afterStop);
  EXPECT_FALSE(afterStop->attempted);
  // One call from the start and one from the first renewal; the renewal after the stop adds none.
  EXPECT_EQ(host.settingsCalls().size(), 2u);
  // The renewed values are kept all the same, so the next renewal compares against them.
  EXPECT_TRUE(client->siteSettings().first.empty());
}

// A stop that comes while a renewal's settings are being built wins: once the client reads as
// stopped, nothing more reaches the host (no DNS revert, no settings), so a stopped run's
// renewal cannot land on the interface after the stop, nor after the next run's settings.
TEST_F(ClientFixture, AStopWhileARenewalBuildsItsSettingsLetsNothingReachTheHost) {
  auto hooked = makeClient<BuildHookClient>();
  startReady();
  // Taken after the start, so that the comparison below isolates what the renewal sends.
  const auto calls = host.settingsCalls().size();
  std::thread stopper;
  hooked->onNextBuild([&] {
    // The stop runs on its own thread, and the hook waits for isStopped(), not for stop() to
    // return. The build therefore resumes with the client already marked stopped, while the rest
    // of the stop may still be in progress.
    stopper = std::thread([&] { hooked->stop(); });
    EXPECT_TRUE(waitUntil([&] { return hooked->isStopped(); }));
  });
  std::promise<TunnelClient::SiteSettingsOutcome> applied;
  hooked->applySiteSettings({"172.16.0.0/12"}, std::nullopt, true,
                            [&](const auto& outcome) { applied.set_value(outcome); });
  // Relies on the hook having run inside applySiteSettings: joining a thread that was never
  // started throws.
  stopper.join();
  auto outcome = applied.get_future();
  // A bounded wait, so an outcome that is never delivered fails the test instead of hanging it.
  ASSERT_EQ(outcome.wait_for(mustHappenWithin()), std::future_status::ready);
  EXPECT_FALSE(outcome.get().attempted);
  EXPECT_EQ(host.settingsCalls().size(), calls);
  EXPECT_EQ(host.dnsReverts(), 0u);
  // The renewed values are kept, as for any renewal that comes after the stop.
  EXPECT_EQ(hooked->siteSettings().first, std::vector<std::string>{"172.16.0.0/12"});
}

}  // namespace
}  // namespace veltrune::testing
