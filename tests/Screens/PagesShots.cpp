// Screenshots of the logs, team-navigation and settings pages in the main window and of the two
// network sheets, light and dark, written beside the other screens' (VELTRUNE_SCREENSHOT_DIR).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include "App/Screens/Window/MainView.h"
#include "App/Shell/MainWindow.h"
#include "App/Screens/Sheets/DiagnosisSheet.h"
#include "App/Screens/Sheets/SiteDetailSheet.h"
#include "Fakes.h"
#include "PagesFakes.h"
#include "ShotChecks.h"
#include "ShotSupport.h"
#include "tests/Support/Wait.h"

namespace veltrune::screens {
namespace {

using testing::runQueued;
using testing::World;

// Each test builds a window or sheet over fakes, drives it into one state after another and hands
// each state to save(), which shows it, lets it settle, writes the picture and searches the same
// picture for layout problems. Requests held by the fakes are answered from the test, so a
// "loading" picture lasts as long as the test wants. The suite is instantiated for both values of
// a bool, so every test runs once light and once dark.
class PagesShots : public testing::ShotFixture {
 protected:
  // A default QSize is invalid (-1 x -1), so leaving `size` out keeps whatever size the widget
  // has. An ASSERT in here returns from save() alone: the calling test records the failure and
  // goes on to its next picture.
  void save(QWidget& w, const QString& name, QSize size = {}) {
    if (size.isValid()) w.resize(size);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, veltrune::testing::kMustHappenWithinMs));
    runQueued();
    // Time for timers and late layout work that start only once the window is exposed; the
    // runQueued() after it delivers what they posted.
    QTest::qWait(200);
    runQueued();
    const QString path = shotPath(name);
    // grab() renders the widget itself instead of reading the screen, so another window lying
    // above it cannot get into the picture.
    const QPixmap picture = w.grab();
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
    // Checked after the file is written, so a picture with problems is still there to look at.
    const QStringList problems = testing::shotProblems(w, picture.toImage());
    EXPECT_TRUE(problems.isEmpty()) << path.toStdString() << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString();
  }
};

TEST_P(PagesShots, Logs) {
  testing::PagesWorld p;
  // A fixed time, so the times in the picture do not change from run to run.
  const QDateTime t0(QDate(2026, 12, 16), QTime(9, 30, 0));
  const struct { LogEntry::Level level; const char* text; } lines[] = {
      {LogEntry::Level::info, "用户 li.ming 登录成功"},
      {LogEntry::Level::info, "正在获取节点列表"},
      {LogEntry::Level::debug, "节点 上海-01 延迟 23 ms"},
      {LogEntry::Level::info, "隧道已连接，本机组网 IP 10.8.0.7"},
      {LogEntry::Level::warning, "站点 北京机房 的诊断端口暂时不通"},
      {LogEntry::Level::error, "获取组网成员失败：The request timed out."},
      {LogEntry::Level::info, "远程桌面：listening on 10.8.0.7:47801"},
  };
  int i = 0;
  // `i` runs on across the rounds: 6 rounds of 7 lines give 42 entries, one second apart, from
  // 09:30:00 to 09:30:41.
  for (int round = 0; round < 6; ++round)
    for (const auto& line : lines) p.store.append(line.level, QString::fromUtf8(line.text), t0.addSecs(i++));
  p.w.app.setPage(AppPage::logs);
  MainWindow window(p.context);
  save(window, QStringLiteral("main-logs"), {900, 620});
}

TEST_P(PagesShots, TeamNav) {
  testing::PagesWorld p;
  p.w.app.setPage(AppPage::teamNav);
  {
    MainWindow window(p.context);
    window.resize(900, 620);
    window.show();
    runQueued();
    ASSERT_FALSE(p.teamNav.pending.empty());
    // Answered completions stay in `pending`, so back() reaches the request of the window just
    // made; front() would still be the first window's in the blocks below.
    p.teamNav.pending.back()(TeamNav{true, "", {{"OA 办公系统", "https://oa.example.test/portal", std::nullopt},
                                                {"Wiki", "https://wiki.example.test", std::nullopt},
                                                {"GitLab", "https://git.example.test/groups/platform/-/merge_requests?state=opened", std::nullopt},
                                                {"报销", "http://expense.example.test", std::nullopt},
                                                {"邮箱", "https://mail.example.test", std::nullopt}}});
    save(window, QStringLiteral("main-teamnav"));
  }
  {
    MainWindow window(p.context);
    window.resize(900, 620);
    window.show();
    runQueued();
    // Not a team and no links: the page introduces the team edition, with this address behind it.
    p.teamNav.pending.back()(TeamNav{false, "https://www.example.test/team", {}});
    save(window, QStringLiteral("main-teamnav-intro"));
  }
  {
    MainWindow window(p.context);
    window.resize(900, 620);
    window.show();
    runQueued();
    p.teamNav.pending.back()(api::errors::teamNavFailed());
    save(window, QStringLiteral("main-teamnav-failed"));
  }
}

