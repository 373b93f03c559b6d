// The service's coordination step with fake hosts and a fake clock: every branch, the rebind, the
// hanging stop, the back-off, what a retired host's reports may still change, and what makes a
// step run (signals, and a wake-up only for a deadline).

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

#include "tests/RemoteDesktopService/ServiceFixture.h"

namespace veltrune::rd::test {
namespace {

const QString kLoggedOut = QStringLiteral("已退出登录，远程桌面主机随之停止");
const QString kNetworkGone = QStringLiteral("组网已断开，远程桌面主机随之停止");
const QString kNetworkBack = QStringLiteral("组网已连接，按上次选择自动启用远程桌面");
const QString kAddressChanged = QStringLiteral("组网地址已变更，远程桌面重新绑定");
const QString kGaveUp = QStringLiteral("远程桌面的监听端口迟迟没有放开，不再等待");

using Kind = HostStatus::Kind;

struct BranchCase {
  const char* name;
  // Conditions of the step under test (the first step, with the network as below, may start a host).
  bool hadServer;
  bool enabled;
  bool loggedIn;
  bool overlayOnly;
  bool networkUp;
  std::optional<QString> address;
  bool restart;
  // Expected after the step.
  bool serverAfter;       // a host is current
  bool newServer;         // a host was created by this step
  bool stopped;           // the earlier host was asked to stop
  std::optional<QString> reason;
  QString logLine;        // empty: none of the branch lines
  std::optional<QString> boundAddress;
};

class BranchTest : public ServiceFixture, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(BranchTest, OneStep) {
  const BranchCase& c = GetParam();
  settings_->setRemoteDesktopOverlayOnly(c.overlayOnly);
  settings_->setRemoteDesktopEnabled(c.hadServer);
  network_.up = c.hadServer;
  network_.address = QStringLiteral("10.8.0.2");
  login_.loggedIn = true;
  auto& service = make();
  service.attach(&network_, &login_);
  FakeHost* before = lastHost();
  ASSERT_EQ(before != nullptr, c.hadServer);
  if (before) before->report(Kind::listening);
  // The previous step saw the network as it was: the "network came back" line only follows a
  // step that saw it down.
  log_.clear();

  settings_->setRemoteDesktopEnabled(c.enabled);
  login_.loggedIn = c.loggedIn;
  network_.up = c.networkUp;
  network_.address = c.address;
  setStepState(service, c.restart, 2);
  service.coordinate();

