// The network-diagnosis and site-detail sheets under the offscreen platform with fake models.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <QTemporaryDir>

#include "App/Core/LogStore.h"
#include "App/Core/LaunchAtLogin.h"
#include "App/Screens/Pages/InstallPages.h"
#include "App/Screens/Pages/LogsView.h"
#include "App/Screens/Pages/SettingsView.h"
#include "App/Screens/Pages/TeamNavView.h"
#include "App/Screens/Pages/RemoteDesktopView.h"
#include "App/Screens/Window/MainView.h"
#include "App/Screens/Sheets/DiagnosisSheet.h"
#include "App/Screens/Sheets/SiteDetailSheet.h"
#include "App/Screens/Style/Widgets.h"
#include "Fakes.h"
#include "PagesFakes.h"

namespace veltrune::screens {
namespace {

using testing::runQueued;
using testing::World;
using S = network::DiagnosisStatus;
using P = network::MemberCard::ProbeStatus;

// Drives the sheet through one whole run using a fake whose steps move only when the test says so.
// The buttons are read before, during and after the run, because their state depends on whether a
// run is going and not on the state of the single steps.
TEST(DiagnosisSheet, RunsWhenShownButtonsFollowTheRunAndCopyTheReport) {
  World w;
  // The test keeps the raw pointer to steer the fake and never deletes it. It is used only while
  // the sheet that received it is alive.
  auto* diagnosis = new testing::FakeDiagnosis;
  DiagnosisSheet sheet(diagnosis, w.desktop);
  EXPECT_EQ(sheet.size(), QSize(560, 520));
  // Before the first run: no steps, copy disabled.
  EXPECT_TRUE(diagnosis->steps().empty());
  EXPECT_FALSE(sheet.copyButton()->isEnabled());
  sheet.show();
  // show() itself starts the run, so the count is already 1 without a turn of the event loop.
  EXPECT_EQ(diagnosis->runs, 1);
  EXPECT_EQ(sheet.findChildren<QWidget*>(QStringLiteral("diagnosisStep")).size(), 3);
  EXPECT_EQ(sheet.rerunButton()->text(), QStringLiteral("检测中…"));
  EXPECT_FALSE(sheet.rerunButton()->isEnabled());
  EXPECT_FALSE(sheet.copyButton()->isEnabled());
  EXPECT_EQ(sheet.copyButton()->text(), QStringLiteral("复制结果"));
  sheet.hide();
  sheet.show();  // a second appearance during a run starts nothing new
  EXPECT_EQ(diagnosis->steps().size(), 3u);

  // The first step is set twice. Only its latest text may survive, as the copied report further
  // down shows: it has the 3/3 line and no trace of the running text.
  diagnosis->setStep(0, S::running, QStringLiteral("正在检测百度…（1/3）"));
  diagnosis->setStep(0, S::passed, QStringLiteral("3/3 个站点可达"));
  diagnosis->setStep(1, S::failed, QStringLiteral("节点：不可达"));
  diagnosis->setStep(2, S::skipped, QString());
  // findChildren() also returns widgets that are waiting for deferred deletion, so queued work is
  // run before the cards are counted.
  runQueued();
  const auto cards = sheet.findChildren<QWidget*>(QStringLiteral("diagnosisStep"));
  ASSERT_EQ(cards.size(), 3);
  // A step without detail shows only its icon and name.
  int details = 0;
  // Two steps carry a detail text and the skipped one has an empty string, so the sum is 1 + 1 + 0
  // = 2.
  for (QWidget* card : cards) details += int(card->findChildren<QLabel*>(QStringLiteral("diagnosisDetail")).size());
  EXPECT_EQ(details, 2);
  // All three steps have ended, yet copying stays off until the run as a whole reports its end
  // through finish().
  EXPECT_FALSE(sheet.copyButton()->isEnabled());

  diagnosis->finish();
  EXPECT_EQ(sheet.rerunButton()->text(), QStringLiteral("重新检测"));
  EXPECT_TRUE(sheet.rerunButton()->isEnabled());
  // A click on a disabled button does nothing, so going on would leave no copied text to look at.
  ASSERT_TRUE(sheet.copyButton()->isEnabled());
  sheet.copyButton()->click();
  ASSERT_EQ(w.desktop.copied.size(), 1u);
  // Each step gives its bracketed title and a line for its detail, with an empty line between
  // steps. A step without detail keeps its title and the line break after it, hence the text ends
  // in a newline.
  EXPECT_EQ(w.desktop.copied[0], QStringLiteral("【互联网检测】\n3/3 个站点可达\n\n【节点连通性检测】\n节点：不可达\n\n【站点网段冲突检测】\n"));

  sheet.rerunButton()->click();
  // The count is 3 and not 2 because it counts requests: the second show() reached the fake too,
  // although the run in progress went on.
  EXPECT_EQ(diagnosis->runs, 3);
  EXPECT_TRUE(diagnosis->isRunning());
  // Escape closes it at any time, also during a run.
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_FALSE(sheet.isVisible());
}

// A site that has everything the sheet can check: an address to probe and two subnets to compare
// and scan. Tests that need less reset the optional fields on their copy.
network::MemberCard siteCard() {
  auto m = testing::site("9", "上海办公室");
  m.probeAddress = "10.8.0.20";
  m.siteCidrs = "10.20.0.0/16,192.168.1.0/24";
  return m;
}

// The texts come from static functions of plain values, so the table needs no sheet, no fake and
// no waiting.
TEST(SiteDetailSheet, StatusLinesAndTheLatencyBoundary) {
  EXPECT_EQ(SiteDetailSheet::tunnelTitle(std::nullopt), QStringLiteral("隧道连通性"));
  // An address that is present but empty counts as no address; otherwise the title would show a
  // port with nothing before it.
  EXPECT_EQ(SiteDetailSheet::tunnelTitle(std::string()), QStringLiteral("隧道连通性"));
  EXPECT_EQ(SiteDetailSheet::tunnelTitle(std::string("10.8.0.20")), QStringLiteral("隧道连通性（虚拟IP 10.8.0.20:51258）"));
  // A null warning means that none may be given. 300 ms is the last latency without a warning and
  // 301 ms the first with one. The address flag decides the text for idle, where a missing address
  // is the reason that nothing can be checked.
  const struct { P status; bool address; std::int64_t ms; const char* line; const char* warning; } rows[] = {
      {P::idle, true, 0, "未检测", nullptr},
      {P::idle, false, 0, "站点未分配虚拟IP，无法检测", nullptr},
      {P::checking, true, 0, "检测中…", nullptr},
      {P::connected, true, 300, "已连通 · 延迟 300ms", nullptr},
      {P::connected, true, 301, "已连通 · 延迟 301ms", "隧道延迟较高（301ms），站点内服务可能出现卡顿。"},
      {P::failed, true, 0, "不通", nullptr},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(SiteDetailSheet::statusLine(row.status, row.address, row.ms), QString::fromUtf8(row.line));
    const auto warning = SiteDetailSheet::latencyWarning(row.status, row.ms);
    EXPECT_EQ(warning.has_value(), row.warning != nullptr) << row.line;
    if (row.warning) {
      EXPECT_EQ(*warning, QString::fromUtf8(row.warning));
    }
  }
}

// The fake keeps the callbacks of each probe and scan, and the test calls them by hand. That holds
// the sheet still between two stages, so their order can be seen and not just their result.
TEST(SiteDetailSheet, StartUpRunsOverlapThenTunnelThenScan) {
  testing::FakeSiteChecks checks;
  // The site's second subnet collides with the local one; every piece is tested.
  checks.locals = {{"eth0", *network::IPv4Subnet::fromCidr("192.168.1.77/24")}};
  SiteDetailSheet sheet(siteCard(), checks);
  EXPECT_EQ(sheet.size(), QSize(520, 560));
  sheet.show();
  ASSERT_TRUE(sheet.overlapMessage().has_value());
  EXPECT_EQ(*sheet.overlapMessage(),
            QStringLiteral("站点网段 192.168.1.0/24 与本机所在网段 192.168.1.77/24 冲突，访问该网段的流量不会走隧道。"));
  ASSERT_EQ(checks.probes.size(), 1u);
  EXPECT_EQ(checks.probes[0].host, QStringLiteral("10.8.0.20"));
  EXPECT_EQ(checks.probes[0].port, 51258);
  EXPECT_EQ(checks.probes[0].timeout, 3.0);
  EXPECT_TRUE(checks.scans.empty());  // the scan waits for the tunnel check
  EXPECT_EQ(sheet.probeStatus(), P::checking);
  EXPECT_FALSE(sheet.recheckButton()->isEnabled());
  // Only a running scan blocks the rescan button; a pending tunnel check does not.
  EXPECT_TRUE(sheet.rescanButton()->isEnabled());
  // Before the first scan the host box is an empty list, not the empty-result text.
  EXPECT_FALSE(testing::child<TextLabel>(&sheet, QStringLiteral("noHosts"))->isVisibleTo(&sheet));

  // A failed probe still releases the scan: the scan waits for the end of the check, not for its
  // success.
  checks.probes[0].done({false, 0});
  EXPECT_EQ(sheet.probeStatus(), P::failed);
  EXPECT_TRUE(testing::child<TextLabel>(&sheet, QStringLiteral("slowStartHint"))->isVisibleTo(&sheet));
  EXPECT_EQ(testing::child<TextLabel>(&sheet, QStringLiteral("tunnelStatus"))->text(), QStringLiteral("不通"));
  ASSERT_EQ(checks.scans.size(), 1u);
  EXPECT_EQ(checks.scans[0].first, QStringLiteral("10.20.0.0/16,192.168.1.0/24"));
  EXPECT_TRUE(sheet.isScanning());
  EXPECT_FALSE(sheet.rescanButton()->isEnabled());
  // An empty result is a result. hasScanned() tells it from the time before the first scan, when
  // the same empty list shows no text.
  checks.scans[0].second({});
  EXPECT_TRUE(sheet.hasScanned());
  EXPECT_TRUE(testing::child<TextLabel>(&sheet, QStringLiteral("noHosts"))->isVisibleTo(&sheet));

  // Re-check and re-scan from the buttons.
  sheet.recheckButton()->click();
  EXPECT_EQ(testing::child<TextLabel>(&sheet, QStringLiteral("tunnelStatus"))->text(), QStringLiteral("检测中…"));
  // A successful but slow answer, 1 ms over the limit: the status turns green, the latency warning
  // appears, and the hint left by the failed check goes away.
  checks.probes[1].done({true, 301});
  EXPECT_EQ(testing::child<TextLabel>(&sheet, QStringLiteral("tunnelStatus"))->role(), ColorRole::green);
  EXPECT_TRUE(testing::child<TextLabel>(&sheet, QStringLiteral("latencyWarning"))->isVisibleTo(&sheet));
  EXPECT_FALSE(testing::child<TextLabel>(&sheet, QStringLiteral("slowStartHint"))->isVisibleTo(&sheet));
  sheet.rescanButton()->click();
  checks.scans[1].second({{"10.20.0.3", 12}, {"10.20.0.9", 40}});
  EXPECT_EQ(sheet.findChildren<QWidget*>(QStringLiteral("hostRow")).size(), 2);
  EXPECT_FALSE(testing::child<TextLabel>(&sheet, QStringLiteral("noHosts"))->isVisibleTo(&sheet));
  EXPECT_EQ(checks.probes.size(), 2u);  // the overlap check is not repeated, nor the start-up
}

// With neither address nor subnets, the start-up and both buttons must find nothing to do. The
// clicks matter because they reach the checks by another way than show().
TEST(SiteDetailSheet, NoAddressAndNoSubnetsProbesAndScansNothing) {
  testing::FakeSiteChecks checks;
  auto m = siteCard();
  m.probeAddress.reset();
  m.siteCidrs.reset();
  SiteDetailSheet sheet(m, checks);
  sheet.show();
  sheet.recheckButton()->click();
  sheet.rescanButton()->click();
  EXPECT_TRUE(checks.probes.empty());
  EXPECT_TRUE(checks.scans.empty());
  EXPECT_EQ(sheet.probeStatus(), P::idle);
  EXPECT_EQ(testing::child<TextLabel>(&sheet, QStringLiteral("tunnelStatus"))->text(), QStringLiteral("站点未分配虚拟IP，无法检测"));
  EXPECT_FALSE(sheet.overlapMessage().has_value());
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_FALSE(sheet.isVisible());
}

}  // namespace
}  // namespace veltrune::screens

