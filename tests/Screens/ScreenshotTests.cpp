// Renders each screen in its main states, light and dark, in the main window and the tray popup
// that the program ships, with QWidget::grab() and writes PNGs to the folder named by
// VELTRUNE_SCREENSHOT_DIR (CTest passes build/<preset>/screenshots). Runs on an Xvfb of its own
// through the xcb platform, so text goes through the real font stack.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Home/MembersSection.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Login/RegisterView.h"
#include "App/Screens/Style/OpenOrTell.h"
#include "App/Screens/Window/MainView.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/TrayPopup.h"
#include "App/Screens/Window/TrayPanel.h"
#include "Fakes.h"
#include "ShotChecks.h"
#include "ShotSupport.h"
#include "tests/Support/ShowActive.h"

namespace veltrune::screens {
namespace {

using testing::World;
using testing::runQueued;

// Each test puts fake ports from a World into one state, builds a real view or window on them, and
// hands it to save(), which shows it, lets queued work run, grabs it and checks the picture.
// Further states are mostly reached on the same widget by changing the fakes and saving again
// under a new name. World is declared before the widgets in each test, so it outlives what is
// built on its context. The suite is instantiated for light and dark, so the bodies hold nothing
// specific to either.
class Screenshots : public testing::ShotFixture {
 protected:
  // An omitted size is the default QSize of -1 by -1, which is not valid, so the widget keeps the
  // size it has. Later saves of one window rely on this: login-team is still 900 by 620. The
  // ASSERT lines leave only this helper, so the calling test goes on to its next picture.
  void save(QWidget& w, const QString& name, QSize size = {}) {
    if (size.isValid()) w.resize(size);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w, veltrune::testing::kMustHappenWithinMs));
    runQueued();  // motion is off in tests, so this is the end state
    const QString path = shotPath(name);
    const QPixmap picture = w.grab();
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
    // Checked after the file is written, and without stopping the test, so a picture with problems
    // is still on disk to look at.
    const QStringList problems = testing::shotProblems(w, picture.toImage());
    EXPECT_TRUE(problems.isEmpty()) << path.toStdString() << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString();
  }

  // The tray's popup as the shell shows it: dropped down from an icon at the top of the screen.
  void savePopup(TrayPopup& popup, const QString& name) {
    popup.popUp(QRect(600, 0, 16, 16));
    save(popup, name);
    popup.hide();
  }

  // Members as the program makes them from the service's list (so the cards carry the program's
  // labels), with what the probes found filled in. `extra` adds devices, enough to scroll at the
  // window's default size.
  static void fillMembers(World& w, int extra = 0) {
    // The order of the first four matters to callers: Sheets takes list[1], the Mac, because its
    // remote desktop is available. The list is replaced, not appended to, so a second call starts
    // afresh.
    auto a = testing::device("1", "研发-工作站");
    a.isCurrentDevice = true;
    a.isFileShareAvailable = true;
    a.isRemoteDesktopAvailable = true;
    ::veltrune::Device mac = testing::deviceRecord("2", "设计部 MacBook Pro");
    mac.platform = "darwin";
    mac.ip = "10.8.0.12";
    // 54,479 seconds before kListedAt, which by the wall time given here is 09:30:10 on
    // 2026-12-16.
    mac.lastActive = testing::kListedAt - 15 * 3600 - 7 * 60 - 59;  // 2026-12-15 18:22:11
    auto b = testing::device(mac);
    b.isRemoteDesktopAvailable = true;
    ::veltrune::Site office = testing::siteRecord("3", "上海办公室");
    office.cidrs = "192.168.1.0/24,192.168.2.0/24";
    office.last_active = testing::kListedAt - 30;
    auto c = testing::site(office);
    c.probeStatus = network::MemberCard::ProbeStatus::connected;
    c.probeLatencyMs = 23;
    ::veltrune::Site hall = testing::siteRecord("4", "北京机房");
    hall.cidrs = "10.20.0.0/16";
    hall.internal_ip.clear();  // no overlay address assigned yet
    auto d = testing::site(hall);
    w.network.list = {a, b, c, d};
    const char* names[] = {"财务-笔记本", "运维-跳板机", "测试-构建机", "市场部 ThinkPad"};
    const char* platforms[] = {"windows", "linux", "linux", "windows"};
    for (int i = 0; i < extra; ++i) {
      ::veltrune::Device more = testing::deviceRecord(std::to_string(10 + i), names[i % 4]);
      more.platform = platforms[i % 4];
      more.ip = "10.8.0." + std::to_string(30 + i);
      auto card = testing::device(more);
      card.isFileShareAvailable = i % 2 == 0;
      w.network.list.push_back(card);
    }
  }
};

