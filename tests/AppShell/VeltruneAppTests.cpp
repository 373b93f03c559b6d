// The program's shell over its real models: launch, the shipped main window and tray popup, the
// start-up task, the one quit, the one logout, session expiry and the alerts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>
#include <functional>
#include <optional>
#include <vector>

#include "App/Core/LogStore.h"
#include "App/Core/Notifications.h"
#include "App/Core/ProductName.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Window/MainView.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/Program.h"
#include "App/Shell/TrayPopup.h"
#include "App/Screens/Style/Style.h"
#include "tests/Screens/ShotSupport.h"
#include "ShellFixture.h"
#include "tests/Support/FakeNotifications.h"
#include "tests/Support/QtChild.h"
#include "tests/Support/ShowActive.h"

namespace veltrune {
namespace {

using testing::ShellFixture;
using testing::child;
using testing::kWindowWaitMs;
using testing::showActive;
using Calls = std::vector<std::string>;
using InstallerKind = network::SystemExtensionInstaller::Kind;

// The shell started as an ordinary launch, its start-up task run.
VeltruneApp& started(ShellFixture& shell, bool tray) {
  VeltruneApp& app = shell.make(tray);
  app.handleLaunch(true);
  app.start();
  EXPECT_TRUE(testing::processEventsUntil([&app] { return app.startUpDone(); }));
  testing::runQueued();
  return app;
}

struct LaunchRow {
  const char* name;
  bool defaultLaunch;
  bool startMinimized;
  bool tray;
  bool hidden;
};

TEST(VeltruneAppLaunch, hidesOnlyAnAutostartWithTheSettingAndATray) {
  const LaunchRow rows[] = {
      {"autostart, setting on, tray", false, true, true, true},
      {"autostart, setting off", false, false, true, false},
      {"ordinary launch, setting on", true, true, true, false},
      {"autostart, setting on, no tray: stays reachable", false, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShellFixture shell;
    shell.settings->setStartMinimized(row.startMinimized);
    VeltruneApp& app = shell.make(row.tray);
    app.handleLaunch(row.defaultLaunch);
    EXPECT_EQ(app.startedHidden(), row.hidden);
    app.start();
    // On a real display the first paint comes when the server exposes the window, not at once.
    EXPECT_TRUE(testing::processEventsUntil([&app] { return app.startUpDone(); })) << "runs whether or not the window came on screen";
    testing::runQueued();
    EXPECT_TRUE(shell.models->servicesStarted());
    EXPECT_EQ(app.mainWindow()->isVisible(), !row.hidden);
    EXPECT_EQ(app.trayShown(), row.tray);
    // A window that never came on screen built no screen.
    if (row.hidden) {
      EXPECT_EQ(app.mainWindow()->currentView(), nullptr);
    }
  }
}

// Asking for a tray may wait on a session bus (one that is slow, or that has first to be started):
// an ordinary launch shows its window first and asks once the window has drawn itself, with the
// start-up task after it. Only a launch that may start hidden needs the answer before its window.
TEST(VeltruneAppLaunch, asksForTheTrayOnlyAfterTheWindowUnlessTheLaunchMayHide) {
  struct Row {
    const char* name;
    bool defaultLaunch;
    bool startMinimized;
    bool tray;
    bool askedFirst;
  };
  const Row rows[] = {
      {"ordinary launch, setting on", true, true, true, false},
      {"autostart, setting off", false, false, true, false},
      {"autostart, setting on, tray", false, true, true, true},
      {"autostart, setting on, no tray", false, true, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShellFixture shell;
    shell.settings->setStartMinimized(row.startMinimized);
    int asks = 0;
    VeltruneApp& app = shell.make([&asks, tray = row.tray] {
      ++asks;
      return tray;
    });
    app.handleLaunch(row.defaultLaunch);
    app.start();
    EXPECT_EQ(asks, row.askedFirst ? 1 : 0) << "asked while the window was being shown";
    EXPECT_FALSE(app.startUpDone()) << "the start-up task ran before the window drew itself";
    EXPECT_FALSE(app.trayShown());
    // On a real display the first paint comes when the server exposes the window, not at once.
    EXPECT_TRUE(testing::processEventsUntil([&app] { return app.startUpDone(); }));
    testing::runQueued();
    EXPECT_EQ(asks, 1) << "asked once";
    EXPECT_EQ(app.trayShown(), row.tray);
    EXPECT_TRUE(app.startUpDone());
    EXPECT_EQ(app.mainWindow()->isVisible(), !(row.askedFirst && row.tray));
  }
}

TEST(VeltruneAppWindow, theShippedWindowShowsTheLoginThenTheMainViewAndBack) {
  ShellFixture shell;
  VeltruneApp& app = started(shell, false);
  MainWindow* window = app.mainWindow();
  EXPECT_EQ(window->objectName(), "main");
  EXPECT_EQ(window->minimumSize(), QSize(820, 560));
  EXPECT_EQ(window->size(), QSize(900, 620));
  EXPECT_TRUE(testing::processEventsUntil([&] { return window->isVisible(); }));
  EXPECT_NE(qobject_cast<screens::LoginView*>(window->currentView()), nullptr);
  EXPECT_EQ(window->windowTitle(), QString::fromLatin1(kProductName));
  if (qEnvironmentVariable("QT_QPA_PLATFORM") == "xcb") {
    // On a real X server the window is mapped at its default size.
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    EXPECT_TRUE(testing::processEventsUntil([&] { return window->windowHandle()->isExposed(); }));
    EXPECT_EQ(window->windowHandle()->size(), QSize(900, 620));
    EXPECT_EQ(window->windowHandle()->minimumSize(), QSize(820, 560));
  }

  ::testing::internal::CaptureStdout();
  shell.models->app.login(testing::sampleLogin());
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  auto* main = qobject_cast<screens::MainView*>(window->currentView());
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("异地组网"));
  EXPECT_EQ(window->findChildren<screens::LoginView*>().size(), 0);

  child<QAction>(window, "logoutAction")->trigger();
  testing::runQueued();
  EXPECT_FALSE(shell.models->app.isLoggedIn());
  EXPECT_NE(qobject_cast<screens::LoginView*>(window->currentView()), nullptr);
  EXPECT_EQ(window->findChildren<screens::MainView*>().size(), 0);
  // The last page's title goes with the main view.
  EXPECT_EQ(window->windowTitle(), QString::fromLatin1(kProductName));
}

TEST(VeltruneAppStartUp, aRestoredLoginConnectsOnceTheDaemonIsReady) {
  ShellFixture shell(/*loggedIn=*/true);
  ::testing::internal::CaptureStdout();
  VeltruneApp& app = started(shell, true);
  ProgramModels& m = *shell.models;
  EXPECT_TRUE(testing::processEventsUntil([&] { return m.installer.state().kind == InstallerKind::activated; }));
  EXPECT_TRUE(testing::processEventsUntil([&] { return m.network.isAutoConnecting(); }));
  EXPECT_TRUE(m.shareContext.loginHeld()) << "the share follows the login";
  // The window closed and opened again from the tray panel starts nothing a second time.
  app.mainWindow()->close();
  EXPECT_FALSE(app.mainWindow()->isVisible()) << "with a tray, closing hides the window";
  // The program becoming active may ask for the unit's state again; only an activation starts
  // with "activating".
  int activations = 0;
  QObject::connect(&m.installer, &network::SystemExtensionInstaller::stateChanged, &m.installer,
                   [&](const network::SystemExtensionInstaller::State& state) {
                     activations += state.kind == InstallerKind::activating ? 1 : 0;
                   });
  child<QAbstractButton>(app.trayPopup(), "openMainWindow")->click();
  testing::runQueued();
  EXPECT_TRUE(app.mainWindow()->isVisible());
  app.startUp();
  m.startServices();
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(activations, 0) << "the daemon's unit is brought up once";
}

// The tray icon's menu and the tray panel open the main window under one name, and both open it.
TEST(VeltruneAppTray, theMenuAndThePanelOpenTheWindowUnderOneName) {
  ShellFixture shell(/*loggedIn=*/false);
  ::testing::internal::CaptureStdout();
  VeltruneApp& app = started(shell, true);
  auto* item = child<QAction>(app.trayMenu(), "trayMenuOpen");
  auto* button = child<QAbstractButton>(app.trayPopup(), "openMainWindow");
  EXPECT_EQ(item->text(), QStringLiteral("打开主界面"));
  EXPECT_EQ(button->text(), item->text());
  for (const auto& open : std::vector<std::function<void()>>{[item] { item->trigger(); }, [button] { button->click(); }}) {
    app.mainWindow()->close();
    ASSERT_FALSE(app.mainWindow()->isVisible());
    open();
    testing::runQueued();
    EXPECT_TRUE(app.mainWindow()->isVisible());
  }
  ::testing::internal::GetCapturedStdout();
}

TEST(VeltruneAppStartUp, withoutARestoredLoginNothingConnects) {
  ShellFixture shell;
  ::testing::internal::CaptureStdout();
  started(shell, false);
  ProgramModels& m = *shell.models;
  EXPECT_TRUE(testing::processEventsUntil([&] { return m.installer.state().kind == InstallerKind::activated; }));
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(m.network.isAutoConnecting());
  EXPECT_FALSE(m.shareContext.loginHeld());
  EXPECT_EQ(std::count(shell.system.daemon->calls.begin(), shell.system.daemon->calls.end(), "start"), 0);
}

// The account menu and an expired session end a login through the same steps: the automatic
// connect stops, the daemon is asked to stop the tunnel, the account's members are forgotten,
// the login and the token go.
TEST(VeltruneAppLogout, everyLogoutTakesTheSameSteps) {
  struct Path {
    const char* name;
    std::function<void(ShellFixture&, VeltruneApp&)> logout;
    Calls alerts;
  };
  const Path paths[] = {
      {"the account menu", [](ShellFixture&, VeltruneApp& app) { child<QAction>(app.mainWindow(), "logoutAction")->trigger(); },
       {}},
      {"an expired session", [](ShellFixture& shell, VeltruneApp&) { emit shell.bridge->sessionExpired(); },
       {"alert 登录已失效 / 网络已断开，请重新登录。 / 确定"}},
      {"the shell's own call", [](ShellFixture&, VeltruneApp& app) { app.logout(); }, {}},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    ShellFixture shell(/*loggedIn=*/true);
    ::testing::internal::CaptureStdout();
    VeltruneApp& app = started(shell, false);
    ProgramModels& m = *shell.models;
    ASSERT_TRUE(testing::processEventsUntil([&] { return m.network.isAutoConnecting(); }));
    // The daemon holds the program's profile, so a disconnect asks it to stop the tunnel.
    shell.system.daemon->savedProfile = platform::control::TunnelProfile{};
    shell.system.daemon->calls.clear();
    const auto generation = m.network.accountGeneration();

    path.logout(shell, app);
    testing::runQueued();
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(m.network.isAutoConnecting());
    EXPECT_EQ(std::count(shell.system.daemon->calls.begin(), shell.system.daemon->calls.end(), "stop"), 1);
    EXPECT_EQ(m.network.accountGeneration(), generation + 1) << "the account's members are forgotten";
    EXPECT_FALSE(m.app.isLoggedIn());
    EXPECT_EQ(shell.client->authToken(), std::nullopt);
    EXPECT_TRUE(shell.keychain.items.empty());
    EXPECT_FALSE(m.shareContext.loginHeld());
    EXPECT_NE(qobject_cast<screens::LoginView*>(app.mainWindow()->currentView()), nullptr);
    EXPECT_EQ(*shell.log, path.alerts);
  }
}

// The quit shortcut, the tray menu, the tray panel and the account menu all quit the same way:
// the event loop ends and every window closes on the way out, the tray's presence
// notwithstanding.
TEST(VeltruneAppQuit, everyQuitEndsTheLoopAndClosesTheWindows) {
  struct Path {
    const char* name;
    bool loggedIn;
    std::function<void(VeltruneApp&)> quit;
  };
  const Path paths[] = {
      {"the quit shortcut", false, [](VeltruneApp& app) { child<QAction>(app.mainWindow(), "quitShortcut")->trigger(); }},
      {"the tray menu", false, [](VeltruneApp& app) { child<QAction>(app.trayMenu(), "trayMenuQuit")->trigger(); }},
      {"the tray panel", false, [](VeltruneApp& app) { child<QAbstractButton>(app.trayPopup(), "trayQuit")->click(); }},
      {"the account menu", true, [](VeltruneApp& app) { child<QAction>(app.mainWindow(), "quitAction")->trigger(); }},
  };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    ShellFixture shell(path.loggedIn);
    ::testing::internal::CaptureStdout();
    VeltruneApp& app = started(shell, /*tray=*/true);
    ASSERT_TRUE(app.mainWindow()->isVisible());
    bool aboutToQuit = false;
    QObject guard;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&] { aboutToQuit = true; });
    QTimer::singleShot(0, &guard, [&] { path.quit(app); });
    QTimer::singleShot(kWindowWaitMs, &guard, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(aboutToQuit);
    EXPECT_FALSE(app.mainWindow()->isVisible()) << "closed on the way out";
  }
}

// Ctrl+Q quits from the login screen and from the main view by the key itself, whatever the
// platform theme binds to the standard quit key (qt6ct's default scheme binds nothing to it).
TEST(VeltruneAppQuit, ctrlQQuitsFromTheLoginAndTheMainView) {
  for (const bool loggedIn : {false, true}) {
    SCOPED_TRACE(loggedIn ? "main view" : "login screen");
    ShellFixture shell(loggedIn);
    ::testing::internal::CaptureStdout();
    VeltruneApp& app = started(shell, /*tray=*/true);
    MainWindow* window = app.mainWindow();
    ASSERT_TRUE(showActive(*window));
    bool aboutToQuit = false;
    QObject guard;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&] { aboutToQuit = true; });
    QTimer::singleShot(0, &guard, [window] { QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier); });
    QTimer::singleShot(kWindowWaitMs, &guard, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(aboutToQuit);
  }
}