  EXPECT_EQ(service.hasServer(), c.serverAfter);
  EXPECT_EQ(lastHost() != before, c.newServer);
  if (before) {
    EXPECT_EQ(before->stops, c.stopped ? 1 : 0);
  }
  EXPECT_EQ(service.stoppedReason(), c.reason);
  for (const QString& line : {kLoggedOut, kNetworkGone, kNetworkBack, kAddressChanged}) {
    EXPECT_EQ(logged(line), line == c.logLine) << line.toStdString();
  }
  if (c.newServer) {
    EXPECT_TRUE(lastHost()->started);
    EXPECT_EQ(service.boundAddress(), c.boundAddress);
    const auto bind = lastHost()->settings.bindAddress;
    EXPECT_EQ(bind.has_value(), c.boundAddress.has_value());
  }
  if (c.stopped) {
    EXPECT_EQ(service.status().kind, Kind::stopped);
    EXPECT_TRUE(service.viewers().empty());
  }
  EXPECT_FALSE(service.restartRequested());  // consumed whatever the branch
  // Switched off, logged out and waiting for the network reset the fault count; nothing else does.
  const bool resets = !c.enabled || !c.loggedIn || (c.overlayOnly && (!c.networkUp || !c.address));
  EXPECT_EQ(service.consecutiveFaults(), resets ? 0 : 2);
}

const QString kAddr = QStringLiteral("10.8.0.2");
const QString kOther = QStringLiteral("10.8.0.9");
// Spelled out (not taken from the service): the texts are part of what is tested, and a static of
// another file may not be initialised yet when the parameter tables are.
const QString kWait = QStringLiteral("已勾选仅允许组网内访问，连上组网后自动开始监听。");
const QString kRebind = QStringLiteral("正在重新绑定监听地址。");

INSTANTIATE_TEST_SUITE_P(
    Coordination, BranchTest,
    ::testing::Values(
        BranchCase{"OffStopsTheHost", true, false, true, true, true, kAddr, false, false, false, true, std::nullopt, {}, {}},
        BranchCase{"OffWithoutHost", false, false, true, true, true, kAddr, false, false, false, false, std::nullopt, {}, {}},
        BranchCase{"LogoutStopsTheHost", true, true, false, true, true, kAddr, false, false, false, true, std::nullopt, kLoggedOut, {}},
        BranchCase{"LoggedOutWithoutHost", false, true, false, true, true, kAddr, false, false, false, false, std::nullopt, {}, {}},
        BranchCase{"NetworkDownStopsTheHost", true, true, true, true, false, std::nullopt, false, false, false, true, kWait, kNetworkGone, {}},
        BranchCase{"UpWithoutAddressWaits", false, true, true, true, true, std::nullopt, false, false, false, false, kWait, {}, {}},
        BranchCase{"NetworkUpStartsOnItsAddress", false, true, true, true, true, kAddr, false, true, true, false, std::nullopt, kNetworkBack, kAddr},
        BranchCase{"AllInterfacesStartWithoutNetwork", false, true, true, false, false, std::nullopt, false, true, true, false, std::nullopt, {}, std::nullopt},
        BranchCase{"AddressChangeRebinds", true, true, true, true, true, kOther, false, false, false, true, kRebind, kAddressChanged, {}},
        BranchCase{"RestartRebindsQuietly", true, true, true, true, true, kAddr, true, false, false, true, kRebind, {}, {}},
        BranchCase{"AllInterfacesIgnoreTheAddress", true, true, true, false, true, kOther, false, true, false, false, std::nullopt, {}, {}},
        BranchCase{"NothingChanged", true, true, true, true, true, kAddr, false, true, false, false, std::nullopt, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, RebindStartsOnTheNewAddressOnceTheOldHostHasStopped) {
  auto& service = running();
  log_.clear();
  FakeHost* first = lastHost();
  first->report(Kind::listening);
  first->onClientsChange({{"id", "mac", "10.8.0.5:50000"}});
  network_.set(true, QStringLiteral("10.8.0.9"));
  service.coordinate();
  EXPECT_EQ(service.statusText(), QStringLiteral("正在重启"));
  EXPECT_EQ(service.statusDetail(), RemoteDesktopService::kRebindText);
  EXPECT_TRUE(service.viewers().empty());
  EXPECT_EQ(loggedCount(kAddressChanged), 1);

  now_ += 2s;
  service.coordinate();  // the old host still holds the port
  EXPECT_EQ(made(), 1u);
  first->completeStop();
  runQueued();  // the port is free: the step this brings starts the new host
  ASSERT_EQ(made(), 2u);
  EXPECT_EQ(hosts_.alive.size(), 1u);  // the old one is gone (its address may be the new one's)
  EXPECT_FALSE(service.hasStoppingServer());
  EXPECT_EQ(lastHost()->settings.bindAddress, std::optional<std::string>("10.8.0.9"));
  EXPECT_FALSE(logged(kNetworkBack));  // the network never went away
  EXPECT_EQ(service.stoppedReason(), std::nullopt);
}

TEST_F(ServiceFixture, AStopThatHangsIsGivenUpAfterFiveSeconds) {
  auto& service = running();
  FakeHost* first = lastHost();
  service.requestRestart();
  ASSERT_TRUE(service.hasStoppingServer());

  now_ += 4900ms;
  service.coordinate();
  EXPECT_EQ(made(), 1u);
  EXPECT_FALSE(logged(kGaveUp));

  now_ += 100ms;
  service.coordinate();
  EXPECT_EQ(loggedCount(kGaveUp), 1);
  ASSERT_EQ(made(), 2u);
  FakeHost* second = lastHost();
  EXPECT_TRUE(alive(first));  // kept until its own completion comes

  // The second one is stopped too; the first one's late completion must not clear its record.
  service.requestRestart();
  first->completeStop();
  runQueued();
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(service.hasStoppingServer());
  service.coordinate();
  EXPECT_EQ(made(), 2u);
  second->completeStop();
  runQueued();
  service.coordinate();
  EXPECT_EQ(made(), 3u);
}

TEST_F(ServiceFixture, BackOffHoldsEachStartByTheTable) {
  auto& service = running();
  const int delays[] = {5, 15, 30, 60, 60};
  for (int fault = 1; fault <= 5; ++fault) {
    SCOPED_TRACE(fault);
    FakeHost* host = lastHost();
    const std::size_t count = made();
    host->report(Kind::starting);
    host->report(Kind::failed, "端口 47801 已被占用，稍后会自动重试");
    EXPECT_EQ(service.consecutiveFaults(), fault);
    EXPECT_FALSE(service.hasServer());
    EXPECT_EQ(host->stops, 1);
    // The retired host goes on reporting until it has stopped: its empty list and zero
    // statistics are applied, its "stopped" is not (it would undo the back-off).
    host->onClientsChange({});
    host->onStatsChange({});
    host->report(Kind::stopped);
    host->completeStop();
    runQueued();
    EXPECT_EQ(service.status().kind, Kind::failed);
    EXPECT_EQ(service.statusText(), QStringLiteral("无法启动"));
    EXPECT_EQ(service.statusDetail(), QStringLiteral("端口 47801 已被占用，稍后会自动重试"));
    EXPECT_EQ(service.errorMessage(), QStringLiteral("端口 47801 已被占用，稍后会自动重试"));

    const auto delay = std::chrono::seconds(delays[fault - 1]);
    now_ += delay - 100ms;
    service.coordinate();
    EXPECT_EQ(made(), count) << "started before the back-off ran out";
    now_ += 100ms;
    service.coordinate();
    ASSERT_EQ(made(), count + 1);
    EXPECT_TRUE(logged(QStringLiteral("远程桌面主机已故障 %1 秒，自动重试第 %2 次").arg(delays[fault - 1]).arg(fault)));
    EXPECT_EQ(service.errorMessage(), std::nullopt);  // cleared at every start
  }
  lastHost()->report(Kind::listening);
  EXPECT_EQ(service.consecutiveFaults(), 0);
  EXPECT_EQ(service.faultedAt(), std::nullopt);
}

TEST_F(ServiceFixture, NoStartUntilThirtySecondsAfterTheThirdFailure) {
  auto& service = running(false);
  for (int i = 0; i < 3; ++i) {
    lastHost()->report(Kind::failed, "x");
    lastHost()->completeStop();
    runQueued();
    if (i < 2) {
      now_ += 60s;
      service.coordinate();
    }
  }
  ASSERT_EQ(made(), 3u);
  EXPECT_EQ(service.consecutiveFaults(), 3);
  for (int second = 1; second < 30; ++second) {
    now_ += 1s;
    service.coordinate();
  }
  EXPECT_EQ(made(), 3u);
  now_ += 1s;
  service.coordinate();
  EXPECT_EQ(made(), 4u);
}

TEST_F(ServiceFixture, ARestartRequestDuringTheBackOffStartsAtOnce) {
  auto& service = running();
  FakeHost* host = lastHost();
  host->report(Kind::failed, "x");
  host->report(Kind::failed, "x");  // a second report of the retired host counts nothing
  EXPECT_EQ(service.consecutiveFaults(), 1);
  host->completeStop();
  runQueued();
  now_ += 1s;
  service.requestRestart();
  EXPECT_EQ(made(), 2u);
  EXPECT_EQ(service.consecutiveFaults(), 0);
}

TEST_F(ServiceFixture, ReportsOfAnAbandonedHostNeverOverwriteTheCurrentOne) {
  auto& service = running(false);
  FakeHost* first = lastHost();
  service.requestRestart();
  now_ += 5s;
  service.coordinate();  // gives up on the first, starts the second
  ASSERT_EQ(made(), 2u);
  FakeHost* second = lastHost();
  second->report(Kind::listening);
  second->onClientsChange({{"a", "pc", "10.0.0.1:1"}});
  ASSERT_TRUE(alive(first));
  first->onClientsChange({});
  first->onStatsChange({});
  first->report(Kind::stopped);
  EXPECT_EQ(service.status().kind, Kind::listening);
  EXPECT_EQ(service.viewers().size(), 1u);
  first->completeStop();
  runQueued();
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(service.hasServer());
}

TEST_F(ServiceFixture, ViewerReportsBecomeNotifications) {
  running(false);
  FakeHost* host = lastHost();
  host->onViewerConnected("老王的电脑");
  host->onViewerDisconnected("老王的电脑");
  host->onViewerRejected("10.8.0.7:51234", "PIN 错误");
  ASSERT_EQ(notes_.size(), 3u);
  for (const auto& note : notes_) EXPECT_EQ(note.first, QStringLiteral("远程桌面"));
  EXPECT_EQ(notes_[0].second, QStringLiteral("老王的电脑 已连接到你的桌面。"));
  EXPECT_EQ(notes_[1].second, QStringLiteral("老王的电脑 已断开。"));
  EXPECT_EQ(notes_[2].second, QStringLiteral("已拒绝来自 10.8.0.7:51234 的连接：PIN 错误"));
}

TEST_F(ServiceFixture, LosingTheNetworkModelCountsAsDown) {
  auto& service = make();
  settings_->setRemoteDesktopEnabled(true);
  {
    FakeNetwork network;
    network.up = true;
    network.address = QStringLiteral("10.8.0.2");
    service.attach(&network, &login_);
    ASSERT_TRUE(service.hasServer());
  }
  service.coordinate();
  EXPECT_FALSE(service.hasServer());
  EXPECT_EQ(service.stoppedReason(), RemoteDesktopService::kOverlayWaitText);
}

// ---- what wakes the service ------------------------------------------------------------------

// How often the event loop goes to sleep over `window` (each sleep ends in a wake-up): the quit
// timer's own wait and its return make the floor of 2.
int loopSleepsOver(std::chrono::milliseconds window) {
  runQueued();
  int sleeps = 0;
  QEventLoop loop;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  const auto counting = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { ++sleeps; });
  QTimer::singleShot(window, &loop, &QEventLoop::quit);
  loop.exec();
  QObject::disconnect(counting);
  return sleeps;
}

// Switched off, logged out, waiting for the network or listening with nobody connected: the
// service has nothing to wait for, so it never wakes the program. The first case is long enough
// to span a one-second and a two-second period, with the product's own permission period.
TEST_F(ServiceFixture, AServiceWithNothingToWaitForNeverWakesTheLoop) {
  struct Idle {
    const char* name;
    bool enabled;
    bool loggedIn;
    bool networkUp;
    bool hostRuns;
    std::chrono::milliseconds window;
  };
  const Idle cases[] = {
      {"switched off", false, true, true, false, 2300ms},
      {"logged out", true, false, true, false, 300ms},
      {"waiting for the network", true, true, false, false, 300ms},
      {"listening, no viewer", true, true, true, true, 300ms},
  };
  for (const Idle& c : cases) {
    SCOPED_TRACE(c.name);
    settings_->setRemoteDesktopEnabled(c.enabled);
    settings_->setRemoteDesktopOverlayOnly(true);
    login_.loggedIn = c.loggedIn;
    network_.up = c.networkUp;
    network_.address = QStringLiteral("10.8.0.2");
    auto deps = dependencies();
    deps.permissionInterval = RemoteDesktopServiceDependencies{}.permissionInterval;  // the product's
    auto& service = make(deps);
    service.attach(&network_, &login_);
    ASSERT_EQ(service.hasServer(), c.hostRuns);
    if (c.hostRuns) lastHost()->report(Kind::listening);
    EXPECT_EQ(service.nextWake(), std::nullopt);
    EXPECT_FALSE(service.permissionsWatched());
    EXPECT_LE(loopSleepsOver(c.window), 2);
    service_.reset();
  }
}

// Every input of the step reaches it through a signal: the switch, the network, the login and the
// old host's stop completing. Nobody calls coordinate() here.
TEST_F(ServiceFixture, StepsFollowTheSettingsTheNetworkAndTheLogin) {
  settings_->setRemoteDesktopOverlayOnly(true);
  auto& service = make();
  service.attach(&network_, &login_);
  settings_->setRemoteDesktopEnabled(true);
  ASSERT_TRUE(processEventsUntil([&] { return service.stoppedReason() == RemoteDesktopService::kOverlayWaitText; }));
  EXPECT_EQ(made(), 0u);

  network_.set(true, QStringLiteral("10.8.0.2"));
  ASSERT_TRUE(processEventsUntil([&] { return made() == 1u; }));
  EXPECT_TRUE(logged(kNetworkBack));
  FakeHost* first = lastHost();
  first->report(Kind::listening);

  network_.set(true, QStringLiteral("10.8.0.9"));
  ASSERT_TRUE(processEventsUntil([&] { return first->stops == 1; }));
  EXPECT_EQ(service.statusText(), QStringLiteral("正在重启"));
  first->completeStop();  // the port is free: the new host starts without any other event
  ASSERT_TRUE(processEventsUntil([&] { return made() == 2u; }));
  EXPECT_EQ(lastHost()->settings.bindAddress, std::optional<std::string>("10.8.0.9"));

  login_.set(false);
  ASSERT_TRUE(processEventsUntil([&] { return lastHost()->stops == 1; }));
  EXPECT_TRUE(logged(kLoggedOut));
  lastHost()->completeStop();
  login_.set(true);
  ASSERT_TRUE(processEventsUntil([&] { return made() == 3u; }));

  settings_->setRemoteDesktopEnabled(false);
  ASSERT_TRUE(processEventsUntil([&] { return lastHost()->stops == 1; }));
  EXPECT_EQ(service.statusText(), QStringLiteral("未开启"));
}

// The two waits by time: a failed host's back-off and a stop that does not complete. The wake-up
// is armed for the deadline and gone once nothing is waited for. The service's clock runs in real
// time here, from wherever the test moves it.
TEST_F(ServiceFixture, WakesOnlyAtTheEndOfABackOffOrOfTheStopPatience) {
  const auto realStart = std::chrono::steady_clock::now();
  auto deps = dependencies();
  deps.clock = [this, realStart] { return now_ + (std::chrono::steady_clock::now() - realStart); };
  settings_->setRemoteDesktopEnabled(true);
  settings_->setRemoteDesktopOverlayOnly(false);
  auto& service = make(deps);
  service.attach(&network_, &login_);
  const auto left = [&] { return service.nextWake().value_or(deps.clock()) - deps.clock(); };

  lastHost()->report(Kind::failed, "x");
  EXPECT_GT(left(), 4s);
  EXPECT_LE(left(), 5s);
  // The stop completes with 100 ms of the back-off left; the step it brings re-arms the wake-up
  // for that, and the wake-up starts the next host with no other help.
  now_ += 4900ms;
  lastHost()->completeStop();
  ASSERT_TRUE(processEventsUntil([&] { return made() == 2u; }));
  EXPECT_TRUE(logged(QStringLiteral("远程桌面主机已故障 5 秒，自动重试第 1 次")));
  lastHost()->report(Kind::listening);
  EXPECT_EQ(service.nextWake(), std::nullopt);

  // A restart whose old host never lets go of its port: woken when the 5 s are over, the step
  // gives up on it and starts the next one.
  FakeHost* hung = lastHost();
  service.requestRestart();
  EXPECT_GT(left(), 4s);
  EXPECT_LE(left(), 5s);
  now_ += 4900ms;
  service.coordinate();  // still waiting; the wake-up now comes 100 ms from here
  EXPECT_EQ(made(), 2u);
  ASSERT_TRUE(processEventsUntil([&] { return made() == 3u; }));
  EXPECT_TRUE(logged(kGaveUp));
  EXPECT_TRUE(alive(hung));
  EXPECT_EQ(service.nextWake(), std::nullopt);
}

// ---- captions --------------------------------------------------------------------------------

struct CaptionCase {
  const char* name;
  Kind kind;
  int viewers;
  bool overlayOnly;
  std::optional<QString> address;  // the network's overlay address
  std::optional<QString> reason;
  QString caption;
  std::optional<QString> detail;
};

class CaptionTest : public ServiceFixture, public ::testing::WithParamInterface<CaptionCase> {};

TEST_P(CaptionTest, CaptionAndDetail) {
  const CaptionCase& c = GetParam();
  settings_->setRemoteDesktopOverlayOnly(c.overlayOnly);
  settings_->setRemoteDesktopEnabled(true);
  network_.up = true;
  network_.address = c.address;
  auto& service = make();
  service.attach(&network_, &login_);
  if (c.reason == kRebind) {
    service.requestRestart();
  }
  if (c.kind != Kind::stopped) {
    ASSERT_NE(lastHost(), nullptr);
    std::vector<ConnectedClient> viewers;
    if (c.viewers >= 1) viewers.push_back({"1", "老王的电脑", "10.8.0.7:50001"});
    if (c.viewers >= 2) viewers.push_back({"2", "ubuntu", "10.8.0.8:50002"});
    lastHost()->report(c.kind, c.kind == Kind::failed ? "无法监听 47801 端口" : "");
    lastHost()->onClientsChange(viewers);
  }
  EXPECT_EQ(service.stoppedReason(), c.reason);
  EXPECT_EQ(service.statusText(), c.caption);
  EXPECT_EQ(service.statusDetail(), c.detail);
}

INSTANTIATE_TEST_SUITE_P(
    Captions, CaptionTest,
    ::testing::Values(
        CaptionCase{"ListeningOnAllInterfaces", Kind::listening, 0, false, QStringLiteral("10.8.0.2"), std::nullopt,
                    QStringLiteral("正在等待连接"), QStringLiteral("监听本机所有网卡的 47801 端口，等对方连进来。")},
        CaptionCase{"ListeningOnTheOverlay", Kind::listening, 0, true, QStringLiteral("10.8.0.2"), std::nullopt,
                    QStringLiteral("正在等待连接"), QStringLiteral("监听 10.8.0.2 的 47801 端口，等对方连进来。")},
        CaptionCase{"OneViewer", Kind::listening, 1, false, std::nullopt, std::nullopt,
                    QStringLiteral("正在被远程控制"), QStringLiteral("老王的电脑（10.8.0.7:50001）")},
        CaptionCase{"TwoViewers", Kind::listening, 2, false, std::nullopt, std::nullopt, QStringLiteral("正在被远程控制"),
                    QStringLiteral("老王的电脑（10.8.0.7:50001）、ubuntu（10.8.0.8:50002）")},
        CaptionCase{"Failed", Kind::failed, 0, false, std::nullopt, std::nullopt, QStringLiteral("无法启动"),
                    QStringLiteral("无法监听 47801 端口")},
        CaptionCase{"Starting", Kind::starting, 0, false, std::nullopt, std::nullopt, QStringLiteral("正在启动"), std::nullopt},
        CaptionCase{"WaitingForTheNetwork", Kind::stopped, 0, true, std::nullopt, kWait,
                    QStringLiteral("等待组网连接"), kWait},
        CaptionCase{"Restarting", Kind::stopped, 0, false, std::nullopt, kRebind,
                    QStringLiteral("正在重启"), kRebind}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceFixture, OffCaption) {
  auto& service = make();
  service.attach(&network_, &login_);
  EXPECT_EQ(service.statusText(), QStringLiteral("未开启"));
  EXPECT_EQ(service.statusDetail(), std::nullopt);
}

TEST_F(ServiceFixture, LogoutWithAViewerStopsAndShowsOff) {
  auto& service = running();
  lastHost()->report(Kind::listening);
  lastHost()->onClientsChange({{"1", "pc", "10.8.0.7:1"}});
  login_.set(false);
  service.coordinate();
  EXPECT_EQ(lastHost()->stops, 1);
  EXPECT_TRUE(logged(kLoggedOut));
  EXPECT_EQ(service.statusText(), QStringLiteral("未开启"));
  EXPECT_TRUE(service.viewers().empty());
}

}  // namespace
}  // namespace veltrune::rd::test

namespace veltrune::rd::test {
namespace {

// The switch going off (or the login, or the network) after a failure shows "未开启" (or the
// wait for the network), not the failure of a host that no longer should run.
TEST_F(ServiceFixture, SwitchingOffAfterAFailureShowsOff) {
  auto& service = running(false);
  lastHost()->report(HostStatus::Kind::failed, "无法监听 47801 端口");
  settings_->setRemoteDesktopEnabled(false);
  service.coordinate();
  EXPECT_EQ(service.status().kind, HostStatus::Kind::stopped);
  EXPECT_EQ(service.statusText(), QStringLiteral("未开启"));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("无法监听 47801 端口"));  // until the next start

  settings_->setRemoteDesktopEnabled(true);
  settings_->setRemoteDesktopOverlayOnly(true);
  network_.up = false;
  service.coordinate();
  EXPECT_EQ(service.statusText(), QStringLiteral("等待组网连接"));
}

}  // namespace
}  // namespace veltrune::rd::test
