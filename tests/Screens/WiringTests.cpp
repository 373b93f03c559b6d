// The adapters over the program's real models: the sign-on service with the API client on a
// scripted HTTP layer, driving a real login screen.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "App/Core/ApiClient.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Wiring/ModelAdapters.h"
#include "Fakes.h"
#include "Platform/Http/FakeHttpClient.h"

namespace veltrune::screens {
namespace {

using testing::runQueued;

// World for one sign-on test. Members are destroyed in reverse order, so the service goes before
// the client it was built on. The URL callback captures `this`, so the struct has to stay where it
// was constructed.
struct SsoWorld {
  testing::World world;
  http::FakeHttpClient* http = nullptr;
  std::unique_ptr<api::APIClient> client;
  std::unique_ptr<SsoService> service;
  std::vector<QUrl> opened;

  SsoWorld() {
    auto fake = std::make_unique<http::FakeHttpClient>();
    // Taken before the move below, which leaves `fake` null; ownership goes on to the client, and
    // `http` only observes.
    http = fake.get();
    api::APIClientOptions options;
    options.http = std::move(fake);
    options.retryDelay = std::chrono::milliseconds(1);
    options.diagnostics = [](const std::string&) {};
    client = std::make_unique<api::APIClient>(std::vector<std::string>{"https://api.example.test"}, std::move(options));
    service = std::make_unique<SsoService>(world.settings, *client, [this](const QUrl& url) { opened.push_back(url); },
                                           [] { return 1000.0; });
  }
};

TEST(SsoAdapter, TurnsOneChangeSignalIntoTheScreensSignals) {
  SsoWorld s;
  SsoAdapter adapter(*s.service);
  QSignalSpy waiting(&adapter, &SsoPort::waitingChanged);
  QSignalSpy tabs(&adapter, &SsoPort::tabRequestsChanged);
  QSignalSpy changed(&adapter, &SsoPort::changed);

  // The leading hyphen gets the name refused: an error message appears, yet waiting never changes.
  adapter.start(QStringLiteral("-bad"));
  EXPECT_EQ(adapter.errorMessage(), QStringLiteral("企业标识不正确，请向管理员确认。"));
  EXPECT_EQ(waiting.count(), 0);
  adapter.clearErrorMessage();
  EXPECT_FALSE(adapter.errorMessage());

  // Queued before `start`, so the request finds its reply once `runQueued` lets the pending work
  // run.
  s.http->pushResponse(200, R"({"code":10000,"message":"","data":{"url":"https://sso.example.test/auth","platform":"dingtalk"}})");
  adapter.start(QStringLiteral(" Acme "));
  runQueued();
  ASSERT_TRUE(adapter.isWaiting());
  ASSERT_EQ(waiting.count(), 1);
  EXPECT_TRUE(waiting.at(0).at(0).toBool());
  EXPECT_EQ(adapter.platform(), QStringLiteral("dingtalk"));
  // " Acme " comes back trimmed and in lower case.
  EXPECT_EQ(adapter.org(), QStringLiteral("acme"));
  EXPECT_EQ(s.opened.size(), 1u);

  adapter.clearPendingState();
  adapter.setWaiting(false);
  EXPECT_FALSE(adapter.isWaiting());
  EXPECT_FALSE(s.service->pendingState());
  // Exactly two reports over the whole run, true and then false: clearing the pending state adds
  // none of its own.
  ASSERT_EQ(waiting.count(), 2);
  EXPECT_FALSE(waiting.at(1).at(0).toBool());
  EXPECT_EQ(tabs.count(), 0);
  EXPECT_GT(changed.count(), 0);
}

TEST(SsoAdapter, LoginScreenFollowsTheRealService) {
  SsoWorld s;
  SsoAdapter adapter(*s.service);
  auto ctx = s.world.context();
  // Set before the view is built from the context; the adapter, declared earlier, also outlives
  // the view.
  ctx.sso = &adapter;
  LoginView view(ctx);
  // `isVisible` is true only when the ancestors are shown too, so the checks below depend on this.
  view.show();
  view.selectPlatform(SsoPlatform::feishu);
  adapter.setOrg(QStringLiteral("acme"));
  s.http->pushResponse(200, R"({"code":10000,"message":"","data":{"url":"https://sso.example.test/auth","platform":"dingtalk"}})");
  view.startSso();
  runQueued();
  // Feishu was selected above, but the platform named in the reply wins.
  EXPECT_EQ(view.ssoPlatform(), SsoPlatform::dingtalk);
  EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("ssoWaiting"))->isVisible());
  view.cancelSsoWaiting();
  // Asked of the service itself, to show that the cancel passed through the adapter.
  EXPECT_FALSE(s.service->isWaiting());
  EXPECT_TRUE(view.findChild<QWidget*>(QStringLiteral("ssoEntry"))->isVisible());
  view.leaveSso();
  EXPECT_FALSE(view.ssoPlatform());
  EXPECT_EQ(view.edition(), LoginEdition::team);
}

}  // namespace
}  // namespace veltrune::screens
