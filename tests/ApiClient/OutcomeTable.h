/*
 * Builds a flat list of rows, each pairing an HTTP status and body with the outcome that the
 * endpoint's probe should return. A test pushes the row's reply, runs the probe and passes the
 * result to mismatch(), where an empty text means agreement. The bodies come mostly from
 * envelope() and the payloads in ReplyFixtures.h, so a change to a payload there can alter several
 * rows here.
 */
#pragma once
// What each endpoint makes of each kind of reply: success, a business error code, data that does
// not match the record, a 500 with an HTML page, an empty body, and the endpoint's own special
// cases. Shared by the scripted-transport tests and the tests over TLS.

#include <ostream>
#include <string>
#include <vector>

#include "EndpointProbes.h"
#include "ReplyFixtures.h"

namespace veltrune::api::testing {

// The status is the HTTP one; the service's own code travels inside the body. A row can therefore
// have status 200 and still fail, as businessCode does with 20001. Rows are filled by position, so
// the field order matters.
struct OutcomeCase {
  std::string endpoint;
  std::string name;
  long status;
  std::string body;
  Expect expect;
};

// Gives names such as login_html500. GoogleTest requires them to be unique and made of letters,
// digits and underscores, so row names must keep to that.
inline std::string caseName(const OutcomeCase& c) { return c.endpoint + "_" + c.name; }
inline void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << caseName(c); }