TEST_P(Screenshots, Login) {
  World w;
  {
    MainWindow window(w.context());
    save(window, QStringLiteral("login-personal"), {900, 620});
    auto* login = qobject_cast<LoginView*>(window.currentView());
    login->setEdition(LoginEdition::team);
    save(window, QStringLiteral("login-team"));
  }
  {
    // Both blocks share one World, so the edition is set explicitly here instead of depending on
    // what the first block left in the settings.
    w.settings.setLoginEdition(QStringLiteral("personal"));
    LoginView login(w.context());
    login.showTwoFactor();
    testing::child<QLineEdit>(&login, QStringLiteral("userName"))->setText(QStringLiteral("li.ming@example.com"));
    testing::child<QLineEdit>(&login, QStringLiteral("password"))->setText(QStringLiteral("secret"));
    login.login();
    // The fake API keeps the request with its completion, and the test plays the server by calling
    // it. login() has to run first, since it puts entry 0 there.
    w.api.logins[0].completion(api::errors::wrongCredentials());
    runQueued();
    save(login, QStringLiteral("login-error"), {900, 620});
  }
}

TEST_P(Screenshots, SignOnPanel) {
  World w;
  LoginView login(w.context());
  login.selectPlatform(SsoPlatform::feishu);
  w.sso.error = QStringLiteral("企业标识不正确，请向管理员确认。");
  w.sso.org_ = QStringLiteral("acme");
  // The fake's error and org_ are plain fields that announce nothing when assigned, so the signal
  // is emitted by hand once both are set; otherwise the view would be pictured in its old state.
  emit w.sso.changed();
  save(login, QStringLiteral("sso-entry"), {900, 620});
  w.sso.platform_ = QStringLiteral("dingtalk");
  w.sso.error.reset();
  w.sso.setWaiting(true);
  save(login, QStringLiteral("sso-waiting"));
  // Waiting stays on from the previous step; only the link is added, which makes this a separate
  // state.
  w.sso.link = QStringLiteral("https://login.example-idp.test/authorize?client=veltrune&state=0f3c9a");
  emit w.sso.changed();
  save(login, QStringLiteral("sso-waiting-no-browser"));
}

TEST_P(Screenshots, OpenFailedNote) {
  World w;
  // Makes the fake desktop refuse to open links, so openForgotPassword() below ends in the note
  // instead of a browser.
  w.desktop.opens = false;
  LoginView login(w.context());
  login.resize(900, 620);
  ASSERT_TRUE(::veltrune::testing::showActive(login));  // in front, as when the link was just clicked
  login.openForgotPassword();
  auto* note = login.findChild<QWidget*>(QStringLiteral("openFailedNote"));
  ASSERT_NE(note, nullptr);
  save(*note, QStringLiteral("open-failed-note"));
  note->close();
  runQueued();

  // Told late, after the user left the page: on the main window itself.
  MainWindow window(w.context());
  window.resize(900, 620);
  showNoteOnWindow(QUrl(QStringLiteral("https://oa.veltrune.test/portal?from=app")), &window);
  save(window, QStringLiteral("open-failed-window-note"));
}

TEST_P(Screenshots, Registration) {
  World w;
  RegisterView sheet(w.api);
  testing::child<QLineEdit>(&sheet, QStringLiteral("userName"))->setText(QStringLiteral("liming"));
  testing::child<QLineEdit>(&sheet, QStringLiteral("email"))->setText(QStringLiteral("li.ming@example.com"));
  testing::child<QLineEdit>(&sheet, QStringLiteral("password"))->setText(QStringLiteral("a"));
  // Differs from the password on purpose, so the first submit is pictured with a mismatch. Only
  // this field is corrected before the second submit, whose request is then answered with Done.
  testing::child<QLineEdit>(&sheet, QStringLiteral("confirmPassword"))->setText(QStringLiteral("b"));
  sheet.submit();
  save(sheet, QStringLiteral("register-form"));
  testing::child<QLineEdit>(&sheet, QStringLiteral("confirmPassword"))->setText(QStringLiteral("a"));
  sheet.submit();
  w.api.registrations[0].completion(api::Done{});
  runQueued();
  save(sheet, QStringLiteral("register-done"));
}

