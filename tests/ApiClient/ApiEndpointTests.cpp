// The endpoints against a scripted HTTP layer: exact requests, outcome mapping, token handling
// and diagnostic lines.

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "App/Core/ApiClient.h"
#include "EndpointProbes.h"
#include "OutcomeTable.h"
#include "ReplyFixtures.h"
#include "Platform/Http/FakeHttpClient.h"
#include "TestSupport.h"

namespace veltrune::api {
namespace {

using namespace testing;
using ::testing::TestWithParam;
using ::testing::ValuesIn;

// The only server address the client gets. The request tests expect each URL to be this text plus
// the row's path.
const std::string base = "https://primary.test";
// sha512 of "s3cret pass", worked out independently of the code under test.
const std::string passwordDigest =
    "883579f028c65d1fdfa1da5ca8cf98aef60be3ab59e0b71cad2f025e76c655921c4c6e72a40cd44c2be737aadb"
    "b9bb5dd69f2cce062de263925a58093ea3755b";
// Expected in the X-APP-KEY header of the register request and searched for in the diagnostic
// lines, so both checks must share this constant.
const std::string appKey = "QUJDREVGR0hJSktMTU5PUA==";

// Deliberately not derived from ::testing::Test: TestWithParam already brings that base, and a
// second copy would make its members ambiguous. The expiry callback captures this, so a client
// must not outlive its fixture; the tests keep the client in a local, which is destroyed first.
class EndpointFixture {
 protected:
  // Returns a client that already holds a token, so authenticated endpoints can send at once;
  // tests of the missing token clear it afterwards. Passing "" builds a client without an
  // application key.
  std::unique_ptr<APIClient> make(std::string key = appKey) {
    auto fake = std::make_unique<http::FakeHttpClient>(http::FakeHttpClient::Delivery::worker);
    // Unscripted sends fail as a refused connection, as with no server at the address.
    fake->setResponder([](const http::Request&) -> http::Result {
      return http::TransportError{http::TransportError::Kind::connect, "Connection refused"};
    });
    // Taken before the move below, which leaves fake null. Ownership passes through options to the
    // client, so this pointer must not be used once the client is gone.
    http = fake.get();
    APIClientOptions options;
    options.http = std::move(fake);
    options.appKey = std::move(key);
    // A fixed identifier lets the acquireNetwork row compare its X-DID header literally.
    options.deviceIdentifier = [] { return std::string("6F1C2D3E-0000-4000-8000-00000000ABCD"); };
    options.retryTimer = std::make_unique<RecordingTimer>(delays);
    options.diagnostics = lines.sink();
    // Counts instead of setting a flag, so that a test can tell two expiries from one.
    options.onSessionExpired = [this] { ++expired; };
    auto client = std::make_unique<APIClient>(std::vector<std::string>{base}, std::move(options));
    // The request table expects this token's text in the Authorization header, so testToken() and
    // the token constant must agree.
    client->setAuthToken(testToken());
    return client;
  }

