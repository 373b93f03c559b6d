#include <gtest/gtest.h>

#include <QSignalSpy>

#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Core/LogStore.h"
#include "App/Core/LoginManager.h"
#include "App/Core/SsoService.h"
#include "CoreTestSupport.h"
#include "Platform/Http/FakeHttpClient.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Records/JsonDecode.h"
#include "tests/Support/LoggedMessages.h"

namespace veltrune {
namespace {

// Seconds, like the offsets added to it. now_ starts here, and callbackCases returns to it for
// each row.
constexpr double kStart = 1'800'000'000;

// Takes the network model's place. The service gets only the bare QObject and a callback, so a
// test can destroy the object to play a model that went away, and count how often a connection was
// asked for.
struct CountingNetwork {
  std::unique_ptr<QObject> object = std::make_unique<QObject>();
  int autoConnects = 0;
};

// The token's time lies 3600 s past kStart, well beyond the 600 s by which the latest callback row
// moves the clock.
LoginData ssoLogin() {
  LoginData login;
  login.token = Token{1, 2, "sso-token", kStart + 3600};
  login.user.username = "sso-user";
  return login;
}

// Field order matters: members are destroyed from the last to the first, so sso_ goes before the
// models, client and settings it was given.
class SsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = temp_.open();
    settings_ = std::make_unique<AppSettings>(*store_, keychain_);
    auto fake = std::make_unique<http::FakeHttpClient>();
    // Kept before ownership moves into the options; the pointer is good only as long as client_
    // lives.
    http_ = fake.get();
    api::APIClientOptions options;
    options.http = std::move(fake);
    options.diagnostics = [](const std::string&) {};
    // Retries follow at once, so a test of a failing transport does not sit through real delays.
    options.retryDelay = std::chrono::milliseconds(0);
    client_ = std::make_unique<api::APIClient>(std::vector<std::string>{"https://127.0.0.1:9"},
                                               std::move(options));
    loginManager_ = std::make_unique<LoginManager>(*settings_, *client_, [this] { return now_; });
    app_ = std::make_unique<AppModel>(*loginManager_, *settings_, *client_);
    sso_ = std::make_unique<SsoService>(
        *settings_, *client_,
        [this](const QUrl& url, SsoService::OpenDone done) {
          opened_.push_back(url);
          // With answerLater_ the callback is parked and the test decides when, and whether, the
          // desktop answers; otherwise the answer comes inline, before the opener returns.
          if (answerLater_)
            pendingAnswers_.push_back(std::move(done));
          else
            done(browserOpens_);
        },
        [this] { return now_; });
    sso_->setModels(app_.get(), network_.object.get(), [this] { ++network_.autoConnects; });
    ::testing::internal::CaptureStdout();
  }
  // The queue is run first so that late log lines still land in the capture. GoogleTest allows one
  // stdout capture at a time, so a test that ends this one must start another before it returns.
  void TearDown() override {
    testing::runQueued();
    ::testing::internal::GetCapturedStdout();
  }

  // A sign-in started and its browser opened; returns its state.
  QString startWaiting() {
    nlohmann::json reply = {{"code", 10000},
                            {"message", "ok"},
                            {"data", {{"url", "https://idp.example.test/auth?x=1"}, {"platform", "feishu"}}}};
    http_->pushResponse(200, reply.dump());
    sso_->start("acme");
    testing::runQueued();
    // Not an ASSERT: those return without a value, which a function returning QString cannot do.
    // For the same reason a missing state falls back to an empty string below.
    EXPECT_TRUE(sso_->isWaiting());
    return sso_->pendingState().value_or(QString());
  }
  void pushTokenReply() {
    nlohmann::json reply = {{"code", 10000}, {"message", "ok"}, {"data", *codec::encode(ssoLogin())}};
    http_->pushResponse(200, reply.dump());
  }

