#pragma once
// The program's one client of the management service (HTTPS + JSON).
//
// Threads: every operation may be called from any thread. Replies complete on the HTTP layer's
// worker thread, never on the caller's; failures found before anything is sent (no token, an
// invalid address, a body that cannot be written) complete synchronously on the caller's thread
// before the operation returns. Retries are sent from the client's retry-timer thread. The client
// never moves a completion to the user-interface thread: callers that touch the screens do that
// themselves.
//
// Secrets: the token, the application key and password digests never appear in a diagnostic
// line or an error text.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "App/Core/ApiError.h"
#include "App/Core/RetryTimer.h"
#include "Platform/Http/HttpClient.h"
#include "Records/Records.h"

namespace veltrune::api {

// Header names are unique; order is not significant.
using HeaderMap = std::map<std::string, std::string>;
// One line of diagnostics, without its line break.
using DiagnosticSink = std::function<void(const std::string& line)>;

// The deployment's web pages that the program links to (the about block, the built-in team links,
// the password reset). Each is empty or an "http(s)://host..." address; empty opens nothing.
struct WebAddresses {
  std::string website;  // the maker's public website
  std::string console;  // the organisation's management console (password reset lives there)
  std::string support;  // the customer-service chat page
  bool operator==(const WebAddresses&) const = default;
};

// The hosts outside this system that the network diagnosis reaches: three web hosts probed over
// TCP and a public IP-information service asked "https://<host>/json". Each is a host name or an
// address, with an optional ":port" (the probes use 443 without one); configuration, so that a
// deployment (or the local run) chooses where the diagnosis goes.
struct DiagnosisHosts {
  std::string baidu = "www.baidu.com";
  std::string tencent = "www.qq.com";
  std::string operatorHost;  // empty: the host of WebAddresses::website (the maker's web site)
  std::string publicAddress = "ipinfo.io";
  std::string caFile;        // extra trust anchor for the public-address fetch (the API's)
  bool operator==(const DiagnosisHosts&) const = default;
};

struct APIClientOptions {
  std::unique_ptr<http::HttpClient> http;  // required
  // Sent as "X-APP-KEY" with registrations. Configuration, never a literal in code.
  std::string appKey;
  // This device's persistent identifier, sent as "X-DID" when the network is acquired.
  std::function<std::string()> deviceIdentifier;
  // Pause before a failed transport is retried on the next base address.
  std::chrono::milliseconds retryDelay{1000};
  // Where retries wait; the client owns it. Empty: a RetryTimer of its own.
  std::unique_ptr<RetryTimer> retryTimer;
  // Where the client's diagnostic lines go. Empty: standard output.
  DiagnosticSink diagnostics;
  // Called once per HTTP 401 reply to a request that carried "Authorization", on the HTTP
  // worker thread, just before that request's completion gets the 401 error. The program
  // forwards it to the user-interface thread, where the expired login is handled.
  std::function<void()> onSessionExpired;
  // Carried for the screens; the client itself never requests them.
  WebAddresses webAddresses;
  DiagnosisHosts diagnosisHosts;
};

// The authorization address and the platform text of a single sign-on start.
struct SsoAuthorization {
  std::string url;
  std::string platform;
  bool operator==(const SsoAuthorization&) const = default;
};

class APIClient {
 public:
  using RawCompletion = std::function<void(ApiResult<std::string>)>;
  template <class T>
  using Completion = std::function<void(ApiResult<T>)>;

  // `apiURLs`: the ordered base addresses ("https://host[:port]", no path, no trailing slash),
  // primary first. Throws std::invalid_argument("至少需要提供一个API地址") when the list is empty.
  APIClient(std::vector<std::string> apiURLs, APIClientOptions options);
  // Requests still in flight or waiting for a retry are dropped: their completions are not
  // called. Must not run on the HTTP worker or the retry-timer thread.
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The process-wide client. installShared() hands it the client that the program's wiring
  // made (once; a second install throws std::logic_error); shared() returns it. Using shared()
  // before the install is a programming error: it throws std::logic_error and never builds a
  // client of its own. Both are thread-safe; the client lives until exit.
  static void installShared(std::unique_ptr<APIClient> client);
  static APIClient& shared();

  const std::vector<std::string>& apiURLs() const { return apiURLs_; }
  const WebAddresses& webAddresses() const { return webAddresses_; }
  const DiagnosisHosts& diagnosisHosts() const { return diagnosisHosts_; }

  // The whole token is read or replaced at once under a lock; any thread.
  std::optional<Token> authToken() const;
  void setAuthToken(std::optional<Token> token);

  // Sends one request to apiURLs()[urlIndex] + path. `attempt` is the number of sends of this
  // request made before this one; a transport failure is retried on the next base address after
  // the retry delay while attempt < maxRetries. `completion` gets the reply body whatever the
  // HTTP status, or an error, exactly once (unless the client is destroyed first).
  void request(std::string path, std::string method, HeaderMap headers,
               std::optional<std::string> body, int maxRetries, int attempt,
               std::size_t urlIndex, RawCompletion completion);

  // --- Endpoints. `maxRetries` is how often a transport failure may be followed by another
  // send; the program passes 3.
  void login(const std::string& email, const std::string& password, const std::string& passCode,
             int maxRetries, Completion<LoginData> completion);
  // Registration ("register" is a reserved word in C++).
  void registerAccount(const std::string& username, const std::string& email,
                       const std::string& password, const std::string& recommendCode,
                       int maxRetries, Completion<Done> completion);
  void fetchNodes(int maxRetries, Completion<NodeListResponseV2Data> completion);
  void fetchPeers(int maxRetries, Completion<PeersData> completion);
  void acquireNetwork(const std::string& deviceName, int maxRetries,
                      Completion<NetworkData> completion);
  // Never fails: every failure completes with the empty list.
  void fetchNotes(std::function<void(std::vector<std::string>)> completion);
  void fetchTeamNav(Completion<TeamNav> completion);
  // Only an https authorization address is accepted; anything else is a failed sign-on.
  void ssoAuthorize(const std::string& org, const std::string& state,
                    Completion<SsoAuthorization> completion);
  void ssoToken(const std::string& code, Completion<LoginData> completion);

 private:
  struct Context;
  void send(Context context);
  void handleResponse(const Context& context, http::Result result);
  void diagnose(const std::string& line) const;
  // Authenticated header map, or nullopt while no token is held.
  std::optional<HeaderMap> authHeaders() const;

  const std::vector<std::string> apiURLs_;
  const WebAddresses webAddresses_;
  const DiagnosisHosts diagnosisHosts_;
  const std::string appKey_;
  const std::function<std::string()> deviceIdentifier_;
  const std::chrono::milliseconds retryDelay_;
  const DiagnosticSink diagnostics_;
  const std::function<void()> onSessionExpired_;

  mutable std::mutex tokenMutex_;  // guards authToken_
  std::optional<Token> authToken_;

  // Guards closed_ and every use of retryTimer_ and http_, so that the destructor can stop both
  // while a reply or a retry is being handled on their threads. Recursive because an HTTP client
  // may complete a request inside send() on the calling thread.
  std::recursive_mutex lifeMutex_;
  bool closed_ = false;
  std::unique_ptr<RetryTimer> retryTimer_;
  std::unique_ptr<http::HttpClient> http_;
};

}  // namespace veltrune::api
