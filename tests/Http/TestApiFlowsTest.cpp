// The test management API answers consistently across calls: what one call hands out (token,
// lease, SSO code, new account) the next one accepts. Other areas' tests build on these flows.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <regex>

#include "App/Core/ProductName.h"
#include "Platform/Http/HttpClient.h"
#include "tools/testapi/TestApiProcess.h"

namespace veltrune::http {
namespace {

using nlohmann::json;

// Returns the lower-case hex SHA-512 of the text, the form in which login and signup send a
// password. EVP_Digest sets size to 64, which gives 128 characters, high half of each byte first:
// 0xaf becomes "af".
std::string sha512Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha512(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// One server process serves the whole suite, while each test gets a new client. Whatever state
// that process keeps carries over from test to test, so a test should obtain its own token and not
// count on an empty request log.
class TestApiFlowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new testapi::TestApiProcess(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  // Relies on api_ being set, which holds because SetUpTestSuite runs before the first SetUp.
  void SetUp() override { client_ = makeCurlHttpClient({.caFile = api_->caFile()}); }

  // Sends to the primary listener; returns (HTTP status, parsed body or null).
  std::pair<long, json> call(const std::string& method, const std::string& path,
                             Headers headers = {}, const json& body = nullptr) {
    const auto [status, text] = send(method, path, std::move(headers), body);
    // Status 0 means send has already recorded a failure. The null body makes a later at() throw,
    // so the test stops there.
    if (status == 0) return {0, nullptr};
    // With exceptions turned off, text that is not JSON gives a discarded value instead of
    // throwing, so a test that looks only at the status does not need a JSON reply.
    return {status, json::parse(text, nullptr, false)};
  }

  // The same, with the body as it came (0 and nothing when the request failed).
  std::pair<long, std::string> send(const std::string& method, const std::string& path,
                                    Headers headers = {}, const json& body = nullptr) {
    Request request;
    request.method = method;
    request.url = api_->primaryUrl() + path;
    request.headers = std::move(headers);
    // A null body means no body and no Content-Type; an empty object would still be sent, as "{}".
    if (!body.is_null()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = body.dump();
    }
    std::promise<Result> promise;
    client_->send(request, [&](Result r) { promise.set_value(std::move(r)); });
    // Blocks until the callback has set the promise, which turns the asynchronous client into a
    // plain call. It also keeps the promise and the captured reference alive for as long as the
    // callback needs them. There is no time limit here, so the client must complete every request.
    Result result = promise.get_future().get();
    if (!std::holds_alternative<Response>(result)) {
      // A non-fatal failure is used because the fatal ASSERT macros need a function that returns
      // void.
      ADD_FAILURE() << std::get<TransportError>(result).message;
      return {0, {}};
    }
    const auto& reply = std::get<Response>(result);
    return {reply.status, reply.body};
  }

  // Returns only the parsed body and drops the HTTP status, since success or refusal is read from
  // its "code": 10000 for a good login, 200003 for a wrong password.
  json login(const std::string& email, const std::string& password) {
    return call("POST", "/api/v1/tunnel/fernlace/user/login", {},
                {{"email", email}, {"password", sha512Hex(password)}, {"pass_code", ""}})
        .second;
  }

  static testapi::TestApiProcess* api_;
  std::unique_ptr<HttpClient> client_;
};

testapi::TestApiProcess* TestApiFlowsTest::api_ = nullptr;

// The demo organisation has two members who sign in with their own passwords into the same
// organisation, and each sees the same notes and team links.
TEST_F(TestApiFlowsTest, DemoOrganisationHasTwoMembers) {
  // The passwords are swapped on purpose. Each is valid for the other member, so a refusal shows
  // that a password is checked against its own e-mail and not just against the known ones.
  EXPECT_EQ(login(api_->colleagueEmail(), api_->password()).at("code"), 200003);
  EXPECT_EQ(login(api_->email(), api_->colleaguePassword()).at("code"), 200003);
  const json demo = login(api_->email(), api_->password());
  const json colleague = login(api_->colleagueEmail(), api_->colleaguePassword());
  ASSERT_EQ(demo.at("code"), 10000);
  ASSERT_EQ(colleague.at("code"), 10000);
  EXPECT_EQ(demo.at("data").at("org").at("org_id"), colleague.at("data").at("org").at("org_id"));
  EXPECT_NE(demo.at("data").at("user").at("user_id"), colleague.at("data").at("user").at("user_id"));

  std::vector<json> seen;
  // Pointers avoid copying both documents into the initializer list.
  for (const json* member : {&demo, &colleague}) {
    const Headers auth = {{"Authorization", member->at("data").at("token").at("token")}};
    const json notes = call("GET", "/api/v1/user/client/notes", auth).second;
    const json nav = call("GET", "/api/v1/tunnel/team/nav-links", auth).second;
    const json peers = call("GET", "/api/v1/tunnel/fernlace/user/peers", auth).second;
    ASSERT_EQ(notes.at("code"), 10000);
    EXPECT_GE(notes.at("data").size(), 2u);
    ASSERT_EQ(nav.at("code"), 10000);
    EXPECT_TRUE(nav.at("data").at("team"));
    EXPECT_GE(nav.at("data").at("links").size(), 2u);
    EXPECT_EQ(peers.at("data").at("edges").size(), 1u);
    // Peers are checked above but left out of this pair, so only notes and team links have to
    // match between members.
    seen.push_back(json::array({notes.at("data"), nav.at("data")}));
  }
  // Both entries exist here, because a failed ASSERT in the loop leaves the test at once.
  EXPECT_EQ(seen[0], seen[1]);
}

// What the demo shows a person names the product as the screens do; "veltrune" stays only in
// addresses and identifiers (the .test domains and e-mail, the link scheme, the organisation id).
TEST_F(TestApiFlowsTest, TheDemoNamesTheProductAsTheScreensDo) {
  const json demo = login(api_->email(), api_->password());
  ASSERT_EQ(demo.at("code"), 10000);
  const Headers auth = {{"Authorization", demo.at("data").at("token").at("token")}};
  const json notes = call("GET", "/api/v1/user/client/notes", auth).second;
  const json nav = call("GET", "/api/v1/tunnel/team/nav-links", auth).second;
  std::vector<std::string> shown;
  for (const json& note : notes.at("data")) shown.push_back(note);
  for (const json& link : nav.at("data").at("links")) shown.push_back(link.at("name"));
  const json where = call("GET", "/json").second;
  shown.push_back(where.at("city"));
  shown.push_back(where.at("org"));
  // Uses send and not call because the page is wanted as raw text.
  const auto [status, page] = send("GET", "/sso/login?org=veltrune-demo&state=st");
  ASSERT_EQ(status, 200);
  shown.push_back(page);

  const std::regex address(R"([\w.+@/:-]*veltrune(\.test|://|-demo)[^\s"<]*)", std::regex::icase);
  const std::regex name("veltrune", std::regex::icase);
  for (const std::string& text : shown)
    EXPECT_FALSE(std::regex_search(std::regex_replace(text, address, ""), name)) << text;
  // Notes are pushed first, so front() is the first note; the product name has to appear in that
  // one.
  EXPECT_NE(shown.front().find(kProductName), std::string::npos) << shown.front();
  EXPECT_NE(page.find(std::string("返回 ") + kProductName), std::string::npos) << page;
  EXPECT_EQ(where.at("org"), std::string(kProductName) + " 演示服务");
}

TEST_F(TestApiFlowsTest, LoginTokenOpensAuthenticatedCallsUntilRevoked) {
  // The wrong password is hashed like a real one, so the server receives a well-formed digest and
  // refuses it for its value.
  EXPECT_EQ(login(api_->email(), "wrong").at("code"), 200003);
  const json ok = login(api_->email(), api_->password());
  ASSERT_EQ(ok.at("code"), 10000);
  const std::string token = ok.at("data").at("token").at("token");

  const Headers auth = {{"Authorization", token}};
  EXPECT_EQ(call("GET", "/api/v2/tunnel/fernlace/network/", auth).second.at("code"), 10000);
  EXPECT_EQ(call("GET", "/api/v2/tunnel/fernlace/network", auth).first, 404);  // slash matters
  EXPECT_EQ(call("GET", "/api/v1/tunnel/fernlace/user/peers").first, 401);
  // The token goes into Authorization bare; the same token behind "Bearer " is refused.
  EXPECT_EQ(call("GET", "/api/v1/tunnel/fernlace/user/peers",
                 {{"Authorization", "Bearer " + token}}).first, 401);
  api_->revokeTokens();
  // This token opened a call earlier in the test, so the 401 comes from the revocation and not
  // from a malformed header.
  EXPECT_EQ(call("GET", "/api/v1/user/client/notes", auth).first, 401);
}

TEST_F(TestApiFlowsTest, AcquiredLeaseIsRenewedAndDeviceJoinsMembers) {
  const Headers auth = {{"Authorization", api_->issueToken()}};
  Headers device = auth;
  // The device describes itself through these headers on top of the token. The did "did-g" is what
  // the peers list is searched for afterwards.
  device.insert(device.end(), {{"X-NAME", "gamma"}, {"X-PLATFORM", "linux"}, {"X-DID", "did-g"}});
  const json lease = call("GET", "/api/v1/tunnel/fernlace/network/acquire", device).second;
  ASSERT_EQ(lease.at("code"), 10000);
  const json& data = lease.at("data");

  const json peers = call("GET", "/api/v1/tunnel/fernlace/user/peers", auth).second;
  bool listed = false;
  for (const auto& d : peers.at("data").at("devices")) {
    // Both the did and the leased address must match in one entry; the same device listed with
    // another address does not count.
    listed = listed || (d.at("did") == "did-g" && d.at("ip") == data.at("ip"));
  }
  EXPECT_TRUE(listed);

  const json renewBody = {{"uniq_id", data.at("uniq_id")}, {"ip", data.at("ip")},
                          {"org_id", "placeholder"}};
  const auto renewed = call("POST", "/api/v1/tunnel/fernlace/network/renew", device, renewBody);
  EXPECT_EQ(renewed.first, 200);
  EXPECT_TRUE(renewed.second.at("data").contains("routes"));
  // Only uniq_id differs from the body that was just renewed, so the refusal is down to that field
  // alone. The org_id is the same in both.
  const json stale = {{"uniq_id", "unknown"}, {"ip", data.at("ip")}, {"org_id", "placeholder"}};
  EXPECT_NE(call("POST", "/api/v1/tunnel/fernlace/network/renew", device, stale)
                .second.at("code"), 10000);
}

TEST_F(TestApiFlowsTest, RegisteredAccountCanLogIn) {
  const json body = {{"username", "neo"}, {"email", "neo@veltrune.test"},
                     {"password", sha512Hex("s3cret")}, {"recommend_code", ""}};
  // The order of these three signups matters. The wrong key must be refused without creating the
  // account, or the second call would report a duplicate; the third repeats the second and gets
  // 200001 because the e-mail is now taken.
  EXPECT_EQ(call("POST", "/api/v1/user/signup", {{"X-APP-KEY", "wrong"}}, body).second.at("code"),
            100401);
  EXPECT_EQ(call("POST", "/api/v1/user/signup", {{"X-APP-KEY", api_->appKey()}}, body)
                .second.at("code"), 10000);
  EXPECT_EQ(call("POST", "/api/v1/user/signup", {{"X-APP-KEY", api_->appKey()}}, body)
                .second.at("code"), 200001);
  EXPECT_EQ(login("neo@veltrune.test", "s3cret").at("code"), 10000);
}

TEST_F(TestApiFlowsTest, SsoAuthorizeThenCodeWorksOnce) {
  const json authorize =
      call("POST", "/api/v1/sso/authorize", {}, {{"org", "veltrune-demo"}, {"state", "st"}}).second;
  ASSERT_EQ(authorize.at("code"), 10000);
  // Searching backwards from position 0 can match only at the start, so this is a starts-with
  // test.
  EXPECT_EQ(authorize.at("data").at("url").get<std::string>().rfind("https://", 0), 0u);
  EXPECT_EQ(call("POST", "/api/v1/sso/authorize", {}, {{"org", "nobody"}, {"state", "st"}})
                .second.at("code"), 200013);

  // The code comes straight from the server process, so no sign-in page has to be walked through.
  // The first exchange uses it up and the second, identical one gets 200012.
  const std::string code = api_->mintSsoCode();
  EXPECT_EQ(call("POST", "/api/v1/sso/token", {}, {{"code", code}}).second.at("code"), 10000);
  EXPECT_EQ(call("POST", "/api/v1/sso/token", {}, {{"code", code}}).second.at("code"), 200012);
}

TEST_F(TestApiFlowsTest, ScriptedRepliesPlayInOrder) {
  // addFault returns an identifier, which the request log later stores under "fault" for the
  // request that entry answered.
  const int first =
      api_->addFault({{"path", "/api/v1/user/client/notes"}, {"times", 1}, {"status", 503}});
  api_->addFault({{"path", "/api/v1/user/client/notes"}, {"times", 1}, {"json", {{"code", 1}}}});
  // Tied to the fallback listener, while call uses the primary one, so 418 must not show up below
  // even though the path matches everything.
  api_->addFault({{"path", "*"}, {"listener", "fallback"}, {"status", 418}});
  EXPECT_THROW(api_->addFault({{"path", "*"}, {"stauts", 500}}), std::runtime_error);  // typo
  EXPECT_EQ(call("GET", "/api/v1/user/client/notes").first, 503);
  EXPECT_EQ(call("GET", "/api/v1/user/client/notes").second, json({{"code", 1}}));
  EXPECT_EQ(call("GET", "/api/v1/user/client/notes").first, 401);  // the store again
  // The fallback entry has no "times" and was not used here, so it is removed before other tests
  // run.
  api_->clearFaults();
  const json log = api_->requests();
  ASSERT_GE(log.size(), 3u);
  // Counted from the end because the log may hold earlier requests. The last three are the GETs
  // above: the 503 at size - 3, then the scripted JSON, then the 401 from the store, which no
  // fault answered and whose "fault" is therefore null.
  EXPECT_EQ(log[log.size() - 3].at("fault"), first);
  EXPECT_TRUE(log.back().at("fault").is_null());
}

}  // namespace
}  // namespace veltrune::http
