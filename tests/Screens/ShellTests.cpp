// The shipped main window (sidebar, account menu, logout) and the tray panel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Window/MainView.h"
#include "App/Screens/Window/TrayPanel.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Screens/Style/Style.h"
#include "App/Shell/MainWindow.h"
#include "Fakes.h"
#include "ShotSupport.h"

namespace veltrune::screens {
namespace {

using testing::World;
using testing::runQueued;
using testing::child;
using testing::labelText;
using State = InstallerPort::State;
using HS = RemoteDesktopPort::HostStatus;


// Gives an empty string when nothing is selected, so a lost selection shows up as a wrong title in
// the comparison and not as a read from an empty list.
QString selectedTitle(MainView& view) {
  const auto items = view.sidebar()->selectedItems();
  return items.isEmpty() ? QString() : items.first()->text();
}

// Four pages, a separator and two more pages. The separator takes a row of its own, so the rows
// after it are shifted: the log page is row 5 and the settings are row 6.
TEST(Sidebar, TwoGroupsInOrder) {
  World w;
  w.app.loggedIn = true;
  MainView view(w.context());
  QStringList titles;
  for (int i = 0; i < view.sidebar()->count(); ++i) titles << view.sidebar()->item(i)->text();
  EXPECT_EQ(titles, (QStringList{"异地组网", "远程桌面", "文件共享", "团队导航页", "", "日志", "设置"}));
  // Without any flags the separator can be neither selected nor clicked, so it never stands for a
  // page.
  EXPECT_EQ(view.sidebar()->item(4)->flags(), Qt::NoItemFlags);
}

// Page and selection must follow each other both ways: setPage() moves the sidebar, and the
// sidebar changes the page. The vector records each request to the factory, which shows when pages
// are built.
TEST(Sidebar, FollowsThePageAndBuildsPagesAfresh) {
  World w;
  w.app.loggedIn = true;
  std::vector<AppPage> built;
  auto ctx = w.context();
  ctx.pageFactory = [&](AppPage page, QWidget* parent) -> QWidget* {
    built.push_back(page);
    // Null for everything but the logs makes the view put up its placeholder page, seen below for
    // the settings.
    if (page != AppPage::logs) return nullptr;
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("logsPage"));
    return widget;
  };
  MainWindow window(ctx);
  window.show();
  auto* view = qobject_cast<MainView*>(window.currentView());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("异地组网"));
  EXPECT_NE(qobject_cast<HomeView*>(view->currentPage()), nullptr);