  // Null until make() has run.
  http::FakeHttpClient* http = nullptr;
  std::vector<std::chrono::milliseconds> delays;
  Lines lines;
  // Atomic, so an increment on another thread does not race with the test's read.
  std::atomic<int> expired{0};
};

class EndpointOutcomeTest : public EndpointFixture, public TestWithParam<OutcomeCase> {};

TEST_P(EndpointOutcomeTest, MapsTheReply) {
  const OutcomeCase& c = GetParam();
  auto client = make();
  http->pushResponse(c.status, c.body);
  const auto got = endpointProbes().at(c.endpoint)(*client);
  EXPECT_EQ(mismatch(got, c.expect), "");
  // Also proves that a reply, even a 500, is not retried: a second send would meet the default
  // refusal and raise the count to 2.
  EXPECT_EQ(http->requests().size(), 1u);
  // Holds for the login row with status 401 too: rejected credentials are not an expired session.
  EXPECT_EQ(expired, 0);
}

INSTANTIATE_TEST_SUITE_P(Replies, EndpointOutcomeTest, ValuesIn(outcomeTable()),
                         [](const auto& info) { return caseName(info.param); });

// One row of the request table. The headers are the complete set, and a body of nullopt means that
// the request must carry no body at all.
struct RequestCase {
  std::string endpoint;
  std::string method;
  std::string path;
  http::Headers headers;
  std::optional<nlohmann::json> body;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.endpoint; }

class EndpointRequestTest : public EndpointFixture, public TestWithParam<RequestCase> {};

TEST_P(EndpointRequestTest, SendsExactlyThisRequest) {
  const RequestCase& c = GetParam();
  auto client = make();
  // The outcome is ignored, but some reply is needed: a refused connection would be retried, and
  // login would then record four requests instead of one.
  http->pushResponse(500, htmlError);
  endpointProbes().at(c.endpoint)(*client);
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, c.method);
  EXPECT_EQ(requests[0].url, base + c.path);
  auto headers = requests[0].headers;
  auto expected = c.headers;
  // Sorting both copies makes header order irrelevant, while a missing, extra or repeated header
  // still fails the comparison.
  std::sort(headers.begin(), headers.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(headers, expected);
  if (c.body) {
    // Compared as parsed JSON, so key order and spacing in the sent text do not matter.
    EXPECT_EQ(nlohmann::json::parse(requests[0].body), *c.body);
  } else {
    EXPECT_EQ(requests[0].body, "");
  }
}

// For login and the two SSO rows. They expect no Authorization header although the client holds a
// token.
const http::Headers json{{"Content-Type", "application/json"}};
const std::string token = "tok-7f3a9";

// The rows repeat what the probes pass in: the login probe's "s3cret pass" appears here as its
// digest, and acquireNetwork's "desk" as X-NAME. Changing a probe's argument means changing its
// row.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, EndpointRequestTest,
    ValuesIn(std::vector<RequestCase>{
        {"login", "POST", "/api/v1/tunnel/fernlace/user/login", json,
         nlohmann::json{{"email", "li@acme.test"}, {"password", passwordDigest},
                        {"pass_code", "123456"}}},
        {"register", "POST", "/api/v1/user/signup",
         {{"Content-Type", "application/json"}, {"X-APP-KEY", appKey}},
         nlohmann::json{{"username", "li"}, {"email", "li@acme.test"},
                        {"password", passwordDigest}, {"recommend_code", ""}}},
        {"fetchNodes", "GET", "/api/v2/tunnel/fernlace/network/",
         {{"Authorization", token}, {"Content-Type", "application/json"}}, std::nullopt},
        {"fetchPeers", "GET", "/api/v1/tunnel/fernlace/user/peers",
         {{"Authorization", token}, {"Content-Type", "application/json"}}, std::nullopt},
        {"acquireNetwork", "GET", "/api/v1/tunnel/fernlace/network/acquire",
         {{"Authorization", token}, {"X-NAME", "desk"}, {"X-PLATFORM", "linux"},
          {"X-DID", "6F1C2D3E-0000-4000-8000-00000000ABCD"}},
         std::nullopt},
        {"fetchNotes", "GET", "/api/v1/user/client/notes", {{"Authorization", token}},
         std::nullopt},
        {"fetchTeamNav", "GET", "/api/v1/tunnel/team/nav-links", {{"Authorization", token}},
         std::nullopt},
        {"ssoAuthorize", "POST", "/api/v1/sso/authorize", json,
         nlohmann::json{{"org", "acme"}, {"state", "state-1"}}},
        {"ssoToken", "POST", "/api/v1/sso/token", json, nlohmann::json{{"code", "code-1"}}},
    }),
    [](const auto& info) { return info.param.endpoint; });

// Here sends counts the first attempt as well as the retries.
struct BudgetCase {
  std::string endpoint;
  std::size_t sends;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.endpoint; }

class EndpointBudgetTest : public EndpointFixture, public TestWithParam<BudgetCase> {};

TEST_P(EndpointBudgetTest, GivesUpAfterItsRetryBudget) {
  auto client = make();
  endpointProbes().at(GetParam().endpoint)(*client);  // every send is refused
  EXPECT_EQ(http->requests().size(), GetParam().sends);
}

// The probes pass 3 retries to the first five endpoints, so 1 + 3 = 4 sends. The other four take
// no count, and their rows pin the client's own choice: one retry for fetchNotes, fetchTeamNav and
// ssoToken, three for ssoAuthorize.
INSTANTIATE_TEST_SUITE_P(Endpoints, EndpointBudgetTest,
                         ValuesIn(std::vector<BudgetCase>{{"login", 4},
                                                          {"register", 4},
                                                          {"fetchNodes", 4},
                                                          {"fetchPeers", 4},
                                                          {"acquireNetwork", 4},
                                                          {"fetchNotes", 2},
                                                          {"fetchTeamNav", 2},
                                                          {"ssoAuthorize", 4},
                                                          {"ssoToken", 2}}),
                         [](const auto& info) { return info.param.endpoint; });

class EndpointWithoutTokenTest : public EndpointFixture, public TestWithParam<std::string> {};

TEST_P(EndpointWithoutTokenTest, FailsAtOnceAndSendsNothing) {
  auto client = make();
  // Undoes the token that make() set.
  client->setAuthToken(std::nullopt);
  const auto got = endpointProbes().at(GetParam())(*client);
  // The callback of fetchNotes receives only a list, so a missing token shows up there as an empty
  // one.
  const Expect expect = GetParam() == "fetchNotes"
                            ? Expect::emptyList()
                            : Expect::fails("Not authenticated", -1, std::nullopt);
  EXPECT_EQ(mismatch(got, expect), "");
  EXPECT_TRUE(http->requests().empty());
}

// The same five endpoints whose request rows carry an Authorization header. One that starts to
// need a token belongs in both places.
INSTANTIATE_TEST_SUITE_P(Authenticated, EndpointWithoutTokenTest,
                         ::testing::Values("fetchNodes", "fetchPeers", "acquireNetwork",
                                           "fetchNotes", "fetchTeamNav"));

class EndpointTest : public EndpointFixture, public ::testing::Test {};

// The replies are used in the order they are pushed, so the three logins must follow the same
// order: success, wrong password, success without data.
TEST_F(EndpointTest, LoginStoresTheTokenClearsItOnEmptySuccessAndKeepsItOnWrongPassword) {
  auto client = make();
  http->pushResponse(200, envelope(10000, "ok", loginDataJson));
  http->pushResponse(200, envelope(200003, "x", ""));
  http->pushResponse(200, envelope(10000, "ok", ""));
  Await<ApiResult<LoginData>> first;
  client->login("a", "b", "", 3, first.callback());
  ASSERT_TRUE(first.get().ok());
  EXPECT_EQ(first.get().value().user.username, "li");
  ASSERT_TRUE(client->authToken());
  // The value comes from loginDataJson and has replaced the token set by make().
  EXPECT_EQ(client->authToken()->token, "srv-token-91c2");

  Await<ApiResult<LoginData>> wrong;
  client->login("a", "b", "", 3, wrong.callback());
  EXPECT_EQ(wrong.get().error().code, 200003);
  EXPECT_EQ(client->authToken()->token, "srv-token-91c2");

  Await<ApiResult<LoginData>> empty;
  client->login("a", "b", "", 3, empty.callback());
  EXPECT_EQ(empty.get().error().domain, "Api Error");
  // A success code without data leaves no token behind, unlike the wrong password above, which
  // kept the old one.
  EXPECT_FALSE(client->authToken());
}

TEST_F(EndpointTest, SsoTokenStoresTheToken) {
  auto client = make();
  // Starts without a token, so the one found at the end can only come from the SSO reply.
  client->setAuthToken(std::nullopt);
  http->pushResponse(200, envelope(10000, "ok", loginDataJson));
  Await<ApiResult<LoginData>> done;
  client->ssoToken("c", done.callback());
  ASSERT_TRUE(done.get().ok());
  ASSERT_TRUE(client->authToken());
  EXPECT_EQ(client->authToken()->token, "srv-token-91c2");
}

// Two replies for two calls. The server's message "x" is not passed on; a fixed text asks the user
// to log in again. The notes still give just an empty list, yet they expire the session as well,
// hence the count of 2.
TEST_F(EndpointTest, UnauthorizedOnAnAuthenticatedEndpointExpiresTheSession) {
  auto client = make();
  http->pushResponse(401, envelope(401, "x", ""));
  http->pushResponse(401, envelope(401, "x", ""));
  const auto got = endpointProbes().at("fetchPeers")(*client);
  EXPECT_EQ(got, (ApiError{"API Error", 401, "登录已失效，请重新登录"}));
  EXPECT_EQ(endpointProbes().at("fetchNotes")(*client)->domain, "empty list");
  EXPECT_EQ(expired, 2);
}

TEST_F(EndpointTest, NotesAreTrimmedAndBlankOnesDropped) {
  auto client = make();
  http->pushResponse(
      200, R"({"code":10000,"data":["\n  维护通知 today \r\n", "", " \t", "\u3000第二条\u00a0", "x"]})");
  Await<std::vector<std::string>> done;
  client->fetchNotes(done.callback());
  EXPECT_EQ(done.get(), (std::vector<std::string>{"维护通知 today", "第二条", "x"}));
}

TEST_F(EndpointTest, SsoAuthorizeHandsBackTheAddressAndPlatform) {
  auto client = make();
  http->pushResponse(200, envelope(10000, "ok", ssoAuthorizeDataJson));
  Await<ApiResult<SsoAuthorization>> done;
  client->ssoAuthorize("acme", "s", done.callback());
  ASSERT_TRUE(done.get().ok());
  EXPECT_EQ(done.get().value(), (SsoAuthorization{"https://idp.test/authorize?x=1", "oidc"}));
}

TEST_F(EndpointTest, AcquireWritesItsLines) {
  auto client = make();
  http->pushResponse(200, envelope(10000, "ok", networkDataJson));
  Await<ApiResult<NetworkData>> done;
  client->acquireNetwork("desk", 3, done.callback());
  ASSERT_TRUE(done.get().ok());
  const auto got = lines.take();
  // The size is asserted first because the indexing below would otherwise run past the end.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], "IP: 10.8.0.2");
  EXPECT_EQ(got[2], "Routes: [\"10.8.0.0/24\"]");
  // The fixture's team_dns has no suffixes member, which is written as nil.
  EXPECT_EQ(got[3], "内网域名: TeamDNS(server: \"10.8.0.53\", domains: [\"corp\"], suffixes: nil)");
}

TEST_F(EndpointTest, RegisterLinesNeverShowThePasswordDigestOrTheKey) {
  auto client = make();
  http->pushResponse(200, envelope(20002, "邮箱已注册", ""));
  Await<ApiResult<Done>> done;
  client->registerAccount("li", "li@acme.test", "s3cret pass", "", 3, done.callback());
  EXPECT_EQ(done.get().error(), (ApiError{"API Error", 20002, "邮箱已注册"}));
  const auto got = lines.take();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].starts_with("请求体JSON: "));
  // Cutting by size() works because both it and substr count bytes, not characters. The logged
  // body is still valid JSON, with the password value replaced by "***".
  EXPECT_EQ(nlohmann::json::parse(got[0].substr(std::string("请求体JSON: ").size())),
            (nlohmann::json{{"username", "li"}, {"email", "li@acme.test"}, {"password", "***"},
                            {"recommend_code", ""}}));
  EXPECT_EQ(got[2], "注册失败，错误码: 20002, 错误信息: 邮箱已注册");
  // The request carries the digest as its password and the key as a header, so every line is
  // searched for both.
  for (const auto& line : got) {
    EXPECT_EQ(line.find(passwordDigest), std::string::npos);
    EXPECT_EQ(line.find(appKey), std::string::npos);
  }
}

TEST_F(EndpointTest, RegistrationWithoutAnApplicationKeyFailsWithoutSending) {
  auto client = make("");
  Await<ApiResult<Done>> done;
  client->registerAccount("li", "li@acme.test", "s3cret pass", "", 3, done.callback());
  const ApiResult<Done> result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().domain, "Configuration");
  // The description must name the setting, so that whoever configures the client can see what is
  // absent.
  EXPECT_NE(result.error().localizedDescription().find("appKey"), std::string::npos);
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(EndpointTest, ABodyThatIsNotUtf8FailsLoginBeforeSending) {
  auto client = make();
  Await<ApiResult<LoginData>> done;
  // The bytes FF and FE never occur in UTF-8, so the pass code cannot be written as JSON text. The
  // explicit length gives exactly two bytes.
  client->login("li@acme.test", "x", std::string("\xff\xfe", 2), 3, done.callback());
  // Checked before get(), so the callback must already have run when login returns.
  ASSERT_TRUE(done.called());
  EXPECT_EQ(done.get().error().domain, "Encoding");
  EXPECT_TRUE(http->requests().empty());
}

}  // namespace
}  // namespace veltrune::api
