// The screens over the program's real models through the shell: the sign-on service's adapter
// with the API client on a scripted HTTP layer driving a real login screen, and the shell's
// window, tray popup, pages and sheets over ProgramModels.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QPushButton>
#include <QTcpServer>
#include <QSignalSpy>
#include <QTest>

#include "App/Core/ApiClient.h"
#include "App/Core/LogStore.h"
#include "App/Network/ServiceManager.h"
#include "App/RemoteDesktop/RemoteViewerController.h"
#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Pages/LogsView.h"
#include "App/Screens/Pages/SettingsView.h"
#include "App/Screens/Sheets/SiteDetailSheet.h"
#include "App/Screens/Window/MainView.h"
#include "App/Screens/Window/TrayPanel.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/ModelAdapters.h"
#include "App/Shell/TrayPopup.h"
#include "Platform/Http/FakeHttpClient.h"
#include "tests/AppShell/ShellFixture.h"
#include "tests/BusTestSupport.h"
#include "tests/Network/FakeSystemd.h"
#include "tests/Screens/Fakes.h"
#include "tests/Support/Wait.h"

namespace veltrune::screens {
namespace {

using testing::runQueued;

struct SsoWorld {
  testing::World world;
  http::FakeHttpClient* http = nullptr;
  std::unique_ptr<api::APIClient> client;
  std::unique_ptr<SsoService> service;
  std::vector<QUrl> opened;