TEST_P(PagesShots, Settings) {
  testing::PagesWorld p;
  // Set before the window exists, so the page finds the failure when it is built and no signal is
  // needed.
  p.w.installer.message = QStringLiteral("没有系统总线，无法管理隧道服务 packetmoor.service");
  p.w.installer.state_ = InstallerPort::State::failed;
  p.w.app.setPage(AppPage::settings);
  MainWindow window(p.context);
  save(window, QStringLiteral("main-settings"), {900, 620});
}

// The file-share page: off, on, and failing to listen; a folder chosen while the page is shown
// takes the row's free width (it is shortened only where the row has no more to give).
TEST_P(PagesShots, FileShare) {
  testing::PagesWorld p;
  p.w.app.setPage(AppPage::fileShare);
  MainWindow window(p.context);
  save(window, QStringLiteral("main-fileshare"), {900, 620});
  p.w.fileShare.setChosenDirectory(QStringLiteral("/home/li.ming/Documents/projects/2026-shared-with-colleagues/fileshare"));
  // Plain fields of the fake: all are set first, then one signal tells the page, which so never
  // draws a half-changed state.
  p.w.fileShare.enabled = true;
  p.w.fileShare.running = true;
  emit p.w.fileShare.runningChanged();
  save(window, QStringLiteral("main-fileshare-on"));
  p.w.fileShare.running = false;
  p.w.fileShare.error = QStringLiteral("无法在 30000 端口上监听：Address already in use");
  emit p.w.fileShare.changed();
  save(window, QStringLiteral("main-fileshare-error"), {820, 560});
}

TEST_P(PagesShots, DiagnosisSheet) {
  World w;
  auto* diagnosis = new testing::FakeDiagnosis;
  DiagnosisSheet sheet(diagnosis, w.desktop);
  // setStep() indexes the step list without a check, and the list is empty until run() fills in
  // its three steps. The test never calls run() itself; the sheet has done so by the time it is
  // shown.
  sheet.show();
  diagnosis->setStep(0, network::DiagnosisStatus::passed, QStringLiteral("3/3 个站点可达\n百度：18 ms\n腾讯：21 ms\nQuorlane：35 ms"));
  diagnosis->setStep(1, network::DiagnosisStatus::running, QStringLiteral("正在检测上海-01…（2/4）"));
  save(sheet, QStringLiteral("diagnosis-running"));
  diagnosis->setStep(1, network::DiagnosisStatus::failed, QStringLiteral("2/4 个节点可达\n上海-01：23 ms\n广州-02：31 ms\n北京-03：不可达\n成都-04：不可达"));
  diagnosis->setStep(2, network::DiagnosisStatus::skipped, QStringLiteral("没有站点网段，无需检测。"));
  diagnosis->finish();
  save(sheet, QStringLiteral("diagnosis-done"));
}

TEST_P(PagesShots, SiteSheet) {
  testing::FakeSiteChecks checks;
  checks.locals = {{"eth0", *network::IPv4Subnet::fromCidr("192.168.1.77/24")}};
  auto m = testing::site("3", "上海办公室");
  m.siteCidrs = "192.168.1.0/24,10.20.0.0/16";
  SiteDetailSheet sheet(m, checks);
  sheet.show();
  // The probe is held unanswered, which keeps the sheet in its checking state for the first
  // picture.
  ASSERT_EQ(checks.probes.size(), 1u);
  save(sheet, QStringLiteral("site-checking"));
  checks.probes[0].done({true, 342});
  ASSERT_EQ(checks.scans.size(), 1u);
  checks.scans[0].second({{"192.168.1.1", 12}, {"192.168.1.10", 15}, {"192.168.1.23", 48}});
  save(sheet, QStringLiteral("site-connected"));
  // The fake never drops a request, so the second probe is probes[1] and the second scan scans[1].
  sheet.recheckButton()->click();
  checks.probes[1].done({false, 0});
  sheet.rescanButton()->click();
  checks.scans[1].second({});
  save(sheet, QStringLiteral("site-failed"));
}

// The suffix ends up in the test's name, as in Look/PagesShots.Logs/dark.
INSTANTIATE_TEST_SUITE_P(Look, PagesShots, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dark" : "light"; });

}  // namespace
}  // namespace veltrune::screens
