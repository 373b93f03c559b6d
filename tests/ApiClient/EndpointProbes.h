/*
 * Lets a test table name an endpoint as plain text and run it with
 * endpointProbes().at(name)(client). The probes pass fixed arguments, which the request table
 * spells out again as expected headers and bodies. Expect describes the wanted result in the same
 * terms as a probe's return value, with an extra kind for replies that fail to decode.
 */
#pragma once
// Calls one endpoint and waits for its outcome, reduced to "success" or the error it reported,
// so that the endpoints' outcome tables can share one shape.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "App/Core/ApiClient.h"
#include "TestSupport.h"

namespace veltrune::api::testing {

// nullopt: the endpoint succeeded.
using Probe = std::function<std::optional<ApiError>(APIClient&)>;

// Drops the value on success; tests that need the payload call the client directly.
template <class T>
std::optional<ApiError> outcome(const ApiResult<T>& result) {
  if (result.ok()) {
    return std::nullopt;
  }
  return result.error();
}

// Built on the first call and shared afterwards. The probes hold no state, so one map serves any
// number of clients. Looking up an unknown name with at() throws, which fails the test.
inline const std::map<std::string, Probe>& endpointProbes() {
  static const std::map<std::string, Probe> probes = {
      {"login",
       [](APIClient& c) {
         Await<ApiResult<LoginData>> done;
         // The 3 is the retry budget, so a server that refuses every connection sees four sends.
         c.login("li@acme.test", "s3cret pass", "123456", 3, done.callback());
         return outcome(done.get());
       }},
      {"register",
       [](APIClient& c) {
         Await<ApiResult<Done>> done;
         c.registerAccount("li", "li@acme.test", "s3cret pass", "", 3, done.callback());
         return outcome(done.get());
       }},
      {"fetchNodes",
       [](APIClient& c) {
         Await<ApiResult<NodeListResponseV2Data>> done;
         c.fetchNodes(3, done.callback());
         return outcome(done.get());
       }},
      {"fetchPeers",
       [](APIClient& c) {
         Await<ApiResult<PeersData>> done;
         c.fetchPeers(3, done.callback());
         return outcome(done.get());
       }},
      {"acquireNetwork",
       [](APIClient& c) {
         Await<ApiResult<NetworkData>> done;
         c.acquireNetwork("desk", 3, done.callback());
         return outcome(done.get());
       }},
      {"fetchTeamNav",
       [](APIClient& c) {
         Await<ApiResult<TeamNav>> done;
         c.fetchTeamNav(done.callback());
         return outcome(done.get());
       }},
      {"ssoAuthorize",
       [](APIClient& c) {
         Await<ApiResult<SsoAuthorization>> done;
         c.ssoAuthorize("acme", "state-1", done.callback());
         return outcome(done.get());
       }},
      {"ssoToken",
       [](APIClient& c) {
         Await<ApiResult<LoginData>> done;
         c.ssoToken("code-1", done.callback());
         return outcome(done.get());
       }},
      // The notes never fail: an empty list stands for every failure.
      {"fetchNotes",
       [](APIClient& c) -> std::optional<ApiError> {
         Await<std::vector<std::string>> done;
         c.fetchNotes(done.callback());
         if (done.get().empty()) {
           // This error is made up here, not reported by the client. Expect::emptyList() must
           // build the same one, or the notes rows stop matching.
           return ApiError{"empty list", 0, std::nullopt};
         }
         return std::nullopt;
       }},
  };
  return probes;
}

// What a case expects: success, one exact error, or a reply that did not decode.
struct Expect {
  // The default kind makes an empty initializer mean success. The error is compared only for
  // Kind::error.
  enum class Kind { success, error, undecodable } kind = Kind::success;
  ApiError error;

  static Expect success() { return {}; }
  static Expect fails(std::string domain, std::int64_t code,
                      std::optional<std::string> description) {
    return {Kind::error, ApiError{std::move(domain), code, std::move(description)}};
  }
  static Expect undecodable() { return {Kind::undecodable, {}}; }
  static Expect emptyList() { return fails("empty list", 0, std::nullopt); }
};

}  // namespace veltrune::api::testing
