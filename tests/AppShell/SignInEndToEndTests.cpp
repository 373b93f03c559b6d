// Sign-in end to end against the HTTPS test management API on loopback, with the real HTTP layer,
// the file keychain and the program's shell: password login, the cache restored by the next
// start, single sign-on through a stand-in browser, and a 401 that expires the session.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <iostream>

#include "App/Core/MainThread.h"
#include "Platform/Keychain/FileKeychain.h"
#include "ShellFixture.h"
#include "tools/testapi/TestApiProcess.h"

namespace veltrune {
namespace {

// One run of the program: its own client, settings and models over the given folder, which
// the next run reuses as the same user's files.
class ProgramRun {
 public:
  ProgramRun(const QString& folder, testapi::TestApiProcess& server) : server_(server) {
    store = std::make_unique<QSettings>(folder + "/veltrune.ini", QSettings::IniFormat);
    keychain = std::make_unique<keychain::FileKeychain>((folder + "/keychain").toStdString());
    settings = std::make_unique<AppSettings>(*store, *keychain);
    bridge = std::make_unique<ApiBridge>();
    api::APIClientOptions options;
    http::HttpOptions httpOptions;
    httpOptions.caFile = server.caFile();
    options.http = http::makeCurlHttpClient(httpOptions);
    options.diagnostics = [](const std::string&) {};
    options.deviceIdentifier = [] { return std::string("TEST-DEVICE"); };
    options.onSessionExpired = bridge->sessionExpiredForwarder();
    client = std::make_unique<api::APIClient>(
        std::vector<std::string>{server.primaryUrl(), server.fallbackUrl()}, std::move(options));
    browser = http::makeCurlHttpClient(httpOptions);
    auto seams = system.seams();
    seams.openUrl = [this](const QUrl& url, SsoService::OpenDone done) {
      openInBrowser(url);
      done(true);
    };
    models = std::make_unique<ProgramModels>(*settings, *client, std::move(seams));
    VeltruneApp::Options appOptions;
    appOptions.presenter = std::make_unique<testing::RecordingPresenter>(log);
    app = std::make_unique<VeltruneApp>(*models, *bridge, std::move(appOptions));
    app->handleLaunch(true);
    app->start();
    testing::runQueued();
  }
  ~ProgramRun() {
    app.reset();
    models.reset();
  }

  AppModel& model() { return models->app; }
  network::NetworkModel& network() { return models->network; }

  // Stands in for the browser and the identity provider: loads the authorization page and
  // follows its link back into the program, as the desktop would hand it over.
  void openInBrowser(const QUrl& url) {
    ++browserOpens;
    http::Request request;
    request.url = url.toString().toStdString();
    browser->send(std::move(request), onMainThread(app.get(), [](VeltruneApp* app, http::Result result) {
                    const auto* response = std::get_if<http::Response>(&result);
                    ASSERT_NE(response, nullptr);
                    static const QRegularExpression link(R"re(href="(veltrune://[^"]+)")re");
                    const auto match = link.match(QString::fromStdString(response->body));
                    ASSERT_TRUE(match.hasMatch());
                    app->handleOpenURL(QUrl(match.captured(1).replace("&amp;", "&")));
                  }));
  }

  testapi::TestApiProcess& server_;
  std::unique_ptr<QSettings> store;
  std::unique_ptr<keychain::FileKeychain> keychain;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<ApiBridge> bridge;
  std::unique_ptr<api::APIClient> client;
  std::unique_ptr<http::HttpClient> browser;
  testing::SystemStandIns system;
  testing::CallLog log = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<ProgramModels> models;
  std::unique_ptr<VeltruneApp> app;
  int browserOpens = 0;
};

class SignInEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testapi::TestApiProcess(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { ::testing::internal::CaptureStdout(); }
  // What the program printed is kept out of the test's output, unless the test failed: the
  // failure's own message is in it too.
  void TearDown() override {
    const std::string printed = ::testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cerr << printed;
  }

  static testapi::TestApiProcess* server;
  QTemporaryDir home;
};
testapi::TestApiProcess* SignInEndToEnd::server = nullptr;

TEST_F(SignInEndToEnd, passwordLoginIsRestoredAtTheNextStartUntilA401) {
  {
    ProgramRun run(home.path(), *server);
    ASSERT_FALSE(run.model().isLoggedIn());
    bool done = false;
    run.client->login(server->email(), server->password(), "", 3,
                      onMainThread(&run.model(), [&](AppModel* app, api::ApiResult<LoginData> result) {
                        done = true;
                        ASSERT_TRUE(result.ok()) << result.error().localizedDescription();
                        app->login(result.value());
                      }));
    ASSERT_TRUE(testing::processEventsUntil([&] { return done; }));
    ASSERT_TRUE(run.model().isLoggedIn());
    EXPECT_EQ(run.model().userEmail().toStdString(), server->email());
    // The cache is in the keychain's file, never in the settings file.
    run.store->sync();
    EXPECT_FALSE(run.store->contains("LoginCache"));
    EXPECT_TRUE(run.keychain->read("LoginCache").has_value());
  }

  ProgramRun next(home.path(), *server);
  ASSERT_TRUE(next.model().isLoggedIn()) << "restored from the cache";
  ASSERT_TRUE(next.client->authToken().has_value());
  EXPECT_EQ(next.client->authToken(), next.model().loginData()->token);
  EXPECT_TRUE(testing::processEventsUntil([&] { return next.network().isAutoConnecting(); }))
      << "a restored login connects once the daemon is ready";
  // The daemon holds the program's profile, so the logout's disconnect asks it to stop.
  next.system.daemon->savedProfile = platform::control::TunnelProfile{};

  // The server forgets every token: the next authenticated call gets 401 and the session ends.
  server->revokeTokens();
  next.log->clear();
  bool answered = false;
  next.client->fetchPeers(0, [&](api::ApiResult<PeersData>) { answered = true; });
  ASSERT_TRUE(testing::processEventsUntil([&] { return answered && !next.model().isLoggedIn(); }));
  testing::runQueued();
  EXPECT_EQ(*next.log, (std::vector<std::string>{"alert 登录已失效 / 网络已断开，请重新登录。 / 确定"}));
  EXPECT_FALSE(next.network().isAutoConnecting());
  EXPECT_EQ(std::count(next.system.daemon->calls.begin(), next.system.daemon->calls.end(), "stop"), 1);
  EXPECT_FALSE(next.keychain->read("LoginCache").has_value());
  EXPECT_EQ(next.client->authToken(), std::nullopt);
}

TEST_F(SignInEndToEnd, singleSignOnThroughTheBrowserAndBack) {
  ProgramRun run(home.path(), *server);
  run.models->sso.start("  Veltrune-Demo ");
  ASSERT_TRUE(testing::processEventsUntil([&] { return run.model().isLoggedIn(); }))
      << (run.models->sso.errorMessage() ? run.models->sso.errorMessage()->toStdString() : "no error");
  EXPECT_EQ(run.browserOpens, 1);
  EXPECT_EQ(run.model().userEmail().toStdString(), server->email());
  EXPECT_FALSE(run.models->sso.isWaiting());
  EXPECT_FALSE(run.models->sso.isBusy());
  EXPECT_EQ(run.store->value("SsoOrg").toString(), "veltrune-demo");
  EXPECT_TRUE(run.network().isAutoConnecting()) << "a sign-on connects";
}

}  // namespace
}  // namespace veltrune