  explicit SsoWorld(api::WebAddresses web = {}) {
    auto fake = std::make_unique<http::FakeHttpClient>();
    http = fake.get();
    api::APIClientOptions options;
    options.http = std::move(fake);
    options.retryDelay = std::chrono::milliseconds(1);
    options.diagnostics = [](const std::string&) {};
    options.webAddresses = std::move(web);
    client = std::make_unique<api::APIClient>(std::vector<std::string>{"https://api.example.test"}, std::move(options));
    service = std::make_unique<SsoService>(
        world.settings, *client,
        [this](const QUrl& url, SsoService::OpenDone done) {
          opened.push_back(url);
          done(true);
        },
        [] { return 1000.0; });
  }
};

TEST(SsoAdapter, TurnsOneChangeSignalIntoTheScreensSignals) {
  SsoWorld s;
  SsoAdapter adapter(*s.service);
  QSignalSpy waiting(&adapter, &SsoPort::waitingChanged);
  QSignalSpy tabs(&adapter, &SsoPort::tabRequestsChanged);
  QSignalSpy changed(&adapter, &SsoPort::changed);

  adapter.start(QStringLiteral("-bad"));
  EXPECT_EQ(adapter.errorMessage(), QStringLiteral("企业标识不正确，请向管理员确认。"));
  EXPECT_EQ(waiting.count(), 0);
  adapter.clearErrorMessage();
  EXPECT_FALSE(adapter.errorMessage());

  s.http->pushResponse(200, R"({"code":10000,"message":"","data":{"url":"https://sso.example.test/auth","platform":"dingtalk"}})");
  adapter.start(QStringLiteral(" Acme "));
  runQueued();
  ASSERT_TRUE(adapter.isWaiting());
  ASSERT_EQ(waiting.count(), 1);
  EXPECT_TRUE(waiting.at(0).at(0).toBool());
  EXPECT_EQ(adapter.platform(), QStringLiteral("dingtalk"));
  EXPECT_EQ(adapter.org(), QStringLiteral("acme"));
  EXPECT_EQ(s.opened.size(), 1u);

  adapter.clearPendingState();
  adapter.setWaiting(false);
  EXPECT_FALSE(adapter.isWaiting());
  EXPECT_FALSE(s.service->pendingState());
  ASSERT_EQ(waiting.count(), 2);
  EXPECT_FALSE(waiting.at(1).at(0).toBool());
  EXPECT_EQ(tabs.count(), 0);
  EXPECT_GT(changed.count(), 0);
}

TEST(SsoAdapter, LoginScreenFollowsTheRealService) {
  SsoWorld s;
  SsoAdapter adapter(*s.service);
  auto ctx = s.world.context();
  ctx.sso = &adapter;
  LoginView view(ctx);
  view.show();
  view.selectPlatform(SsoPlatform::feishu);
  adapter.setOrg(QStringLiteral("acme"));
  s.http->pushResponse(200, R"({"code":10000,"message":"","data":{"url":"https://sso.example.test/auth","platform":"dingtalk"}})");
  view.startSso();
  runQueued();
  EXPECT_EQ(view.ssoPlatform(), SsoPlatform::dingtalk);
  EXPECT_TRUE(testing::child<QWidget>(&view, QStringLiteral("ssoWaiting"))->isVisible());
  view.cancelSsoWaiting();
  EXPECT_FALSE(s.service->isWaiting());
  EXPECT_TRUE(testing::child<QWidget>(&view, QStringLiteral("ssoEntry"))->isVisible());
  view.leaveSso();
  EXPECT_FALSE(view.ssoPlatform());
  EXPECT_EQ(view.edition(), LoginEdition::team);
}

// The program's shell over its real models, started; `web` are the deployment's addresses.
struct ProgramShell {
  veltrune::testing::ShellFixture shell;
  ProgramModels* models = nullptr;
  VeltruneApp* app = nullptr;

  explicit ProgramShell(api::WebAddresses web = {}, bool tray = false) : shell(false, std::move(web)) {
    app = &shell.make(tray);
    models = shell.models.get();
    app->start();
    runQueued();
  }
};

// The shell with the screens' views: a fresh login screen each time the login ends, the main
// view over the real network model while logged in.
TEST(ProgramScreens, ShellShowsTheScreensAndRebuildsThemOnLoginChanges) {
  ProgramShell p;
  AppModel& appModel = p.models->app;
  MainWindow* window = p.app->mainWindow();
  ASSERT_NE(window, nullptr);
  LoginView* first = window->findChild<LoginView*>();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());

  LoginData login;
  login.user.username = "anna";
  appModel.login(login);
  runQueued();
  auto* main = window->findChild<MainView*>();
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->isVisible());
  EXPECT_NE(main->findChild<HomeView*>(), nullptr);
  EXPECT_EQ(window->windowTitle(), QStringLiteral("异地组网"));
  EXPECT_EQ(window->findChild<LoginView*>(), nullptr);

  testing::child<QAction>(main, "logoutAction")->trigger();
  runQueued();
  EXPECT_EQ(window->findChild<MainView*>(), nullptr);
  LoginView* second = window->findChild<LoginView*>();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->isVisible());
  EXPECT_EQ(second->edition(), LoginEdition::personal);
  // The last page's title goes with the main view.
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Quorlane"));
}

// The tray's popup opens at the height of what the panel shows now: after a logout while it was
// closed, the first opening is as short as the logged-out panel, like every later one.
TEST(ProgramScreens, TrayPopupOpensAtTheHeightOfItsPanelAsItIsNow) {
  ProgramShell p({}, true);
  TrayPopup* popup = p.app->trayPopup();
  ASSERT_NE(popup, nullptr);
  auto* panel = testing::child<TrayPanel>(popup, "trayPanel");
  LoginData login;
  login.user.username = "anna";
  p.models->app.login(login);
  runQueued();
  const QRect icon(600, 0, 16, 16);
  popup->popUp(icon);
  runQueued();
  const int signedIn = popup->height();
  popup->hide();

  p.app->logout();
  runQueued();
  popup->popUp(icon);
  runQueued();
  const int first = popup->height();
  EXPECT_LT(first, signedIn);
  EXPECT_EQ(first, panel->height() + 2 * popup->frameWidth());
  EXPECT_EQ(panel->height(), panel->sizeHint().height());
  popup->hide();
  popup->popUp(icon);
  runQueued();
  EXPECT_EQ(popup->height(), first);
  popup->hide();
}

// The deployment's web addresses, as the configuration gives them to the client, reach the login's
// password reset and the settings page's about block.
TEST(ProgramScreens, TheDeploymentsWebAddressesReachTheirLinks) {
  ProgramShell p({"https://www.veltrune.test/", "https://console.veltrune.test/", "http://127.0.0.1:9000/chat"});
  // What the program hands to the desktop's opener; nothing is opened for real.
  const std::vector<QUrl>& opened = p.shell.system.desktop->targets;
  AppModel& appModel = p.models->app;
  MainWindow* window = p.app->mainWindow();
  ASSERT_NE(window, nullptr);
  auto* forgot = window->findChild<QPushButton*>(QStringLiteral("forgotPassword"));
  ASSERT_NE(forgot, nullptr);
  forgot->click();
  EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://console.veltrune.test/forgetPassword?business=1"))});

  LoginData login;
  login.user.username = "anna";
  appModel.login(login);
  appModel.setPage(AppPage::settings);
  runQueued();
  ASSERT_NE(window->findChild<SettingsView*>(), nullptr);
  for (const char* name : {"aboutWebsite", "aboutConsole", "aboutSupport"}) {
    auto* link = window->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(link, nullptr) << name;
    link->click();
  }
  ASSERT_EQ(opened.size(), 4u);
  QStringList links;
  for (std::size_t i = 1; i < opened.size(); ++i) links << opened[i].toString(QUrl::FullyEncoded);
  EXPECT_EQ(links, (QStringList{QStringLiteral("https://www.veltrune.test/"), QStringLiteral("https://console.veltrune.test/"),
                                QStringLiteral("http://127.0.0.1:9000/chat")}));
}

// The program has one prober: the site sheet's scan counts against the same cap as the network
// model's probes.
TEST(ProgramScreens, TheSiteSheetProbesThroughTheNetworkModelsProber) {
  ProgramShell p;
  LoginData login;
  login.user.username = "anna";
  p.models->app.login(login);
  runQueued();
  auto* home = p.app->mainWindow()->findChild<HomeView*>();
  ASSERT_NE(home, nullptr);
  auto site = testing::site("1", "办公室");
  site.probeAddress = "127.0.0.1";
  site.siteCidrs = "127.81.0.0/29";  // six loopback hosts
  home->showDetail(site);
  auto* sheet = p.app->mainWindow()->findChild<SiteDetailSheet*>();
  ASSERT_NE(sheet, nullptr);
  ASSERT_EQ(&p.models->network.prober(), &p.models->prober);
  bool scanned = false;
  sheet->scanSite([&] { scanned = true; });
  EXPECT_GE(p.models->prober.highWater(), 6 * 5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return scanned; }, veltrune::testing::kMustHappenWithinMs));
  sheet->close();
}