// The README's dark recipe (qt6ct, the colour scheme "darker", in ~/.config/qt6ct) reaches the
// program under the local run's layout of the configuration folder, and the dark screenshots are
// drawn in exactly its colours. Runs under with-qt6ct.sh (AppShellTests.underQt6ct).
TEST(VeltruneAppLook, theReadmesDarkRecipeIsWhatTheProgramShows) {
  if (qgetenv("QT_QPA_PLATFORMTHEME") != "qt6ct") GTEST_SKIP() << "runs under the platform theme qt6ct";
  ShellFixture shell;
  ::testing::internal::CaptureStdout();
  VeltruneApp& app = started(shell, false);
  ::testing::internal::GetCapturedStdout();
  const QPalette shown = app.mainWindow()->palette();
  EXPECT_TRUE(screens::style::isDark(shown)) << "window " << shown.color(QPalette::Window).name().toStdString();
  const QPalette pictured = screens::testing::darkShotPalette();
  for (int i = 0; i < QPalette::NColorRoles; ++i) {
    const auto role = static_cast<QPalette::ColorRole>(i);
    if (role == QPalette::NoRole) continue;
    for (const auto group : {QPalette::Active, QPalette::Disabled}) {
      EXPECT_EQ(shown.color(group, role).name(QColor::HexArgb).toStdString(),
                pictured.color(group, role).name(QColor::HexArgb).toStdString())
          << "role " << i << (group == QPalette::Active ? ", active" : ", disabled");
    }
  }
}