inline std::vector<OutcomeCase> outcomeTable() {
  // Has no data member at all, because envelope() leaves out empty data.
  const std::string business = envelope(20001, "业务失败", "");
  // The domain is "API Error" in capitals. Login without data reports "Api Error" instead, and the
  // comparison is exact, so the two must stay distinct.
  const auto apiError = [](std::int64_t code, std::string text) {
    return Expect::fails("API Error", code, std::move(text));
  };
  std::vector<OutcomeCase> cases;
  const auto add = [&](std::string endpoint, std::string name, long status, std::string body,
                       Expect expect) {
    cases.push_back({std::move(endpoint), std::move(name), status, std::move(body),
                     std::move(expect)});
  };
  // Replies that are not the record decode to the same failure for most endpoints.
  const auto commonFailures = [&](const std::string& endpoint, const Expect& notDecodable) {
    // The HTML body decides the outcome, not the status: the result is the same as for an empty
    // body with status 200.
    add(endpoint, "html500", 500, htmlError, notDecodable);
    add(endpoint, "emptyBody", 200, "", notDecodable);
  };

  add("login", "success", 200, envelope(10000, "ok", loginDataJson), Expect::success());
  add("login", "businessCode", 200, business, apiError(20001, "业务失败"));
  // Code 200003 has a fixed text that replaces the server's "bad".
  add("login", "wrongPassword", 200, envelope(200003, "bad", ""), apiError(200003, "用户名或密码错误"));
  add("login", "successWithoutData", 200, envelope(10000, "ok", ""),
      Expect::fails("Api Error", -1, std::nullopt));
  // The same data as the success row, so only the absent message can make it fail.
  add("login", "withoutMessage", 200, R"({"code":10000,"data":)" + loginDataJson + "}",
      Expect::undecodable());
  add("login", "malformedData", 200, envelope(10000, "ok", R"({"token":{}})"),
      Expect::undecodable());
  // On login a 401 keeps the server's own message instead of the expired-session text.
  add("login", "unauthorizedWithCode", 401, envelope(401, "未登录", ""), apiError(401, "未登录"));
  commonFailures("login", Expect::undecodable());

  add("register", "success", 200, envelope(10000, "ok", "{}"), Expect::success());
  // Registration ignores the type of the data: an object and the number 5 both count as success.
  add("register", "successWithNumberData", 200, envelope(10000, "ok", "5"), Expect::success());
  add("register", "businessCode", 200, business, apiError(20001, "业务失败"));
  add("register", "withoutMessage", 200, R"({"code":10000})", Expect::undecodable());
  commonFailures("register", Expect::undecodable());

  add("fetchNodes", "success", 200, envelope(10000, "ok", nodesDataJson), Expect::success());
  // Carries valid node data next to the failure code, so that the reply decodes and the code can
  // be reported.
  add("fetchNodes", "businessCode", 200, envelope(20001, "业务失败", nodesDataJson),
      apiError(20001, "业务失败"));
  // The node list's data is required, so a failure reply without it does not decode.
  add("fetchNodes", "businessCodeWithoutData", 200, business, Expect::undecodable());
  add("fetchNodes", "successWithNullData", 200, envelope(10000, "ok", "null"),
      Expect::undecodable());
  add("fetchNodes", "malformedData", 200, envelope(10000, "ok", R"({"direct":{}})"),
      Expect::undecodable());
  commonFailures("fetchNodes", Expect::undecodable());

  add("fetchPeers", "success", 200, envelope(10000, "ok", peersDataJson), Expect::success());
  add("fetchPeers", "businessCode", 200, business, apiError(20001, "业务失败"));
  // Null data under the success code is an error that carries that very code and message, 10000
  // and "ok".
  add("fetchPeers", "successWithoutData", 200, envelope(10000, "ok", "null"), apiError(10000, "ok"));
  // Differs from a valid device in one key: name where peersDataJson has hostname.
  add("fetchPeers", "deviceKeyedName", 200,
      envelope(10000, "ok", R"({"devices":[{"did":"D","name":"x","ip":"i","platform":"p",)"
                            R"("active_at":1}],"edges":[]})"),
      Expect::undecodable());
  commonFailures("fetchPeers", Expect::undecodable());

  add("acquireNetwork", "success", 200, envelope(10000, "ok", networkDataJson),
      Expect::success());
  // This endpoint reports the server's message as the error's domain.
  add("acquireNetwork", "businessCode", 200, business, Expect::fails("业务失败", 20001, std::nullopt));
  add("acquireNetwork", "successWithoutData", 200, envelope(10000, "无可用地址", ""),
      Expect::fails("无可用地址", 10000, std::nullopt));
  add("acquireNetwork", "malformedData", 200, envelope(10000, "ok", R"({"ip":1})"),
      Expect::undecodable());
  commonFailures("acquireNetwork", Expect::undecodable());

  // Written by hand without a message, which this endpoint does not need.
  add("fetchNotes", "success", 200, R"({"code":10000,"data":["welcome"]})", Expect::success());
  add("fetchNotes", "businessCode", 200, business, Expect::emptyList());
  // Each text is blank after trimming, including the one with an ideographic space, so nothing is
  // left to show.
  add("fetchNotes", "blankTextsOnly", 200, R"({"code":10000,"data":["", " \t", "\u3000\n"]})",
      Expect::emptyList());
  add("fetchNotes", "malformedData", 200, R"({"code":10000,"data":[1]})", Expect::emptyList());
  commonFailures("fetchNotes", Expect::emptyList());

  // One fixed error covers all the failing replies below, so the server's code and message do not
  // come through.
  const Expect loadFailed = apiError(-1, "加载失败");
  add("fetchTeamNav", "success", 200, envelope(10000, "ok", teamNavDataJson), Expect::success());
  add("fetchTeamNav", "successWithoutMessage", 200,
      R"({"code":10000,"data":)" + teamNavDataJson + "}", Expect::success());
  add("fetchTeamNav", "businessCode", 200, business, loadFailed);
  add("fetchTeamNav", "successWithoutData", 200, envelope(10000, "ok", ""), loadFailed);
  add("fetchTeamNav", "malformedData", 200, envelope(10000, "ok", R"({"team":true})"), loadFailed);
  commonFailures("fetchTeamNav", loadFailed);

  // Varies only the address, so the three rows that use it fail because of the address alone.
  const auto authorize = [](const std::string& url) {
    return envelope(10000, "ok", R"({"url":")" + url + R"(","platform":"oidc"})");
  };
  add("ssoAuthorize", "success", 200, envelope(10000, "ok", ssoAuthorizeDataJson),
      Expect::success());
  add("ssoAuthorize", "plainHttpAddress", 200, authorize("http://idp.test/a"), apiError(10000, "ok"));
  add("ssoAuthorize", "capitalScheme", 200, authorize("HTTPS://idp.test/a"), apiError(10000, "ok"));
  add("ssoAuthorize", "notAnAddress", 200, authorize("https://"), apiError(10000, "ok"));
  // An empty message is replaced by a general text, so the user does not see a blank error.
  add("ssoAuthorize", "successWithoutData", 200, envelope(10000, "", ""),
      apiError(10000, "请求失败"));
  add("ssoAuthorize", "accountDisabled", 200, envelope(200011, "x", ""),
      apiError(200011, "账号已停用或已不在企业中，请联系管理员。"));
  add("ssoAuthorize", "unknownOrganization", 200, envelope(200013, "x", ""),
      apiError(200013, "企业标识不存在或未启用，请向管理员确认。"));
  add("ssoAuthorize", "businessCode", 200, business, apiError(20001, "业务失败"));
  add("ssoAuthorize", "businessCodeWithoutMessage", 200, envelope(20001, "", ""),
      apiError(20001, "请求失败"));
  // The platform is absent. Here a reply that does not decode becomes code -1 with a readable
  // text, whereas ssoToken reports the decoding error itself.
  add("ssoAuthorize", "malformedData", 200, envelope(10000, "ok", R"({"url":"https://a.test"})"),
      apiError(-1, "服务器返回异常，请稍后再试。"));
  commonFailures("ssoAuthorize", apiError(-1, "服务器返回异常，请稍后再试。"));

  add("ssoToken", "success", 200, envelope(10000, "ok", loginDataJson), Expect::success());
  add("ssoToken", "accountDisabled", 200, envelope(200011, "x", ""),
      apiError(200011, "账号已停用或已不在企业中，请联系管理员。"));
  add("ssoToken", "businessCode", 200, business, apiError(20001, "业务失败"));
  // Login reports the same reply as "Api Error" with code -1; this endpoint keeps the reply's code
  // and message.
  add("ssoToken", "successWithoutData", 200, envelope(10000, "ok", ""), apiError(10000, "ok"));
  add("ssoToken", "malformedData", 200, envelope(10000, "ok", R"({"user":{}})"),
      Expect::undecodable());
  commonFailures("ssoToken", Expect::undecodable());
  return cases;
}

// Checks one outcome against its expectation; returns a description of the mismatch or "".
inline std::string mismatch(const std::optional<ApiError>& got, const Expect& expect) {
  const auto show = [](const std::optional<ApiError>& e) {
    return e ? e->domain + " " + std::to_string(e->code) + " " + e->localizedDescription()
             : std::string("success");
  };
  switch (expect.kind) {
    case Expect::Kind::success:
      return got ? "expected success, got " + show(got) : "";
    case Expect::Kind::error:
      // An empty optional never equals an error, so an unexpected success is a mismatch too.
      return got == expect.error ? "" : "expected " + show(expect.error) + ", got " + show(got);
    case Expect::Kind::undecodable:
      // Only the domain is compared, so the code and wording of a decoding error are free to
      // change.
      return got && got->domain == "Decoding" ? "" : "expected a decoding error, got " + show(got);
  }
  // Reached only if kind holds none of the three values; the non-empty text makes the test fail.
  return "unknown expectation";
}

}  // namespace veltrune::api::testing