// The viewer that the program opens shows its failure with the page kit's warning sign, like the
// screens (not the style's bitmap).
TEST(ProgramScreens, TheViewersFailurePanelShowsThePageKitsWarningSign) {
  ProgramShell p;
  // A port on loopback that nobody listens on: the connection is refused at once.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const quint16 port = closed.serverPort();
  closed.close();
  rd::RemoteViewerController& viewer = rd::RemoteViewerController::shared();
  viewer.setPort(port);
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("123456"), QStringLiteral("乙"));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return viewer.session() && viewer.session()->state().kind == rd::ViewerSession::State::Kind::failed;
  }, veltrune::testing::kMustHappenWithinMs));
  auto* symbol = testing::child<SymbolView>(viewer.window(), "failureSymbol");
  EXPECT_EQ(symbol->symbolName(), QStringLiteral("exclamationmark.triangle.fill"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return symbol->isVisible(); }, veltrune::testing::kMustHappenWithinMs));
  viewer.close();
  viewer.setPort(rd::TavrelleProtocol::defaultPort);
}

// The help sheet's "启动隧道服务" over the real systemd client, against a fake systemd manager on a
// private bus standing in for the system bus. Where systemd or polkit says no, the sheet shows the
// answer in place of its steps, where the user clicked, and the logs page has the line: before,
// the answer went to the journal alone and nothing on the screen changed.
TEST(ExtensionSheetOnBus, AFailedStartIsToldInTheSheetAndOnTheLogsPage) {
  if (qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS") || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    VELTRUNE_SKIP_WITHOUT_BUS("needs a private bus (ctest runs it under dbus-run-session)");
  }
  // The private session bus plays the system bus, before anything here first opens that.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", qgetenv("DBUS_SESSION_BUS_ADDRESS").constData(), 1);
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  veltrune::testing::FakeSystemdUnit unit;
  veltrune::testing::FakeSystemdManager manager{unit};
  ASSERT_TRUE(bus.registerObject("/org/freedesktop/systemd1", &manager, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerObject(veltrune::testing::FakeSystemdManager::kUnitPath, &unit, QDBusConnection::ExportAllProperties));
  ASSERT_TRUE(bus.registerService("org.freedesktop.systemd1"));

  const QString suffix = QStringLiteral("\n\n如果组网仍然能用，可以先不管它；隧道服务 packetmoor.service 下次启动时会换成新安装的版本。");
  struct Case {
    const char* name;
    const char* loadState;
    bool polkitRefuses;
    QString shown;
    QString logged;
  } cases[] = {
      {"masked by an administrator", "masked", false, QStringLiteral("packetmoor.service 已被管理员屏蔽（masked）"),
       QStringLiteral("隧道扩展激活失败：packetmoor.service 已被管理员屏蔽（masked）")},
      {"polkit refuses the start", "loaded", true,
       QStringLiteral("需要在系统认证窗口里允许启动隧道服务 packetmoor.service。"),
       QStringLiteral("隧道扩展激活失败：Access denied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit.loadState = QString::fromLatin1(c.loadState);
    unit.activeState = QStringLiteral("inactive");
    unit.unitFileState = QStringLiteral("enabled");
    manager.refuseWith.reset();
    if (c.polkitRefuses) manager.refuseWith = QStringLiteral("org.freedesktop.DBus.Error.AccessDenied");
    manager.refuseAlways = c.polkitRefuses;
    LogStore::shared().setEntries({});

    veltrune::testing::ShellFixture shell(true);
    shell.system.services = std::make_unique<network::SystemdServiceManager>();
    VeltruneApp& app = shell.make(false);
    app.start();
    auto sheet = [&]() -> QDialog* {
      auto* home = app.mainWindow()->findChild<HomeView*>();
      return home ? home->extensionSheet() : nullptr;
    };
    // The daemon is not running: the sheet comes up with its steps.
    ASSERT_TRUE(veltrune::testing::processEventsUntil([&] { return sheet() != nullptr; }))
        << manager.calls.join(QStringLiteral(" | ")).toStdString();
    veltrune::testing::runQueued();
    EXPECT_EQ(sheet()->findChild<TextLabel*>(QStringLiteral("extensionFailure")), nullptr);

    QTest::mouseClick(testing::child<QPushButton>(sheet(), "extensionOpenSettings"), Qt::LeftButton);
    ASSERT_TRUE(veltrune::testing::processEventsUntil([&] {
      auto* failure = sheet() ? sheet()->findChild<TextLabel*>(QStringLiteral("extensionFailure")) : nullptr;
      return failure != nullptr && failure->text() == c.shown + suffix;
    })) << manager.calls.join(QStringLiteral(" | ")).toStdString();
    // It stays while the program looks at the unit again (the window becoming active).
    shell.models->installer.refreshStatus();
    veltrune::testing::runQueued();
    ASSERT_NE(sheet(), nullptr);
    EXPECT_EQ(testing::labelText(sheet(), "extensionFailure"), c.shown + suffix);

    sheet()->reject();
    shell.models->app.setPage(AppPage::logs);
    veltrune::testing::runQueued();
    auto* logs = app.mainWindow()->findChild<LogsView*>();
    ASSERT_NE(logs, nullptr);
    EXPECT_TRUE(veltrune::testing::processEventsUntil([&] { return logs->visibleText().contains(c.logged); }))
        << logs->visibleText().toStdString();
  }
  bus.unregisterService("org.freedesktop.systemd1");
  bus.unregisterObject(veltrune::testing::FakeSystemdManager::kUnitPath);
  bus.unregisterObject("/org/freedesktop/systemd1");
}

}  // namespace
}  // namespace veltrune::screens