TEST(VeltruneAppSessionExpiry, aSecondExpiryDoesNothing) {
  ShellFixture shell(/*loggedIn=*/true);
  ::testing::internal::CaptureStdout();
  VeltruneApp& app = started(shell, true);
  app.closeMainWindows();
  LogStore::shared().setEntries({});

  emit shell.bridge->sessionExpired();
  emit shell.bridge->sessionExpired();
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*shell.log, (Calls{"alert 登录已失效 / 网络已断开，请重新登录。 / 确定"}));
  EXPECT_FALSE(shell.models->app.isLoggedIn());
  EXPECT_TRUE(app.mainWindow()->isVisible()) << "brought to the front for the alert";
  // Requests the signed-in start made may log their own failures meanwhile; the expiry is logged
  // once, as a warning.
  int expiries = 0;
  for (const LogEntry& entry : LogStore::shared().entries()) {
    if (entry.message != "登录已失效，断开并退出登录") continue;
    ++expiries;
    EXPECT_EQ(entry.level, LogEntry::Level::warning);
  }
  EXPECT_EQ(expiries, 1);
}

// What would only show at the next start (a login not cached, settings not written) is told now,
// each in one alert that names where it should have gone.
TEST(VeltruneAppAlerts, aLoginOrSettingsThatCannotBeKeptAreToldAtOnce) {
  ShellFixture shell;
  ::testing::internal::CaptureStdout();
  started(shell, false);
  shell.log->clear();

  shell.keychain.setFailWrites(true);
  shell.models->app.login(testing::sampleLogin());
  testing::runQueued();
  // A folder in the settings file's place: no user, root included, can write it.
  const QString file = shell.store->fileName();
  QFile::remove(file);
  ASSERT_TRUE(QDir().mkpath(file));
  shell.settings->setStartMinimized(true);
  shell.settings->setStartMinimized(false);
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*shell.log, (Calls{"alert 登录信息没有保存 / 登录信息没能保存到 fake/LoginCache，下次启动需要重新登录。 / 确定",
                               "alert 设置没有保存 / 设置没能写入 " + file.toStdString() +
                                   "，更改的设置在下次启动时不会保留。 / 确定"}));
}