  // The login manager and the service both read this through a lambda, so one assignment moves the
  // clock for both.
  double now_ = kStart;
  testing::TempStore temp_;
  std::unique_ptr<QSettings> store_;
  keychain::FakeKeychain keychain_;
  std::unique_ptr<AppSettings> settings_;
  http::FakeHttpClient* http_ = nullptr;
  std::unique_ptr<api::APIClient> client_;
  std::unique_ptr<LoginManager> loginManager_;
  std::unique_ptr<AppModel> app_;
  CountingNetwork network_;
  std::unique_ptr<SsoService> sso_;
  std::vector<QUrl> opened_;
  bool browserOpens_ = true;  // false: no browser is registered
  bool answerLater_ = false;   // the opener keeps its answers in pendingAnswers_
  // In order of the sign-ins started: index 2 belongs to the third one whose browser was asked
  // for.
  std::vector<SsoService::OpenDone> pendingAnswers_;
};

TEST(SsoOrg, identifierRule) {
  // Three to 32 characters pass, so 32 letters are kept and 33 refused. Outer spaces, tabs and the
  // full-width space are dropped and capitals lowered before the check, but a line break is
  // refused even at the ends.
  const std::pair<QString, std::optional<QString>> rows[] = {
      {"ab", std::nullopt},
      {"abc", QString("abc")},
      {QString(32, 'a'), QString(32, 'a')},
      {QString(33, 'a'), std::nullopt},
      {"-abc", std::nullopt},
      {"a-b-c", QString("a-b-c")},
      {"  ACME Corp", std::nullopt},
      {" \tACME\u3000", QString("acme")},
      {"acme\n", std::nullopt},
      {"\nacme", std::nullopt},
      {"a_b", std::nullopt},
      {"äbc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [typed, expected] : rows) {
    EXPECT_EQ(SsoService::normalizedOrg(typed), expected) << typed.toStdString();
  }
  const QString state = SsoService::makeState();
  EXPECT_EQ(state.size(), 32);
  EXPECT_EQ(state, state.toLower());
  EXPECT_NE(state, SsoService::makeState());
}

TEST_F(SsoTest, invalidIdentifierSendsNothing) {
  sso_->start("ab");
  // Checked without running the queue: the identifier is refused inside start() itself.
  EXPECT_EQ(sso_->errorMessage(), QString("企业标识不正确，请向管理员确认。"));
  EXPECT_EQ(http_->requestCount(), 0u);
  EXPECT_FALSE(sso_->isBusy());
}

TEST_F(SsoTest, startOpensTheBrowserAndStoresTheOrganisation) {
  QSignalSpy settingChanges(settings_.get(), &AppSettings::changed);
  const QString state = startWaiting();
  ASSERT_EQ(settingChanges.count(), 1) << "the organisation is a setting like any other";
  EXPECT_EQ(settingChanges.at(0).at(0).value<AppSettings::Key>(), AppSettings::Key::ssoOrg);
  EXPECT_EQ(settings_->ssoOrg(), "acme");
  EXPECT_EQ(state.size(), 32);
  EXPECT_EQ(sso_->platform(), QString("feishu"));
  EXPECT_FALSE(sso_->isBusy());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].toString(), "https://idp.example.test/auth?x=1");
  EXPECT_EQ(store_->value("SsoOrg").toString(), "acme");
  const auto body = nlohmann::json::parse(http_->requests().at(0).body);
  EXPECT_EQ(body["org"], "acme");
  EXPECT_EQ(body["state"], state.toStdString());
}

