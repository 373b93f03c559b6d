// The client against the test management API over real TLS on loopback, trusting the server's
// throw-away CA: failover, retry budgets, session expiry, the exact requests the server sees, and
// each endpoint's outcome table played through scripted replies.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "App/Core/ApiClient.h"
#include "EndpointProbes.h"
#include "OutcomeTable.h"
#include "TestSupport.h"
#include "Platform/Crypto/Digest.h"
#include "tools/testapi/TestApiProcess.h"

namespace veltrune::api {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;

// Runs the curl-based client against a separate test server process, with a new server and client
// for each test, so that requests are judged by what arrived. SetUp starts the server and builds
// the client from its CA file, key and two listener URLs. Tests call an endpoint, wait on an
// Await, then read the server's request log through logged(), which selects entries by the paths
// in this table. Faults added to the server replace its normal replies with resets or scripted
// answers. Endpoint names are the keys that tie this table to endpointProbes() and the outcome
// table.
const std::map<std::string, std::string> endpointPaths = {
    {"login", "/api/v1/tunnel/fernlace/user/login"},
    {"register", "/api/v1/user/signup"},
    {"fetchNodes", "/api/v2/tunnel/fernlace/network/"},
    {"fetchPeers", "/api/v1/tunnel/fernlace/user/peers"},
    {"acquireNetwork", "/api/v1/tunnel/fernlace/network/acquire"},
    {"fetchNotes", "/api/v1/user/client/notes"},
    {"fetchTeamNav", "/api/v1/tunnel/team/nav-links"},
    {"ssoAuthorize", "/api/v1/sso/authorize"},
    {"ssoToken", "/api/v1/sso/token"},
};

// Fixed, so that the peers list and the X-DID header can be compared with it.
const std::string deviceId = "0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF";

class ApiTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server comes first because its CA path, key and URLs go into the options below.
    server = std::make_unique<testapi::TestApiProcess>();
    http::HttpOptions httpOptions;
    // Must be set before makeCurlHttpClient takes the options; without it the server's certificate
    // would have no trusted issuer and the TLS handshake would fail.
    httpOptions.caFile = server->caFile();
    APIClientOptions options;
    options.http = http::makeCurlHttpClient(httpOptions);
    options.appKey = server->appKey();
    options.deviceIdentifier = [] { return deviceId; };
    options.retryTimer = std::make_unique<RecordingTimer>(delays);
    options.diagnostics = lines.sink();
    options.onSessionExpired = [this] { ++expired; };
    client = std::make_unique<APIClient>(
        std::vector<std::string>{server->primaryUrl(), server->fallbackUrl()}, std::move(options));
  }
  void TearDown() override {
    // The client goes first, so that it is gone before the server it talks to disappears.
    client.reset();
    server.reset();
  }

  // Logs in the seed account through the endpoint itself.
  void login() {
    Await<ApiResult<LoginData>> done;
    client->login(server->email(), server->password(), "", 3, done.callback());
    ASSERT_TRUE(done.get().ok()) << done.get().error().localizedDescription();
  }

  // Entries keep the order of the server's log, which the check on alternating listeners depends
  // on.
  std::vector<json> logged(const std::string& path) {
    std::vector<json> found;
    for (const auto& entry : server->requests()) {
      if (entry["path"] == path) {
        found.push_back(entry);
      }
    }
    return found;
  }

  // The server reads header bytes as Latin-1; turn its log back into the bytes that were sent.
  static std::string sentBytes(const std::string& logged) {
    std::string bytes;
    for (std::size_t i = 0; i < logged.size(); ++i) {
      const auto c = static_cast<unsigned char>(logged[i]);
      // In UTF-8 the values 0x80 to 0xFF take two bytes, led by C2 or C3. The sent byte E6 is
      // logged as C3 A6: the low two bits of C3 give C0, the low six of A6 give 26, together E6
      // again. The bound keeps a lead byte at the very end from reading past the string.
      if (c >= 0xC2 && c <= 0xC3 && i + 1 < logged.size()) {
        bytes += static_cast<char>(((c & 0x03) << 6) | (logged[++i] & 0x3F));
      } else {
        bytes += static_cast<char>(c);
      }
    }
    return bytes;
  }

  // A header that occurs twice keeps its last value, and names must be looked up in the spelling
  // the server logged.
  static std::map<std::string, std::string> headersOf(const json& entry) {
    std::map<std::string, std::string> headers;
    for (const auto& pair : entry["headers"]) {
      headers[pair[0].get<std::string>()] = sentBytes(pair[1].get<std::string>());
    }
    return headers;
  }

  std::unique_ptr<testapi::TestApiProcess> server;
  std::unique_ptr<APIClient> client;
  std::vector<std::chrono::milliseconds> delays;
  Lines lines;
  std::atomic<int> expired{0};
};