TEST(VeltruneAppSessionExpiry, a401OnAnAuthenticatedCallExpiresTheSession) {
  ShellFixture shell(/*loggedIn=*/true);
  ::testing::internal::CaptureStdout();
  started(shell, false);
  shell.log->clear();
  shell.http->pushResponse(401, R"({"code":401,"message":"unauthorized"})");
  bool completed = false;
  shell.client->fetchPeers(0, [&](api::ApiResult<PeersData> result) {
    completed = true;
    EXPECT_FALSE(result.ok());
  });
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(completed);
  EXPECT_FALSE(shell.models->app.isLoggedIn());
  EXPECT_EQ(*shell.log, (Calls{"alert 登录已失效 / 网络已断开，请重新登录。 / 确定"}));
}

TEST(VeltruneAppNoTray, closingMinimisesAndKeepsTheProgramRunning) {
  ShellFixture shell;
  VeltruneApp& app = started(shell, false);
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  EXPECT_FALSE(app.mainWindow()->close()) << "refused: nothing could bring a hidden window back";
  testing::runQueued();
  EXPECT_TRUE(app.mainWindow()->isVisible());
  app.showMainWindow();
  EXPECT_FALSE(app.mainWindow()->isMinimized());

  // The quit shortcut still ends the program: the window lets itself be closed then.
  QObject guard;
  QTimer::singleShot(0, &guard, [&app] { app.quit(); });
  QTimer::singleShot(kWindowWaitMs, &guard, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(app.mainWindow()->isVisible());
}

TEST(VeltruneAppLogin, theLoginScreenSignsInThroughTheClientAndConnects) {
  ShellFixture shell;
  ::testing::internal::CaptureStdout();
  VeltruneApp& app = started(shell, false);
  LoginData login = testing::sampleLogin();
  nlohmann::json reply = {{"code", 10000}, {"message", "ok"}, {"data", *codec::encode(login)}};
  shell.http->pushResponse(200, reply.dump());
  MainWindow* window = app.mainWindow();
  child<QLineEdit>(window, "userName")->setText("anna@example.test");
  child<QLineEdit>(window, "password")->setText("pw");
  QTest::mouseClick(child<QAbstractButton>(window, "loginButton"), Qt::LeftButton);
  EXPECT_TRUE(testing::processEventsUntil([&] { return shell.models->app.isLoggedIn(); }));
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(qobject_cast<screens::MainView*>(window->currentView()), nullptr);
  EXPECT_EQ(shell.keychain.items.count("LoginCache"), 1u);
  EXPECT_TRUE(shell.models->network.isAutoConnecting());
}

// The sign-on's page that no browser took, answered late: the login screen's panel shows the link
// while the window is in front; a user who closed the window to the tray meanwhile hears of it
// through a desktop notification that leaves the link out (it carries the sign-on's state), and
// no note shows up alone on the desktop. Both are logged, without the link.
TEST(VeltruneAppOpenFailure, aSignOnPageNoBrowserTookIsToldWhereTheUserIs) {
  testing::RecordedNotifications notifications;  // as the program posts them
  const auto& posted = notifications.posted();
  ShellFixture shell;
  shell.system.browserOpens.reset();
  VeltruneApp& app = started(shell, true);
  MainWindow* window = app.mainWindow();
  ASSERT_TRUE(showActive(*window));
  const std::string link = "https://idp.example.test/auth?state=5e1f0c";
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "window closed to the tray" : "window in front");
    nlohmann::json reply = {{"code", 10000}, {"message", "ok"}, {"data", {{"url", link}, {"platform", "feishu"}}}};
    shell.http->pushResponse(200, reply.dump());
    shell.models->sso.start(QStringLiteral("acme"));
    ASSERT_TRUE(testing::processEventsUntil([&] { return !shell.system.browserAnswers.empty(); }));
    if (hidden) app.closeMainWindows();
    testing::runQueued();
    LogStore::shared().setEntries({});
    auto answer = std::move(shell.system.browserAnswers.back());
    shell.system.browserAnswers.clear();
    answer(false);
    testing::runQueued();
    EXPECT_EQ(shell.models->sso.browserLink(), QString::fromStdString(link));
    ASSERT_EQ(LogStore::shared().entries().size(), 1);
    EXPECT_FALSE(LogStore::shared().entries()[0].message.contains(QStringLiteral("5e1f0c")));
    if (hidden) {
      ASSERT_EQ(posted.size(), 1);
      EXPECT_EQ(posted[0].first, QStringLiteral("没能打开浏览器"));
      EXPECT_FALSE(posted[0].second.contains(QStringLiteral("5e1f0c")));
      for (QWidget* top : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(top->isVisible()) << top->objectName().toStdString() << " shown";
      }
      EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    } else {
      EXPECT_TRUE(posted.empty());
    }
    // The panel holds the link; no note besides.
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("openFailedNote")), nullptr);
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("openFailedWindowNote")), nullptr);
    shell.models->sso.cancel();
  }
}