  w.app.setPage(AppPage::logs);  // by code
  EXPECT_EQ(selectedTitle(*view), QStringLiteral("日志"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("日志"));
  EXPECT_EQ(view->currentPage()->objectName(), QStringLiteral("logsPage"));

  // Row 6 is the settings, since the separator at row 4 counts as a row.
  view->sidebar()->setCurrentRow(6);  // by the user
  EXPECT_EQ(w.app.page(), AppPage::settings);
  EXPECT_EQ(view->currentPage()->objectName(), QStringLiteral("placeholderPage"));
  EXPECT_EQ(window.windowTitle(), QStringLiteral("设置"));

  view->sidebar()->clearSelection();  // no row left selected: home
  EXPECT_EQ(w.app.page(), AppPage::home);
  EXPECT_EQ(selectedTitle(*view), QStringLiteral("异地组网"));
  EXPECT_NE(qobject_cast<HomeView*>(view->currentPage()), nullptr);

  w.app.setPage(AppPage::logs);
  // The logs appear twice, as a page is built again on each visit and not kept. Home was shown
  // twice too but is missing here: the view makes it without asking the factory.
  EXPECT_EQ(built, (std::vector<AppPage>{AppPage::logs, AppPage::settings, AppPage::logs}));
}

TEST(AccountMenu, NameAndEmail) {
  World w;
  w.app.loggedIn = true;
  w.app.name = QStringLiteral("zhang");
  MainView view(w.context());
  // How much of the address fits depends on the width, so the size is fixed. The view also has to
  // be shown, since isVisible() is false for children of a hidden window.
  view.resize(900, 600);
  view.show();
  EXPECT_EQ(labelText(&view, "accountName"), QStringLiteral("zhang"));
  EXPECT_FALSE(child<QWidget>(&view, "accountEmail")->isVisible());

  w.app.email = QStringLiteral("a-very-long-address-for-testing-the-middle@example-company.com.cn");
  // The fake's field is written directly and tells nobody, so the signal is sent by hand to make
  // the menu read it again.
  emit w.app.loginChanged();
  auto* email = child<TextLabel>(&view, "accountEmail");
  EXPECT_TRUE(email->isVisible());
  // shownText() is what is painted, as opposed to the full text. The ellipsis must sit in the
  // middle, so that both the start of the name and the end of the domain stay readable.
  const QString shown = email->shownText();
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  EXPECT_TRUE(shown.startsWith(QStringLiteral("a-very")));
  EXPECT_TRUE(shown.endsWith(QStringLiteral(".cn")));
}

// The menu asks for the program's logout, which stops the network itself (ProgramModels).
TEST(AccountMenu, LogoutIsTheProgramsLogout) {
  World w;
  w.app.loggedIn = true;
  // The network is up on purpose: if the menu disconnected it by itself, that call would join the
  // list, and the exact comparison below would fail.
  w.network.status_ = 3;
  MainWindow window(w.context());
  window.show();
  auto* view = qobject_cast<MainView*>(window.currentView());
  ASSERT_NE(view, nullptr);
  auto* logout = child<QAction>(view, "logoutAction");
  logout->trigger();
  EXPECT_EQ(w.calls, (testing::Calls{"app.logout"}));
  // The action belongs to the very view that logout replaces. The result is looked at after the
  // queued work, when the old view must be gone from the window and not merely hidden.
  runQueued();
  EXPECT_NE(qobject_cast<LoginView*>(window.currentView()), nullptr);
  EXPECT_EQ(window.findChildren<MainView*>().size(), 0);
}

// The exact list shows that quitting asks the desktop alone, with no logout or disconnect before
// it.
TEST(AccountMenu, QuitEndsTheProgram) {
  World w;
  w.app.loggedIn = true;
  MainView view(w.context());
  child<QAction>(&view, "quitAction")->trigger();
  EXPECT_EQ(w.calls, (testing::Calls{"desktop.quit"}));
}

// The window builds its content on the first show() and swaps it when the login state changes.
// After the swap just one of the two views may exist.
TEST(MainWindow, BuildsItsViewWhenShownAndSwitchesOnLogin) {
  World w;
  MainWindow window(w.context());
  EXPECT_EQ(window.objectName(), QStringLiteral("main"));
  EXPECT_EQ(window.minimumSize(), QSize(820, 560));
  EXPECT_EQ(window.currentView(), nullptr) << "nothing is built for a window that never shows";
  window.show();
  EXPECT_NE(qobject_cast<LoginView*>(window.currentView()), nullptr);
  w.app.login(LoginData{});
  runQueued();
  EXPECT_NE(qobject_cast<MainView*>(window.currentView()), nullptr);
  EXPECT_EQ(window.findChildren<LoginView*>().size(), 0);
}

// --- Tray panel

TEST(TrayPanel, LoggedOutShowsOnlyTheNote) {
  World w;
  TrayPanel panel(w.context());
  panel.show();
  EXPECT_EQ(panel.width(), 300);
  EXPECT_FALSE(panel.connectButton()->isVisible());
  EXPECT_TRUE(child<QWidget>(&panel, "loggedOutNote")->isVisible());
  EXPECT_EQ(labelText(&panel, "loggedOutNote"), QStringLiteral("未登录，打开主界面登录后即可组网。"));
  EXPECT_FALSE(child<QWidget>(&panel, "networkCard")->isVisible());
  EXPECT_FALSE(child<QWidget>(&panel, "servicesCard")->isVisible());
  // This button stays in the logged-out panel because logging in happens in the main window.
  EXPECT_TRUE(child<QWidget>(&panel, "openMainWindow")->isVisible());
  EXPECT_EQ(labelText(&panel, "statusLine"), QStringLiteral("未连接"));
}

// One row of the decision table: the network status and installer state going in, and the exact
// list of calls that must come out.
struct PanelToggle {
  int status;
  State installer;
  std::vector<std::string> calls;
};

// Statuses 1 and 2 depend on the installer: unless it is activated, the user is sent to the main
// window. Status 3 disconnects even while approval is pending, so a running connection can always
// be ended from here.
TEST(TrayPanel, ConnectDecisionTable) {
  for (const PanelToggle& c : std::vector<PanelToggle>{
           {1, State::activated, {"network.connect"}},
           {1, State::needsApproval, {"desktop.showMainWindow"}},
           {1, State::idle, {"desktop.showMainWindow"}},
           {1, State::failed, {"desktop.showMainWindow"}},
           {3, State::needsApproval, {"network.disconnect"}},
           {4, State::activated, {"network.disconnect"}},
           {2, State::activated, {"network.disconnect"}},
           {2, State::disabled, {"desktop.showMainWindow"}},
           {5, State::activated, {"network.connect"}},
       }) {
    // A fresh world for each row starts with an empty call list, so one row's calls cannot leak
    // into the next.
    World w;
    w.app.loggedIn = true;
    w.network.status_ = c.status;
    w.installer.state_ = c.installer;
    TrayPanel panel(w.context());
    // Called directly and not through a click, because the button is disabled in some of these
    // states. Status 5 is one: the header test finds its button off, yet the decision itself is
    // still to connect.
    panel.toggleConnection();
    EXPECT_EQ(w.calls, c.calls) << c.status << " " << int(c.installer);
  }
}

TEST(TrayPanel, HeaderFollowsTheNetwork) {
  World w;
  w.app.loggedIn = true;
  // Assigned before the panel exists, so no signal is needed. Once the panel is up, setState() and
  // setStatus() are used because they also notify it.
  w.installer.state_ = State::needsApproval;
  TrayPanel panel(w.context());
  panel.show();
  EXPECT_EQ(labelText(&panel, "statusLine"), QStringLiteral("隧道扩展等待批准"));
  EXPECT_EQ(panel.connectButton()->text(), QStringLiteral("连接"));
  EXPECT_EQ(static_cast<ProminentButton*>(panel.connectButton())->tint(), ColorRole::accent);
  w.installer.setState(State::activated);
  // A plain field that notifies nobody; the setStatus() after it makes the panel read both. The
  // same order is used when it is cleared again.
  w.network.autoConnecting = true;
  w.network.setStatus(1);
  EXPECT_EQ(labelText(&panel, "statusLine"), QStringLiteral("连接中"));
  EXPECT_EQ(panel.connectButton()->text(), QStringLiteral("连接"));
  // While connecting by itself the button keeps its usual caption and is only disabled, so caption
  // and enabled state are checked apart.
  EXPECT_FALSE(panel.connectButton()->isEnabled());
  w.network.autoConnecting = false;
  w.network.setStatus(3);
  EXPECT_EQ(panel.connectButton()->text(), QStringLiteral("断开"));
  EXPECT_TRUE(panel.connectButton()->isEnabled());
  EXPECT_EQ(static_cast<ProminentButton*>(panel.connectButton())->tint(), ColorRole::secondary);
  w.network.setStatus(5);
  EXPECT_FALSE(panel.connectButton()->isEnabled());
}

// The button as painted: its fill (a pixel at the left edge, clear of the text) and the colour
// of its text (the painted pixel that differs most from the fill).
struct PaintedButton {
  QColor fill, text;
};
// Reads the colours from the rendered button and not from its palette, so whatever the painting
// code really does is measured.
PaintedButton painted(QWidget* button) {
  const QImage image = button->grab().toImage();
  PaintedButton out{image.pixelColor(4, image.height() / 2), {}};
  // Smoothed edges of the letters lie between fill and text colour, so the pixel with the highest
  // contrast is the one nearest to the pure text colour. Contrast is at least 1, so starting at 0
  // always picks some pixel; a button without text gives its fill twice and a ratio of 1.
  qreal best = 0;
  // Inside the rounded corners, where only fill and text are.
  for (int y = 3; y < image.height() - 3; ++y) {
    for (int x = 6; x < image.width() - 6; ++x) {
      const QColor c = image.pixelColor(x, y);
      if (const qreal r = style::contrastRatio(c, out.fill); r > best) {
        best = r;
        out.text = c;
      }
    }
  }
  return out;
}

// The tray's connect button is filled with the accent while down and with the secondary colour
// while up; that colour is light in a dark palette, so white text on it could not be read.
TEST(TrayPanel, ConnectButtonTextReadsInBothAppearances) {
  struct Case {
    const char* name;
    QPalette palette;
    int status;
  };
  // Status 3 gives the secondary fill and the disconnect caption, status 0 the accent fill and the
  // connect caption, each in a light and a dark palette.
  const Case cases[] = {{"light, 连接", testing::lightShotPalette(), 0},
                        {"light, 断开", testing::lightShotPalette(), 3},
                        {"dark, 连接", testing::darkShotPalette(), 0},
                        {"dark, 断开", testing::darkShotPalette(), 3}};
  for (const Case& c : cases) {
    World w;
    w.app.loggedIn = true;
    w.installer.state_ = State::activated;
    w.network.setStatus(c.status);
    TrayPanel panel(w.context());
    // Set before the first show, so the picture taken below is painted in these colours.
    panel.setPalette(c.palette);
    panel.show();
    const PaintedButton button = painted(panel.connectButton());
    // The secondary fill differs per palette, so the text colour is left open and only its
    // contrast is demanded. The accent has a fixed partner in the palette, so there the exact
    // colour is compared.
    if (c.status == 3) {
      EXPECT_GE(style::contrastRatio(button.fill, button.text), 4.5)
          << c.name << ": " << button.text.name().toStdString() << " on " << button.fill.name().toStdString();
    } else {
      // The accent is paired with the palette's own text colour (white on the design's blue).
      EXPECT_EQ(button.text, c.palette.color(QPalette::HighlightedText)) << c.name;
    }
  }
}

TEST(Style, TextOnAFillIsWhiteOnlyWhereItReads) {
  // The greys close in on the point where black starts to read better than white, between #6e6e6e
  // and #797979. The last row shows that it is not a matter of grey alone: on this red, white
  // reaches about 3.5:1 and black about 5.9:1.
  const struct {
    QColor fill;
    QColor text;
  } cases[] = {{QColor(0x1e, 0x1e, 0x1e), Qt::white},
               {QColor(0x6e, 0x6e, 0x6e), Qt::white},  // 5.1:1
               {QColor(0x79, 0x79, 0x79), Qt::black},  // white 4.4:1, black 4.8:1
               {QColor(0x8d, 0x8d, 0x8d), Qt::black},
               {QColor(0xe8, 0xe8, 0xe8), Qt::black},
               {QColor(0xff, 0x3b, 0x30), Qt::black}};
  for (const auto& c : cases) {
    EXPECT_EQ(style::textOn(c.fill), c.text) << c.fill.name().toStdString();
    // One of the two always gets there: the ratios of white and of black to the same fill multiply
    // to 21, so the better one is at least the square root of 21, about 4.58.
    EXPECT_GE(style::contrastRatio(style::textOn(c.fill), c.fill), 4.5) << c.fill.name().toStdString();
  }
  // A translucent colour over the window is what the eye sees: 55 % of #e8e8e8 over #1e1e1e.
  EXPECT_EQ(style::over(QColor(0xe8, 0xe8, 0xe8, 0x8c), QColor(0x1e, 0x1e, 0x1e)).name(), QStringLiteral("#8d8d8d"));
  // The largest possible ratio: white has luminance 1 and black 0, so (1 + 0.05) / (0 + 0.05) =
  // 21.
  EXPECT_NEAR(style::contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
}

// All values are present in the fake from the start, so the dashes seen first come from the
// missing connection and not from missing data.
TEST(TrayPanel, NetworkCardValues) {
  World w;
  w.app.loggedIn = true;
  w.network.node = QStringLiteral("香港-02");
  w.network.nodeType = QStringLiteral("付费");
  w.network.online = QStringLiteral("00:00:00");
  // Two values around the step between units: 1023 is still printed in bytes, while 1536 / 1024
  // gives 1.5 KB.
  w.network.up = 1023;
  w.network.down = 1536;
  TrayPanel panel(w.context());
  panel.show();
  // Disconnected: all "--" but the online time.
  for (const char* name : {"nodeValue", "nodeTypeValue", "ipValue", "downloadValue", "uploadValue"})
    EXPECT_EQ(labelText(&panel, name), QStringLiteral("--")) << name;
  EXPECT_EQ(labelText(&panel, "onlineValue"), QStringLiteral("00:00:00"));
  auto* copy = child<QAbstractButton>(&panel, "ipCopy");
  EXPECT_FALSE(copy->isVisible());
  // Connected without an address yet.
  w.network.setStatus(3);
  EXPECT_EQ(labelText(&panel, "nodeValue"), QStringLiteral("香港-02"));
  EXPECT_EQ(labelText(&panel, "nodeTypeValue"), QStringLiteral("付费"));
  // Without an address the plain label holds the place; the copy button appears only when there is
  // something to copy.
  EXPECT_TRUE(child<QWidget>(&panel, "ipValue")->isVisible());
  EXPECT_FALSE(copy->isVisible());
  EXPECT_EQ(labelText(&panel, "downloadValue"), QStringLiteral("1.5 KB"));
  EXPECT_EQ(labelText(&panel, "uploadValue"), QStringLiteral("1023 B"));
  w.network.address = QStringLiteral("100.64.0.5");
  // The status is the same as before. It is set again for its notification, as the address field
  // alone tells the panel nothing.
  w.network.setStatus(3);
  EXPECT_TRUE(copy->isVisible());
  EXPECT_EQ(copy->text(), QStringLiteral("100.64.0.5"));
  EXPECT_EQ(copy->toolTip(), QStringLiteral("复制"));
  QTest::mouseClick(copy, Qt::LeftButton);
  EXPECT_EQ(w.desktop.copied, (std::vector<QString>{QStringLiteral("100.64.0.5")}));
}

// The panel reacts to the settings themselves, whoever changes them, but only while it is on
// screen. Each part clears the call list first, so the exact comparisons see one change at a time.
TEST(TrayPanel, SwitchesRestartTheHostAndApplyTheShareWhileShown) {
  World w;
  w.app.loggedIn = true;
  TrayPanel panel(w.context());
  // Not shown: no reactions.
  w.settings.setRemoteDesktopEnabled(true);
  EXPECT_TRUE(w.calls.empty());
  panel.show();
  EXPECT_TRUE(w.calls.empty());  // not on appearance
  EXPECT_TRUE(child<QWidget>(&panel, "pinRow")->isVisible());
  // The setting was switched on above, so this click turns it off, and the PIN row goes with it.
  QTest::mouseClick(child<QAbstractButton>(&panel, "remoteDesktopSwitch"), Qt::LeftButton);
  EXPECT_FALSE(w.settings.remoteDesktopEnabled());
  EXPECT_FALSE(child<QWidget>(&panel, "pinRow")->isVisible());
  EXPECT_EQ(w.calls, (testing::Calls{"rd.requestRestart"}));
  // The change has to reach the stored settings as well, not just the object in memory.
  EXPECT_FALSE(w.store->value(QStringLiteral("RemoteDesktopEnabled")).toBool());
  w.calls.clear();
  w.settings.setFileShareEnabled(true);  // from elsewhere
  EXPECT_EQ(w.calls, (testing::Calls{"fileShare.apply"}));
  EXPECT_TRUE(child<QAbstractButton>(&panel, "fileShareSwitch")->isChecked());
  // The switch is on but the share is not running yet: this line follows the running state and not
  // the setting.
  EXPECT_EQ(labelText(&panel, "fileShareStatus"), QStringLiteral("未开启"));
  w.fileShare.running = true;
  emit w.fileShare.runningChanged();
  EXPECT_EQ(labelText(&panel, "fileShareStatus"), QStringLiteral("正在共享"));
  EXPECT_EQ(child<TextLabel>(&panel, "fileShareStatus")->role(), ColorRole::green);
  panel.hide();
  w.calls.clear();
  // Hidden again, the panel must let the same kind of change pass without a call.
  w.settings.setFileShareEnabled(false);
  EXPECT_TRUE(w.calls.empty());
}

TEST(TrayPanel, PinRowCopiesThePin) {
  World w;
  w.app.loggedIn = true;
  w.settings.setRemoteDesktopEnabled(true);
  TrayPanel panel(w.context());
  panel.show();
  auto* pin = child<QAbstractButton>(&panel, "pinCopy");
  // The PIN is text and not a number; a leading zero has to stay.
  EXPECT_EQ(pin->text(), QStringLiteral("042917"));
  EXPECT_EQ(pin->toolTip(), QStringLiteral("复制 PIN"));
  QTest::mouseClick(pin, Qt::LeftButton);
  // Copying is asked of the remote desktop port, and the panel does not hand the PIN to the
  // clipboard on its own.
  EXPECT_EQ(w.calls, (testing::Calls{"rd.copyPin"}));
}

// The colour depends on the host's status and two flags. Failure is red even with both flags set;
// the first flag lifts a stopped host from the quiet secondary colour to orange.
TEST(TrayPanel, RemoteStatusColours) {
  EXPECT_EQ(remoteStatusRole(HS::listening, false, true), ColorRole::green);
  EXPECT_EQ(remoteStatusRole(HS::failed, true, true), ColorRole::red);
  EXPECT_EQ(remoteStatusRole(HS::starting, false, true), ColorRole::orange);
  EXPECT_EQ(remoteStatusRole(HS::stopped, true, true), ColorRole::orange);
  EXPECT_EQ(remoteStatusRole(HS::stopped, false, true), ColorRole::secondary);
  // Listening where nobody could see the screen is not the green of a ready host.
  EXPECT_EQ(remoteStatusRole(HS::listening, false, false), ColorRole::orange);
  EXPECT_EQ(remoteStatusRole(HS::stopped, false, false), ColorRole::secondary);
}

// Nobody is logged in here, so this also shows that both footer buttons work without a login.
TEST(TrayPanel, FooterOpensTheMainWindowAndQuits) {
  World w;
  TrayPanel panel(w.context());
  panel.show();
  QTest::mouseClick(child<QPushButton>(&panel, "openMainWindow"), Qt::LeftButton);
  QTest::mouseClick(child<QPushButton>(&panel, "trayQuit"), Qt::LeftButton);
  EXPECT_EQ(w.calls, (testing::Calls{"desktop.showMainWindow", "desktop.quit"}));
}

}  // namespace
}  // namespace veltrune::screens