TEST_F(ApiTlsTest, EveryEndpointWorksAgainstTheServersStore) {
  login();
  // A failed ASSERT inside login() leaves only that helper, so the token is asserted here to stop
  // the test before the calls that need it.
  ASSERT_TRUE(client->authToken());

  Await<ApiResult<NodeListResponseV2Data>> nodes;
  client->fetchNodes(3, nodes.callback());
  ASSERT_TRUE(nodes.get().ok()) << nodes.get().error().localizedDescription();
  EXPECT_FALSE(nodes.get().value().nodes.empty());

  Await<ApiResult<NetworkData>> network;
  client->acquireNetwork("desk", 3, network.callback());
  ASSERT_TRUE(network.get().ok()) << network.get().error().localizedDescription();
  EXPECT_FALSE(network.get().value().ip.empty());

  Await<ApiResult<PeersData>> peers;
  client->fetchPeers(3, peers.callback());
  ASSERT_TRUE(peers.get().ok()) << peers.get().error().localizedDescription();
  bool sawThisDevice = false;
  // A local copy outlives the loop, which a member reached through a temporary result would not.
  const auto members = peers.get();
  for (const auto& device : members.value().devices) {
    sawThisDevice = sawThisDevice || device.did == deviceId;
  }
  EXPECT_TRUE(sawThisDevice);

  // fetchNotes delivers a plain list without an error channel, so the size check is what notices a
  // failed fetch.
  Await<std::vector<std::string>> notes;
  client->fetchNotes(notes.callback());
  // The seed's second note carries the spaces of a pasted line; they are trimmed.
  ASSERT_GE(notes.get().size(), 2u);
  EXPECT_EQ(notes.get()[1], "本周六 22:00–23:00 办公室网关例行维护，期间站点可能断开几分钟，无需重连。");
  for (const auto& note : notes.get()) {
    EXPECT_FALSE(note.empty() || note.front() == ' ' || note.back() == ' ') << note;
  }

  Await<ApiResult<TeamNav>> nav;
  client->fetchTeamNav(nav.callback());
  ASSERT_TRUE(nav.get().ok());
  EXPECT_EQ(nav.get().value().links.size(), 4u);

  Await<ApiResult<SsoAuthorization>> authorize;
  client->ssoAuthorize("veltrune-demo", "state-1", authorize.callback());
  ASSERT_TRUE(authorize.get().ok()) << authorize.get().error().localizedDescription();
  EXPECT_TRUE(authorize.get().value().url.starts_with(server->primaryUrl()));

  // Clearing the token from login() lets the later authToken() check prove that ssoToken stored
  // one of its own.
  client->setAuthToken(std::nullopt);
  Await<ApiResult<LoginData>> token;
  client->ssoToken(server->mintSsoCode(), token.callback());
  ASSERT_TRUE(token.get().ok()) << token.get().error().localizedDescription();
  EXPECT_TRUE(client->authToken());

  Await<ApiResult<Done>> signup;
  client->registerAccount("new", "new@veltrune.test", "another pass", "", 3, signup.callback());
  EXPECT_TRUE(signup.get().ok()) << signup.get().error().localizedDescription();
  EXPECT_EQ(expired, 0);
}