// An alert's details are shown as they are, whatever they look like: markup in them is text.
TEST(AlertText, DetailsOfAMessageBoxAreShownAsPlainText) {
  const QString details = QStringLiteral("<b>配置</b> <img src=x> & <a href='https://x.test'>链接</a>\n第二行");
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(QStringLiteral("管理服务配置不可用"));
  setPlainInformativeText(box, details);
  const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(label, nullptr);
  QTextDocument shown;
  if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) shown.setPlainText(label->text());
  else shown.setHtml(label->text());
  EXPECT_EQ(shown.toPlainText(), details);
}

}  // namespace
}  // namespace veltrune

namespace veltrune {
namespace {

// The X socket for repaints is the program's choice only where the user made none: a variable
// set to anything, even empty, stays as it is.
TEST(VeltruneAppRepaints, theXSocketIsChosenOnlyWhereTheUserSetNothing) {
  const char* name = "QT_XCB_NO_MITSHM";
  const bool wasSet = qEnvironmentVariableIsSet(name);
  const QByteArray was = qgetenv(name);
  struct Case {
    std::optional<QByteArray> before;
    QByteArray after;
    bool chosen;
  };
  const Case cases[] = {{std::nullopt, "1", true}, {QByteArray("0"), "0", false}, {QByteArray(""), "", false},
                        {QByteArray("1"), "1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before ? ("set to \"" + c.before->toStdString() + "\"") : std::string("unset"));
    if (c.before) qputenv(name, *c.before);
    else qunsetenv(name);
    EXPECT_EQ(preferXSocketRepaints(), c.chosen);
    EXPECT_TRUE(qEnvironmentVariableIsSet(name));
    EXPECT_EQ(qgetenv(name), c.after);
  }
  if (wasSet) qputenv(name, was);
  else qunsetenv(name);
}

}  // namespace
}  // namespace veltrune