TEST_F(SsoTest, failedAuthorizationSetsTheMessage) {
  // The HTTP status is 200; the failure is in the reply's own code, where success is 10000.
  http_->pushResponse(200, R"({"code":200013,"message":"x","data":null})");
  sso_->start("acme");
  testing::runQueued();
  EXPECT_FALSE(sso_->isBusy());
  EXPECT_FALSE(sso_->isWaiting());
  EXPECT_TRUE(sso_->errorMessage().has_value());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(SsoTest, withoutABrowserTheLinkIsPublishedToCopy) {
  browserOpens_ = false;
  startWaiting();
  EXPECT_TRUE(sso_->isWaiting());  // a callback may still come from a browser opened by hand
  EXPECT_EQ(sso_->browserLink(), QString("https://idp.example.test/auth?x=1"));
  sso_->cancel();
  EXPECT_FALSE(sso_->browserLink());
  browserOpens_ = true;
  startWaiting();
  EXPECT_FALSE(sso_->browserLink());
}

// The desktop's opener answers seconds later (xdg-open exits 3 when no browser is set up): only
// the sign-in still waiting for that browser shows its link.
TEST_F(SsoTest, aLateAnswerShowsTheLinkOnlyWhileItsSignInWaits) {
  answerLater_ = true;
  startWaiting();
  EXPECT_FALSE(sso_->browserLink());  // no answer yet
  ASSERT_EQ(pendingAnswers_.size(), 1u);
  pendingAnswers_[0](false);
  EXPECT_EQ(sso_->browserLink(), QString("https://idp.example.test/auth?x=1"));

  sso_->cancel();
  startWaiting();
  ASSERT_EQ(pendingAnswers_.size(), 2u);
  pendingAnswers_[1](true);
  EXPECT_FALSE(sso_->browserLink());

  // Cancelled before the answer: nothing shows.
  sso_->cancel();
  startWaiting();
  sso_->cancel();
  pendingAnswers_[2](false);
  EXPECT_FALSE(sso_->browserLink());

  // The answer of an earlier sign-in reaches a newer one: the newer one shows nothing.
  startWaiting();
  // Answer 2 is called a second time, now with sign-in 3 waiting. An answer has to be matched to
  // its own sign-in, not merely to the fact that one is waiting.
  pendingAnswers_[2](false);
  EXPECT_FALSE(sso_->browserLink());
  pendingAnswers_[3](false);
  EXPECT_TRUE(sso_->browserLink());

  // The service went away before the answer.
  sso_->cancel();
  startWaiting();
  auto last = std::move(pendingAnswers_.back());
  sso_.reset();
  // There is nothing left to check but that the call does not reach into the destroyed service.
  last(false);
}

// No failure to open is silent: each is logged, without the link (it carries the sign-on's
// state); the one whose link the panel now shows is also announced, for the shell to tell a user
// away from the window.
TEST_F(SsoTest, everyFailureIsLoggedAndOnlyAShownLinkIsAnnounced) {
  QSignalSpy announced(sso_.get(), &SsoService::browserNotOpened);
  answerLater_ = true;
  const auto loggedNow = [] {  // and clears the log
    testing::runQueued();
    const QStringList messages = testing::loggedMessages();
    LogStore::shared().setEntries({});
    return messages;
  };
  startWaiting();
  // Drops what starting the sign-in logged, so that the next comparison sees only the lines caused
  // by the answer.
  loggedNow();
  pendingAnswers_[0](false);
  EXPECT_EQ(loggedNow(), QStringList{"飞书 / 钉钉登录：没能打开浏览器，请把授权链接复制到浏览器中打开"});
  ASSERT_EQ(announced.count(), 1);
  EXPECT_EQ(announced.at(0).at(0).toUrl(), QUrl("https://idp.example.test/auth?x=1"));

  // Cancelled before the answer: logged, not announced.
  sso_->cancel();
  startWaiting();
  sso_->cancel();
  loggedNow();
  pendingAnswers_[1](false);
  EXPECT_EQ(loggedNow(), QStringList{"飞书 / 钉钉登录：没能打开浏览器（这次登录已经取消或重新开始）"});
  EXPECT_EQ(announced.count(), 1);

  // Opened: nothing to say.
  startWaiting();
  loggedNow();
  pendingAnswers_[2](true);
  EXPECT_TRUE(loggedNow().isEmpty());
  EXPECT_EQ(announced.count(), 1);
}

TEST_F(SsoTest, aTransportFailureShowsAFixedSentence) {
  // Failures for the first attempt and the retries after it; the transport's own English text must
  // not reach the user.
  for (int i = 0; i < 4; ++i) http_->pushError(http::TransportError::Kind::connect, "Failed to connect to 127.0.0.1 port 9");
  sso_->start("acme");
  // The retries go out from the client's retry thread.
  ASSERT_TRUE(testing::processEventsUntil([&] { return !sso_->isBusy(); }));
  EXPECT_EQ(sso_->errorMessage(), QString("无法连接管理服务，请检查网络后重试。"));
}

// Here accepted means that the callback matched and used up the pending state, not that the login
// succeeded: the row with an empty code is accepted and ends with an error message.
enum class Outcome { accepted, expired, ignored };

struct CallbackRow {
  const char* name;
  double after;        // seconds after the browser was opened
  const char* state;   // "pending": the pending state
  bool emptyCode;
  Outcome outcome;
};

// A callback that does not carry the waiting sign-in's state may come from any web page (it only
// has to open a veltrune:// link): it is logged without its state and changes nothing, so the
// genuine callback still completes the sign-in. Only the waiting sign-in's own expiry ends it.
TEST_F(SsoTest, callbackCases) {
  // A sign-in lives for less than 600 s: 599 still passes, 600 does not. The last row shows that
  // expiry is looked at before the state, since a foreign state then ends the sign-in instead of
  // being ignored.
  const CallbackRow rows[] = {
      {"599 s", 599, "pending", false, Outcome::accepted},
      {"600 s", 600, "pending", false, Outcome::expired},
      {"empty code", 1, "pending", true, Outcome::accepted},
      {"empty state", 1, "", false, Outcome::ignored},
      {"another state", 1, "0123456789abcdef0123456789abcdef", false, Outcome::ignored},
      {"another state after expiry", 600, "0123456789abcdef0123456789abcdef", false, Outcome::expired},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Accepted and ignored rows can both leave the app signed in, and the next row must start
    // signed out.
    if (app_->isLoggedIn()) app_->logout();
    now_ = kStart;
    const QString state = startWaiting();
    now_ = kStart + row.after;
    // Tab requests and HTTP requests add up over the rows, so each row compares with its own
    // starting counts.
    const int tabs = sso_->tabRequests();
    const std::size_t sent = http_->requestCount();
    // Queued only when a token request will follow; an unused reply would be left over for the
    // next row's authorization request.
    if (row.outcome == Outcome::accepted && !row.emptyCode) pushTokenReply();
    const QString sentState = QString::fromLatin1(row.state) == "pending" ? state : QString::fromLatin1(row.state);
    LogStore::shared().setEntries({});
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    sso_->handle(QUrl(QStringLiteral("veltrune://sso/callback?code=%1&state=%2")
                          .arg(row.emptyCode ? "" : "c0de", sentState)));
    testing::runQueued();
    switch (row.outcome) {
      case Outcome::ignored: {
        EXPECT_EQ(sso_->pendingState(), state);
        EXPECT_TRUE(sso_->isWaiting());
        EXPECT_FALSE(sso_->errorMessage().has_value());
        EXPECT_EQ(sso_->tabRequests(), tabs);
        EXPECT_EQ(http_->requestCount(), sent);
        const auto entries = LogStore::shared().entries();
        ASSERT_EQ(entries.size(), 1);
        EXPECT_EQ(entries[0].level, LogEntry::Level::warning);
        // Reading the output ends the capture, so a new one starts at once for the rest of the row
        // and for TearDown().
        const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(out.contains("飞书 / 钉钉登录：收到的回调不是这次发起的，忽略")) << out.toStdString();
        // Every string contains the empty string, so the row without a state has nothing to look
        // for.
        if (!sentState.isEmpty()) {
          EXPECT_FALSE(out.contains(sentState) || entries[0].message.contains(sentState));
        }
        // The genuine callback still signs in.
        pushTokenReply();
        sso_->handle(QUrl(QStringLiteral("veltrune://sso/callback?code=c0de&state=") + state));
        testing::runQueued();
        EXPECT_TRUE(app_->isLoggedIn());
        break;
      }
      case Outcome::expired:
        EXPECT_FALSE(sso_->pendingState().has_value());
        EXPECT_FALSE(sso_->isWaiting());
        EXPECT_EQ(sso_->errorMessage(), QString("登录请求已过期，请重新登录。"));
        EXPECT_EQ(sso_->tabRequests(), tabs + 1);
        EXPECT_EQ(http_->requestCount(), sent);
        EXPECT_FALSE(app_->isLoggedIn());
        break;
      case Outcome::accepted:
        EXPECT_FALSE(sso_->pendingState().has_value());
        EXPECT_FALSE(sso_->isWaiting());
        if (row.emptyCode) {
          EXPECT_EQ(sso_->errorMessage(), QString("登录没有完成，请重试。"));
          EXPECT_EQ(http_->requestCount(), sent);
        } else {
          EXPECT_TRUE(app_->isLoggedIn());
          EXPECT_EQ(app_->loginData()->user.username, "sso-user");
          // This counter is not reset between rows: 1 holds because the 599 s row is the first to
          // sign in.
          EXPECT_EQ(network_.autoConnects, 1);
          EXPECT_EQ(http_->requestCount(), sent + 1);
        }
        break;
    }
  }
}

TEST_F(SsoTest, replayIsRefusedAndLoggedInOnlyWarns) {
  const QString state = startWaiting();
  pushTokenReply();
  const QUrl callback(QStringLiteral("veltrune://sso/callback?code=c0de&state=") + state);
  sso_->handle(callback);
  testing::runQueued();
  ASSERT_TRUE(app_->isLoggedIn());
  const std::size_t sent = http_->requestCount();
  const int tabs = sso_->tabRequests();
  // The first callback used up the state, so the same URL now matches no waiting sign-in and must
  // not send a second token request.
  sso_->handle(callback);
  testing::runQueued();
  EXPECT_EQ(http_->requestCount(), sent);
  EXPECT_EQ(sso_->tabRequests(), tabs) << "logged in: only the warning";
  EXPECT_FALSE(sso_->errorMessage().has_value());
}

TEST_F(SsoTest, loginIsNotAppliedWhenTheNetworkModelIsGone) {
  const QString state = startWaiting();
  pushTokenReply();
  sso_->handle(QUrl(QStringLiteral("veltrune://sso/callback?code=c0de&state=") + state));
  // Destroyed after the callback was handled but before the queue delivers the result, so the
  // service has to notice the loss when the login arrives.
  network_.object.reset();
  testing::runQueued();
  EXPECT_FALSE(app_->isLoggedIn());
  EXPECT_EQ(network_.autoConnects, 0);
}

TEST_F(SsoTest, loginLinkShowsTheTabWithAValidIdentifier) {
  int activations = 0;
  QObject::connect(sso_.get(), &SsoService::activateRequested, [&] { ++activations; });
  sso_->setOrg("before");
  sso_->handle(QUrl("veltrune://sso/login?org=%20NewCo%20"));
  EXPECT_EQ(sso_->org(), "newco");
  EXPECT_EQ(sso_->tabRequests(), 1);
  // An invalid identifier leaves the field as it was, but the tab is still asked for.
  sso_->handle(QUrl("veltrune://sso/login?org=_bad"));
  EXPECT_EQ(sso_->org(), "newco");
  EXPECT_EQ(sso_->tabRequests(), 2);
  sso_->handle(QUrl("veltrune://sso/other"));
  sso_->handle(QUrl("veltrune://elsewhere/login"));
  sso_->handle(QUrl("https://sso/login"));
  EXPECT_EQ(sso_->tabRequests(), 2);
  // The three are both login links and sso/other; the URL with another host and the https one do
  // not count.
  EXPECT_EQ(activations, 3) << "any sso URL brings the program forward; others are ignored";

  startWaiting();
  sso_->handle(QUrl("veltrune://sso/login?org=other"));
  EXPECT_EQ(sso_->tabRequests(), 2) << "waiting for the browser: nothing more";
  // The value comes from startWaiting(), which starts with acme; the link's org was not taken
  // over.
  EXPECT_EQ(sso_->org(), "acme");
}

}  // namespace
}  // namespace veltrune