namespace veltrune::screens {
namespace {

// The main window hosts the new pages and sheets through installPages; other pages still come
// from the factory that was there.
TEST(InstallPages, MainWindowHostsThePagesAndSheets) {
  World w;
  w.app.loggedIn = true;
  LogStore store;
  testing::FakeTeamNav teamNav;
  testing::FakeSiteChecks checks;
  // The autostart entry goes to a temporary folder that is removed with the test, so the user's
  // own login items stay untouched.
  QTemporaryDir home;
  LaunchAtLogin launch(home.filePath(QStringLiteral("autostart")), QStringLiteral("/usr/bin/veltrune"));
  ScreenContext ctx = w.context();
  int otherPages = 0;
  // Set before installPages(), which keeps this factory for pages it does not build itself. The
  // counter shows when it is reached, and its null answer makes the window use a placeholder.
  ctx.pageFactory = [&otherPages](AppPage, QWidget*) -> QWidget* {
    ++otherPages;
    return nullptr;
  };
  PagesContext pages;
  pages.logStore = &store;
  pages.teamNav = &teamNav;
  pages.launchAtLogin = &launch;
  pages.siteChecks = &checks;
  pages.makeDiagnosis = [](QObject* parent) -> DiagnosisPort* { return new testing::FakeDiagnosis(parent); };
  // Also fills in showDiagnosis and showSiteDetail, which are called below. It has to run before
  // the MainView is built from the context.
  installPages(ctx, pages);
  ctx.fileShare = nullptr;  // a program without the share: its page is asked of the factory
  MainView view(ctx);
  view.resize(900, 620);
  view.show();
  w.app.setPage(AppPage::logs);
  EXPECT_NE(qobject_cast<LogsView*>(view.currentPage()), nullptr);
  w.app.setPage(AppPage::teamNav);
  EXPECT_NE(qobject_cast<TeamNavView*>(view.currentPage()), nullptr);
  runQueued();  // a page added to a shown window is shown from the event queue
  EXPECT_EQ(teamNav.pending.size(), 1u);  // loads when it appears
  w.app.setPage(AppPage::settings);
  EXPECT_NE(qobject_cast<SettingsView*>(view.currentPage()), nullptr);
  w.app.setPage(AppPage::remoteDesktop);
  EXPECT_NE(qobject_cast<RemoteDesktopView*>(view.currentPage()), nullptr);
  EXPECT_EQ(otherPages, 0);
  w.app.setPage(AppPage::fileShare);
  EXPECT_EQ(otherPages, 1);
  EXPECT_EQ(view.currentPage()->objectName(), QStringLiteral("placeholderPage"));

  ASSERT_TRUE(ctx.showDiagnosis && ctx.showSiteDetail);
  // The view is passed as the parent, which is why the sheet can be found among its children
  // afterwards.
  ctx.showDiagnosis(&view);
  auto* diagnosis = view.findChild<DiagnosisSheet*>();
  ASSERT_NE(diagnosis, nullptr);
  EXPECT_TRUE(diagnosis->diagnosis().isRunning());
  // Closes the first sheet before the second one opens over the same window.
  diagnosis->reject();
  ctx.showSiteDetail(testing::site("5", "机房"), &view);
  ASSERT_NE(view.findChild<SiteDetailSheet*>(), nullptr);
  // Opening the site sheet was enough to start its tunnel check.
  EXPECT_EQ(checks.probes.size(), 1u);
}

}  // namespace
}  // namespace veltrune::screens