TEST_F(ApiTlsTest, TheServerSeesExactHeadersAndOnlyThePasswordDigest) {
  login();
  const std::string token = client->authToken()->token;
  Await<ApiResult<NetworkData>> network;
  client->acquireNetwork("桌面 desk", 3, network.callback());
  ASSERT_TRUE(network.get().ok());

  const auto logins = logged(endpointPaths.at("login"));
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["method"], "POST");
  EXPECT_EQ(headersOf(logins[0]).at("Content-Type"), "application/json");
  // No token exists yet when the login is sent, so the header must be absent, not just empty.
  EXPECT_EQ(headersOf(logins[0]).count("Authorization"), 0u);
  const json body = json::parse(logins[0]["body"].get<std::string>());
  // Comparing the whole object also catches any extra field.
  EXPECT_EQ(body, (json{{"email", server->email()},
                        {"password", sha512Hex(server->password())},
                        {"pass_code", ""}}));
  // The raw text is searched too, because parsing would hide a value behind a repeated key.
  EXPECT_EQ(logins[0]["body"].get<std::string>().find(server->password()), std::string::npos);

  const auto acquires = logged(endpointPaths.at("acquireNetwork"));
  ASSERT_EQ(acquires.size(), 1u);
  const auto headers = headersOf(acquires[0]);
  EXPECT_EQ(headers.at("Authorization"), token);
  // The name is sent as plain UTF-8 bytes, so it matches only after headersOf() has undone the
  // Latin-1 reading.
  EXPECT_EQ(headers.at("X-NAME"), "桌面 desk");
  EXPECT_EQ(headers.at("X-PLATFORM"), "linux");
  EXPECT_EQ(headers.at("X-DID"), deviceId);
  EXPECT_EQ(acquires[0]["body"], "");

  // These lines cover both the login and the acquire; neither may print the token.
  for (const auto& line : lines.take()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

TEST_F(ApiTlsTest, ARefusedPrimaryFailsOverToTheFallback) {
  server->setListenerUp("primary", false);
  login();
  const auto logins = logged(endpointPaths.at("login"));
  // The refused attempt never reached the server, so its log holds just the send that the fallback
  // answered.
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["listener"], "fallback");
  EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>{1000ms});
  const auto got = lines.take();
  ASSERT_EQ(got.size(), 3u);
  // Only the prefix is compared, as the rest is the HTTP library's own error text.
  EXPECT_TRUE(got[0].starts_with("请求失败: ")) << got[0];
  EXPECT_EQ(got[1], "将在1秒后重试，切换到地址: " + server->fallbackUrl());
  EXPECT_TRUE(got[2].starts_with("请求成功，数据长度: ")) << got[2];

  // The next request starts on the primary again: an address that answered is not remembered.
  server->setListenerUp("primary", true);
  Await<ApiResult<PeersData>> peers;
  client->fetchPeers(3, peers.callback());
  ASSERT_TRUE(peers.get().ok());
  EXPECT_EQ(logged(endpointPaths.at("fetchPeers")).at(0)["listener"], "primary");
}

