// The adapters over the program's real models: the sign-on service with the API client on a
// scripted HTTP layer, driving a real login screen.
#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "App/Core/AlertPresenter.h"
#include "App/Core/ApiBridge.h"
#include "App/Core/ApiClient.h"
#include "App/Core/AppModel.h"
#include "App/Core/LoginManager.h"
#include "App/Core/MainWindow.h"
#include "App/Core/TrayPopup.h"
#include "App/Network/FakeProfileControl.h"
#include "App/Network/FakeServiceManager.h"
#include "App/Screens/Home/HomeView.h"
#include "App/Screens/Pages/SettingsView.h"
#include "App/Screens/Shell/MainView.h"
#include "App/Screens/Shell/TrayPanel.h"
#include "App/Screens/Sheets/SiteDetailSheet.h"
#include "App/Screens/Wiring/ProgramScreens.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Wiring/ModelAdapters.h"
#include "Fakes.h"
#include "Platform/Http/FakeHttpClient.h"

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
        [this](const QUrl& url) {
          opened.push_back(url);
          return true;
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

struct QuietPresenter final : AlertPresenter {
  void showWarning(QWidget*, const QString&, const QString&, const QString&) override {}
};

class NetworkObjects final : public NetworkControl {
 public:
  NetworkObjects(api::APIClient& api)
      : model_([&] {
          network::NetworkServices services;
          services.api = &api;
          services.profiles = &profiles_;
          services.prober = &prober_;
          return services;
        }()) {}
  QObject* model() override { return &model_; }
  void autoConnectWhenReady() override {}
  void autoConnect() override {}
  void cancelAutoConnect() override {}
  void disconnect() override {}
  void resetAccountState() override {}

 private:
  network::FakeProfileControl profiles_;
  network::TcpProber prober_;
  network::NetworkModel model_;
};

class InstallerObjects final : public ExtensionInstallerControl {
 public:
  // The installer owns its service manager (it has no parent).
  InstallerObjects() : installer_(new network::FakeServiceManager) {}
  QObject* model() override { return &installer_; }
  void activate() override {}

 private:
  network::SystemExtensionInstaller installer_;
};

// The program's shell over the real models and the screens' views, started.
struct ProgramShell {
  SsoWorld s;
  ApiBridge bridge;
  LoginManager loginManager{s.world.settings, *s.client};
  AppModel* appModel = nullptr;
  std::unique_ptr<VeltruneApp> shell;

  explicit ProgramShell(api::WebAddresses web = {}, bool tray = false) : s(std::move(web)) {
    ProgramModels models;
    models.app = std::make_unique<AppModel>(loginManager, s.world.settings, *s.client);
    appModel = models.app.get();
    models.network = std::make_unique<NetworkObjects>(*s.client);
    models.installer = std::make_unique<InstallerObjects>();
    VeltruneApp::Options options;
    options.presenter = std::make_unique<QuietPresenter>();
    options.trayAvailable = tray;
    options.views = [this](VeltruneApp& app) {
      return makeProgramViews(app.models(), [&app] { app.showMainWindow(); }, &app, s.world.settings, *s.client,
                              s.service.get());
    };
    shell = std::make_unique<VeltruneApp>(s.world.settings, *s.client, bridge, std::move(models), std::move(options));
    shell->start();
    runQueued();
  }
};

// The shell with the screens' views: a fresh login screen each time the login ends, the main
// view over the real network model while logged in.
TEST(ProgramScreens, ShellShowsTheScreensAndRebuildsThemOnLoginChanges) {
  ProgramShell p;
  AppModel& appModel = *p.appModel;
  MainWindow* window = p.shell->mainWindow();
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

  main->performLogout();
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
  TrayPopup* popup = p.shell->trayPopup();
  ASSERT_NE(popup, nullptr);
  auto* panel = testing::child<TrayPanel>(popup, "trayPanel");
  LoginData login;
  login.user.username = "anna";
  p.appModel->login(login);
  runQueued();
  const QRect icon(600, 0, 16, 16);
  popup->popUp(icon);
  runQueued();
  const int signedIn = popup->height();
  popup->hide();

  p.appModel->logout();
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

// Takes the addresses the program hands to the browser, so that none is opened for real.
class OpenedUrls : public QObject {
  Q_OBJECT
 public:
  OpenedUrls() {
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
  }
  ~OpenedUrls() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  }
  QStringList urls;

 public slots:
  void open(const QUrl& url) { urls << url.toString(); }
};

// The deployment's web addresses, as the configuration gives them to the client, reach the login's
// password reset and the settings page's about block.
TEST(ProgramScreens, TheDeploymentsWebAddressesReachTheirLinks) {
  OpenedUrls opened;
  ProgramShell p({"https://www.veltrune.test/", "https://console.veltrune.test/", "http://127.0.0.1:9000/chat"});
  AppModel& appModel = *p.appModel;
  MainWindow* window = p.shell->mainWindow();
  ASSERT_NE(window, nullptr);
  auto* forgot = window->findChild<QPushButton*>(QStringLiteral("forgotPassword"));
  ASSERT_NE(forgot, nullptr);
  forgot->click();
  EXPECT_EQ(opened.urls, QStringList{QStringLiteral("https://console.veltrune.test/forgetPassword?business=1")});

  LoginData login;
  login.user.username = "anna";
  appModel.login(login);
  appModel.setPage(AppPage::settings);
  runQueued();
  ASSERT_NE(window->findChild<SettingsView*>(), nullptr);
  opened.urls.clear();
  for (const char* name : {"aboutWebsite", "aboutConsole", "aboutSupport"}) {
    auto* link = window->findChild<QPushButton*>(QString::fromLatin1(name));
    ASSERT_NE(link, nullptr) << name;
    link->click();
  }
  EXPECT_EQ(opened.urls, (QStringList{QStringLiteral("https://www.veltrune.test/"),
                                      QStringLiteral("https://console.veltrune.test/"),
                                      QStringLiteral("http://127.0.0.1:9000/chat")}));
}

// The program has one prober: the site sheet's scan counts against the same cap as the network
// model's probes.
TEST(ProgramScreens, TheSiteSheetProbesThroughTheNetworkModelsProber) {
  ProgramShell p;
  LoginData login;
  login.user.username = "anna";
  p.appModel->login(login);
  runQueued();
  auto* home = p.shell->mainWindow()->findChild<HomeView*>();
  ASSERT_NE(home, nullptr);
  auto site = testing::site("1", "办公室");
  site.probeAddress = "127.0.0.1";
  site.siteCidrs = "127.81.0.0/29";  // six loopback hosts
  home->showDetail(site);
  auto* sheet = p.shell->mainWindow()->findChild<SiteDetailSheet*>();
  ASSERT_NE(sheet, nullptr);
  auto* model = qobject_cast<network::NetworkModel*>(p.shell->models().network->model());
  ASSERT_NE(model, nullptr);
  bool scanned = false;
  sheet->scanSite([&] { scanned = true; });
  EXPECT_GE(model->prober().highWater(), 6 * 5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return scanned; }, 10000));
  sheet->close();
}

}  // namespace
}  // namespace veltrune::screens

#include "WiringTests.moc"