TEST_P(Screenshots, MainWindowHome) {
  World w;
  w.app.loggedIn = true;
  w.app.name = QStringLiteral("李明");
  w.app.email = QStringLiteral("li.ming@example-company.com.cn");
  w.api.notes = {"本周六 02:00–04:00 进行网络维护，期间组网可能短暂中断。", "第二条"};
  w.network.status_ = 3;
  w.network.node = QStringLiteral("香港-02");
  w.network.nodeType = QStringLiteral("付费");
  w.network.online = QStringLiteral("01:24:09");
  w.network.address = QStringLiteral("10.8.0.7");
  w.network.up = 18'734'112;
  w.network.down = 402'112'512;
  fillMembers(w, 4);
  auto ctx = w.context();
  // A fixed clock keeps pictures the same from run to run. Against it, the Mac's last activity at
  // 18:22:11 the day before is 15 h 7 min 49 s ago.
  ctx.now = [] { return QDateTime(QDate(2026, 12, 16), QTime(9, 30)); };
  MainWindow window(ctx);
  // Comes before the layout checks below: column count and scroll bar visibility mean something
  // only once the window has been shown at its real size.
  save(window, QStringLiteral("main-home"), MainWindow::kDefaultSize);
  // At the window's default size the members take two columns, also with the scroll bar that
  // the list needs there.
  auto* grid = window.findChild<MemberGrid*>();
  ASSERT_NE(grid, nullptr);
  // A scroll area's widget is a child of its viewport, which is a child of the area, hence two
  // steps up. Wrapping the grid in another widget makes the cast give null and stops the test
  // here.
  auto* scroll = qobject_cast<QScrollArea*>(grid->parentWidget()->parentWidget());
  ASSERT_NE(scroll, nullptr);
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_EQ(grid->columns(), 2);
  // The cards carry the program's labels: a device's overlay address and system, a site's subnets
  // and overlay address.
  const auto cards = grid->findChildren<MemberCardView*>();
  // Without this an empty grid would pass, as the loop would check nothing.
  ASSERT_FALSE(cards.isEmpty());
  for (auto* card : cards) {
    const QString network = testing::labelText(card, "memberNetworkLabel");
    const QString detail = testing::labelText(card, "memberDetailLabel");
    // Labels are compared as pairs, so a card mixing the two kinds, such as 内网 IP with 虚拟IP, fails
    // although each label is valid alone.
    EXPECT_TRUE((network == QStringLiteral("内网 IP") && detail == QStringLiteral("操作系统")) ||
                (network == QStringLiteral("网段") && detail == QStringLiteral("虚拟IP")))
        << network.toStdString() << " / " << detail.toStdString();
  }
  w.network.status_ = 1;
  w.network.error = QStringLiteral("连接失败：获取节点列表失败，请检查网络后重试。");
  emit w.network.stateChanged();
  save(window, QStringLiteral("main-home-error"));
  w.app.setPage(AppPage::settings);
  save(window, QStringLiteral("main-placeholder"));
}

TEST_P(Screenshots, Sheets) {
  World w;
  w.installer.state_ = InstallerPort::State::activated;
  fillMembers(w);
  HomeView home(w.context());
  home.resize(800, 600);
  home.show();
  home.showRemoteDesktop(w.network.list[1]);
  ASSERT_NE(home.pinSheet(), nullptr);
  home.pinSheet()->pinField()->setText(QStringLiteral("123456"));
  save(*home.pinSheet(), QStringLiteral("pin-sheet"));
  home.pinSheet()->close();
  // The same toggleConnection() call leads to the extension sheet in this state and in the failed
  // one below, so the installer's state must be set before each call.
  w.installer.state_ = InstallerPort::State::needsApproval;
  home.toggleConnection();
  ASSERT_NE(home.extensionSheet(), nullptr);
  save(*home.extensionSheet(), QStringLiteral("extension-sheet"));
  home.extensionSheet()->close();
  // Lets work queued by the close finish before the next toggle, so the sheet looked up afterwards
  // is the one for the failed state.
  runQueued();
  w.installer.state_ = InstallerPort::State::failed;
  w.installer.message = QStringLiteral("程序包里没有找到隧道扩展，请重新安装。");
  home.toggleConnection();
  ASSERT_NE(home.extensionSheet(), nullptr);
  save(*home.extensionSheet(), QStringLiteral("extension-sheet-failed"));
}

TEST_P(Screenshots, TrayPanel) {
  World w;
  {
    // Each state gets a new popup and panel, and the fakes change only while none exists, so no
    // change signals are needed.
    TrayPopup popup(new TrayPanel(w.context()));
    savePopup(popup, QStringLiteral("tray-logged-out"));
  }
  w.app.loggedIn = true;
  {
    TrayPopup popup(new TrayPanel(w.context()));
    savePopup(popup, QStringLiteral("tray-disconnected"));
  }
  w.network.status_ = 3;
  w.network.node = QStringLiteral("香港-02");
  w.network.nodeType = QStringLiteral("付费");
  w.network.online = QStringLiteral("01:24:09");
  w.network.address = QStringLiteral("10.8.0.7");
  w.network.up = 18'734'112;
  w.network.down = 402'112'512;
  w.settings.setRemoteDesktopEnabled(true);
  w.remoteDesktop.status_ = RemoteDesktopPort::HostStatus::listening;
  w.remoteDesktop.text = QStringLiteral("已开启，等待连接");
  w.fileShare.running = true;
  w.settings.setFileShareEnabled(true);
  TrayPopup popup(new TrayPanel(w.context()));
  savePopup(popup, QStringLiteral("tray-connected"));
}

// The parameter is true for dark. The generator turns it into the test name's suffix, as in
// Appearance/Screenshots.Login/dark, so one appearance can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Appearance, Screenshots, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("dark") : std::string("light"); });

}  // namespace
}  // namespace veltrune::screens