TEST_F(ApiTlsTest, EachEndpointSpendsItsRetryBudgetOnResets) {
  // The counts include the first try: 4 means three retries, 2 means one.
  const std::map<std::string, std::size_t> sends = {
      {"login", 4},      {"register", 4},     {"fetchNodes", 4},   {"fetchPeers", 4},
      {"acquireNetwork", 4}, {"fetchNotes", 2}, {"fetchTeamNav", 2}, {"ssoAuthorize", 4},
      {"ssoToken", 2}};
  // The token is set directly, which keeps login requests out of the counted log.
  client->setAuthToken(Token{1, 1, server->issueToken(), 4102444800.0});
  // The star covers all endpoints, and with no "times" limit the fault stays in force through the
  // whole loop.
  server->addFault({{"path", "*"}, {"action", "reset"}});
  for (const auto& [endpoint, count] : sends) {
    SCOPED_TRACE(endpoint);
    const auto got = endpointProbes().at(endpoint)(*client);
    ASSERT_TRUE(got.has_value());
    // The probe for fetchNotes has no transport error to show, so for it the number of sends is
    // the evidence.
    if (endpoint != "fetchNotes") {
      EXPECT_EQ(got->domain, "Transport");
    }
    const auto requests = logged(endpointPaths.at(endpoint));
    ASSERT_EQ(requests.size(), count);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // Each endpoint begins at the primary again, so even positions are primary whatever the
      // previous endpoint ended on.
      EXPECT_EQ(requests[i]["listener"], i % 2 == 0 ? "primary" : "fallback");
    }
  }
}

TEST_F(ApiTlsTest, AnExpiredTokenSignalsOnceWhileALogin401DoesNot) {
  login();
  // Revoked on the server only: the client still holds its token and sends it, which is what makes
  // the 401 count as an expired session.
  server->revokeTokens();
  Await<ApiResult<NodeListResponseV2Data>> nodes;
  client->fetchNodes(3, nodes.callback());
  EXPECT_EQ(nodes.get().error(), (ApiError{"API Error", 401, "登录已失效，请重新登录"}));
  EXPECT_EQ(expired, 1);
  // A 401 is an HTTP answer, so the budget of 3 is left untouched.
  EXPECT_EQ(logged(endpointPaths.at("fetchNodes")).size(), 1u);

  server->addFault({{"path", endpointPaths.at("login")},
                    {"status", 401},
                    {"json", {{"code", 401}, {"message", "未授权"}}}});
  Await<ApiResult<LoginData>> again;
  client->login(server->email(), server->password(), "", 3, again.callback());
  // A login carries no Authorization header, so its 401 keeps the server's own message and leaves
  // the counter at 1.
  EXPECT_EQ(again.get().error(), (ApiError{"API Error", 401, "未授权"}));
  EXPECT_EQ(expired, 1);
}

class ApiTlsOutcomeTest : public ApiTlsTest, public ::testing::WithParamInterface<std::string> {};

// One server per endpoint: its whole outcome table is played as a sequence of one-shot replies.
TEST_P(ApiTlsOutcomeTest, MapsEveryScriptedReply) {
  const std::string& endpoint = GetParam();
  client->setAuthToken(Token{1, 1, server->issueToken(), 4102444800.0});
  for (const OutcomeCase& c : outcomeTable()) {
    if (c.endpoint != endpoint) {
      continue;
    }
    SCOPED_TRACE(c.name);
    // Each fault serves a single reply, so a probe that sends once leaves nothing behind for the
    // next row. A body starting with "<" is labelled as HTML, anything else as JSON.
    server->addFault({{"path", endpointPaths.at(endpoint)},
                      {"times", 1},
                      {"status", c.status},
                      {"contentType", c.body.starts_with("<") ? "text/html" : "application/json"},
                      {"body", c.body}});
    const auto got = endpointProbes().at(endpoint)(*client);
    // mismatch() gives an empty text when the outcome fits, otherwise the text shown with the
    // failure.
    EXPECT_EQ(mismatch(got, c.expect), "");
  }
  // Checked after the whole table, so no row may count as an expired session.
  EXPECT_EQ(expired, 0);
}

// Each name must be a key of endpointPaths and endpointProbes(), as at() throws on an unknown one.
// An added endpoint also needs rows in the outcome table, or its test has nothing to play.
INSTANTIATE_TEST_SUITE_P(Endpoints, ApiTlsOutcomeTest,
                         ::testing::Values("login", "register", "fetchNodes", "fetchPeers",
                                           "acquireNetwork", "fetchNotes", "fetchTeamNav",
                                           "ssoAuthorize", "ssoToken"));

}  // namespace
}  // namespace veltrune::api
