// The libcurl client against the real test API over TLS on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "Platform/Http/HttpClient.h"
#include "tools/testapi/TestApiProcess.h"
#include "tests/Support/Wait.h"

namespace veltrune::http {
namespace {

using Kind = TransportError::Kind;
using nlohmann::json;

// Requests go through a client from makeCurlHttpClient to a test API process, and the checks look
// at both ends: the Result handed to the completion and the log of requests the server kept. One
// server process is shared by the suite, while each test starts with its faults and log cleared
// and with a new client. fetch turns the asynchronous send into a call that waits, and response,
// errorKind and header take the outcome apart. Faults are set before the request that is to meet
// them, and the shutdown tests drop the client while replies are still held back.
constexpr const char* kNotes = "/api/v1/user/client/notes";

// Keeps the thread the completion ran on beside the result, so a test can tell that it was not the
// caller's own.
struct Outcome {
  Result result;
  std::thread::id thread;
};

// The completion shares ownership of the promise. If the wait below gives up and fetch returns, a
// completion that comes later still has a live promise to set.
Outcome fetch(HttpClient& client, Request request) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  client.send(std::move(request), [promise](Result result) {
    promise->set_value({std::move(result), std::this_thread::get_id()});
  });
  // Past any request's own time-out (get()'s below).
  if (future.wait_for(2 * veltrune::testing::mustHappenWithin()) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return {TransportError{Kind::other, "no completion"}, {}};
  }
  return future.get();
}

// A transport error is recorded as a test failure and an empty Response is returned, so the
// caller's checks run on instead of std::get throwing on the wrong alternative.
Response response(const Outcome& outcome) {
  if (const auto* error = std::get_if<TransportError>(&outcome.result)) {
    ADD_FAILURE() << "transport error: " << error->message;
    return {};
  }
  return std::get<Response>(outcome.result);
}

// Gives nullopt when a response arrived, so comparing the outcome with an expected Kind fails for
// any HTTP status.
std::optional<Kind> errorKind(const Outcome& outcome) {
  if (const auto* error = std::get_if<TransportError>(&outcome.result)) return error->kind;
  return std::nullopt;
}

// Names must match in exact case, so callers pass lower-case ones. The first match wins. An absent
// header gives nullopt and one without a value gives an empty string, which is how X-Empty is told
// from a header that was dropped.
std::optional<std::string> header(const Headers& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Headers of one logged request, names lower-cased as the test API received them.
Headers loggedHeaders(const json& entry) {
  Headers out;
  for (const auto& pair : entry.at("headers")) {
    std::string name = pair.at(0).get<std::string>();
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, which a plain char may hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, pair.at(1).get<std::string>());
  }
  return out;
}

class CurlHttpClientTest : public ::testing::Test {
 protected:
  // The server is started once and outlives the single tests, so whatever a test changes in it
  // stays until SetUp or the test itself undoes it.
  static void SetUpTestSuite() { api_ = new testapi::TestApiProcess(); }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    // Tests index the log from 0 and count its entries, so requests of an earlier test must be
    // gone first.
    api_->clearFaults();
    api_->clearRequests();
    // A new client for each test, because cookies and TLS sessions belong to a client and would
    // otherwise carry over.
    client_ = makeCurlHttpClient({.caFile = api_->caFile()});
  }

  static Request get(const std::string& path, std::chrono::milliseconds timeout = veltrune::testing::mustHappenWithin()) {
    Request request;
    request.url = api_->primaryUrl() + path;
    request.timeout = timeout;
    return request;
  }

  static testapi::TestApiProcess* api_;
  std::unique_ptr<HttpClient> client_;
};

testapi::TestApiProcess* CurlHttpClientTest::api_ = nullptr;

TEST_F(CurlHttpClientTest, PostReachesServerExactlyAndCompletesOnWorkerThread) {
  Request request;
  request.method = "POST";
  request.url = api_->primaryUrl() + "/api/v1/sso/authorize";
  request.headers = {{"Content-Type", "application/json"}, {"X-DID", "did-1"}, {"X-Empty", ""}};
  request.body = R"({"org":"veltrune-demo","state":"s-1"})";
  const Outcome outcome = fetch(*client_, request);

  // response returns by value; binding the temporary to a const reference keeps it alive to the
  // end of the scope.
  const Response& reply = response(outcome);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(header(reply.headers, "content-type"), "application/json");
  EXPECT_EQ(json::parse(reply.body).at("code"), 10000);
  EXPECT_NE(outcome.thread, std::this_thread::get_id());

  const json log = api_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("method"), "POST");
  EXPECT_EQ(log[0].at("path"), "/api/v1/sso/authorize");
  EXPECT_EQ(log[0].at("body"), request.body);
  const Headers seen = loggedHeaders(log[0]);
  EXPECT_EQ(header(seen, "content-type"), "application/json");
  EXPECT_EQ(header(seen, "x-did"), "did-1");
  EXPECT_EQ(header(seen, "x-empty"), "");
  EXPECT_EQ(header(seen, "content-length"), std::to_string(request.body.size()));
  // libcurl can add Expect: 100-continue to a request with a body by itself, and it uses chunked
  // transfer when it does not know the size. Neither may show up here.
  EXPECT_FALSE(header(seen, "expect"));
  EXPECT_FALSE(header(seen, "transfer-encoding"));
}

TEST_F(CurlHttpClientTest, BodyWithoutContentTypeGetsNoInventedOne) {
  Request request = get(kNotes);
  request.method = "PUT";
  request.body = "plain";
  const Response& reply = response(fetch(*client_, request));
  EXPECT_EQ(reply.status, 405);  // the path exists for GET only
  // Left to itself, libcurl labels a body set through its POST fields as
  // application/x-www-form-urlencoded.
  EXPECT_FALSE(header(loggedHeaders(api_->requests().at(0)), "content-type"));
}

TEST_F(CurlHttpClientTest, ReachesBothListenersByAddressAndByName) {
  for (const std::string& base :
       {api_->primaryUrl(), api_->fallbackUrl(),
        "https://localhost:" + std::to_string(api_->fallbackPort())}) {
    Request request;
    request.url = base + "/no-such-path";
    // Even a 404 is proof enough: it is an HTTP reply, so the connection and the TLS handshake for
    // this address or name have succeeded.
    EXPECT_EQ(response(fetch(*client_, request)).status, 404) << base;
  }
}

TEST_F(CurlHttpClientTest, HeaderValuesCannotInjectHeaderLines) {
  Request request = get(kNotes);
  // CR and LF are dropped from a value and the rest stays in it, so the would-be second line ends
  // up as text of X-Name. X-Other needs its length of 9 to carry the NUL and the e after it, and
  // its literal is split after \x7f because the c would otherwise be read as another hex digit.
  // Tab, DEL, LF and NUL go, leaving abcde.
  request.headers = {{"X-Name", "evil\r\nX-Injected: 1"},
                     {"X-Other", std::string("a\tb\x7f" "c\nd\0e", 9)}};
  response(fetch(*client_, request));
  const Headers seen = loggedHeaders(api_->requests().at(0));
  EXPECT_EQ(header(seen, "x-name"), "evilX-Injected: 1");
  EXPECT_EQ(header(seen, "x-other"), "abcde");
  EXPECT_FALSE(header(seen, "x-injected"));
}

TEST_F(CurlHttpClientTest, RefusedBeforeSendingWhenRequestIsMalformed) {
  struct Case {
    std::string method, url;
    Headers headers;
    Kind kind;
  };
  const std::string base = api_->primaryUrl();
  // A bad header name fails the whole request, unlike a bad value, which is sent with its control
  // characters removed. The last three cases have a good URL, so their error is other and not
  // invalidUrl.
  const std::vector<Case> cases = {
      {"GET", "ftp://127.0.0.1:" + std::to_string(api_->primaryPort()) + "/", {}, Kind::invalidUrl},
      {"GET", "file:///etc/hostname", {}, Kind::invalidUrl},
      {"GET", "not a url", {}, Kind::invalidUrl},
      {"GET", "https://", {}, Kind::invalidUrl},
      {"PATCH", base + kNotes, {}, Kind::other},
      {"GET", base + kNotes, {{"Bad Name", "x"}}, Kind::other},
      {"GET", base + kNotes, {{"X-Split\r\nHost", "x"}}, Kind::other},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.url = c.url;
    request.headers = c.headers;
    EXPECT_EQ(errorKind(fetch(*client_, request)), c.kind) << c.method << " " << c.url;
  }
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(CurlHttpClientTest, UntrustedServerIsATlsError) {
  testapi::TestApiProcess stranger;  // its CA is not the one that signed our server
  struct Case {
    const char* name;
    std::string caFile;
  };
  for (const Case& c : {Case{"another CA", stranger.caFile()}, Case{"system store only", ""},
                        Case{"unreadable CA file", "/nonexistent/ca.pem"}}) {
    auto client = makeCurlHttpClient({.caFile = c.caFile});
    EXPECT_EQ(errorKind(fetch(*client, get(kNotes))), Kind::tls) << c.name;
  }
  // The handshake fails before any HTTP is sent, so our server has no request to log.
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(CurlHttpClientTest, RedirectIsReturnedNotFollowed) {
  const std::string target = api_->fallbackUrl() + kNotes;
  api_->addFault({{"path", kNotes}, {"status", 302}, {"headers", {{"Location", target}}}});
  const Response& reply = response(fetch(*client_, get(kNotes)));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(header(reply.headers, "location"), target);
  // One logged request shows that the client did not go on to the target by itself.
  EXPECT_EQ(api_->requests().size(), 1u);
}

TEST_F(CurlHttpClientTest, CookiesAreKeptInMemoryPerClient) {
  // The rule applies once, so only the first reply sets the cookie. Secure does not hold it back,
  // since the requests go over https.
  api_->addFault({{"path", kNotes},
                  {"times", 1},
                  {"status", 200},
                  {"body", "{}"},
                  {"headers", {{"Set-Cookie", "session=abc; Path=/; Secure; HttpOnly"}}}});
  response(fetch(*client_, get(kNotes)));
  response(fetch(*client_, get(kNotes)));
  auto other = makeCurlHttpClient({.caFile = api_->caFile()});
  response(fetch(*other, get(kNotes)));
  const json log = api_->requests();
  ASSERT_EQ(log.size(), 3u);
  // Gives an empty string when the request carried no cookie header.
  auto cookieOf = [](const json& entry) {
    for (const auto& pair : entry["headers"]) {
      std::string name = pair[0];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name == "cookie") return pair[1].get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(cookieOf(log[0]), "");
  EXPECT_EQ(cookieOf(log[1]), "session=abc") << "sent back by the same client";
  EXPECT_EQ(cookieOf(log[2]), "") << "another client has cookies of its own";
}

// The server closes every connection, so each request connects anew: the client's later
// connections resume the TLS session of its first instead of a full handshake; another client
// keeps sessions of its own.
TEST_F(CurlHttpClientTest, TlsSessionsAreResumedPerClient) {
  // fetch waits for each reply before the next request starts, so entries 0 to 2 of the log are
  // this client's in order and entry 3 is the other client's.
  for (int i = 0; i < 3; ++i) response(fetch(*client_, get(kNotes)));
  auto other = makeCurlHttpClient({.caFile = api_->caFile()});
  response(fetch(*other, get(kNotes)));
  const json log = api_->requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["tlsResumed"], false);
  EXPECT_EQ(log[1]["tlsResumed"], true) << "the same client";
  EXPECT_EQ(log[2]["tlsResumed"], true) << "the same client";
  EXPECT_EQ(log[3]["tlsResumed"], false) << "another client";
}

TEST_F(CurlHttpClientTest, HttpErrorStatusesAreResponsesWithTheirBodies) {
  struct Case {
    json rule;
    long status;
    std::string body;
  };
  // The client hands bodies on as they came: the JSON cut off after its comma is still a response,
  // and so is an empty body. With omitLength no length is announced, and the body must still
  // arrive whole.
  const std::vector<Case> cases = {
      {{{"status", 500}, {"contentType", "text/html"}, {"body", "<html><b>oops</b></html>"}},
       500, "<html><b>oops</b></html>"},
      {{{"status", 401}, {"json", {{"code", 401}}}}, 401, R"({"code": 401})"},
      {{{"status", 200}, {"body", ""}}, 200, ""},
      {{{"status", 200}, {"body", "{\"code\": 10000,"}}, 200, "{\"code\": 10000,"},
      {{{"status", 200}, {"body", "no length"}, {"omitLength", true}}, 200, "no length"},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = kNotes;
    api_->clearFaults();  // a request cut short by its time-out must not leave a rule behind
    api_->addFault(rule);
    const Response& reply = response(fetch(*client_, get(kNotes)));
    EXPECT_EQ(reply.status, c.status) << rule.dump();
    EXPECT_EQ(reply.body, c.body) << rule.dump();
  }
}

TEST_F(CurlHttpClientTest, BodyIsCappedWithOrWithoutLength) {
  struct Case {
    std::size_t cap, size;
    bool omitLength;
    bool fits;
  };
  const std::size_t eightMiB = 8 * 1024 * 1024;
  // The cap is inclusive: 1024 bytes pass a cap of 1024 and 1025 do not. Without an announced
  // length the excess shows only as the bytes arrive, so both ways are tried.
  for (const Case& c : {Case{1024, 1024, false, true}, Case{1024, 1025, false, false},
                        Case{1024, 1024, true, true}, Case{1024, 4096, true, false},
                        Case{eightMiB, eightMiB + 1, false, false}}) {
    HttpOptions options{.caFile = api_->caFile()};
    // The 8 MiB case leaves maxBodyBytes unset, so it checks the default cap: one byte over 8 MiB
    // has to be refused.
    if (c.cap != eightMiB) options.maxBodyBytes = c.cap;
    auto client = makeCurlHttpClient(options);
    api_->clearFaults();
    api_->addFault({{"path", kNotes}, {"bodyBytes", c.size},
                    {"omitLength", c.omitLength}});
    const Outcome outcome = fetch(*client, get(kNotes));
    const std::string name = std::to_string(c.size) + (c.omitLength ? " unframed" : "");
    if (c.fits) {
      EXPECT_EQ(response(outcome).body.size(), c.size) << name;
    } else {
      EXPECT_EQ(errorKind(outcome), Kind::tooLarge) << name;
    }
  }
}

TEST_F(CurlHttpClientTest, TransportFailuresAreToldApartFromStatuses) {
  struct Case {
    const char* name;
    json rule;
    std::chrono::milliseconds timeout;
    Kind kind;
  };
  // The delays of 5000 ms lie far beyond the time-out of 300 ms, so the client's limit ends those
  // requests and not the server. The reset and close cases get a long time-out, so that a timeout
  // result cannot be mistaken for the broken connection.
  const std::vector<Case> cases = {
      {"stall past the time-out", {{"action", "stall"}, {"delayMs", 5000}},
       std::chrono::milliseconds(300), Kind::timeout},
      {"slow reply past the time-out", {{"delayMs", 5000}, {"status", 200}},
       std::chrono::milliseconds(300), Kind::timeout},
      {"reset after the request", {{"action", "reset"}}, veltrune::testing::mustHappenWithin(), Kind::other},
      {"closed without a reply", {{"action", "close"}}, veltrune::testing::mustHappenWithin(), Kind::other},
  };
  for (const auto& c : cases) {
    json rule = c.rule;
    rule["path"] = kNotes;
    api_->clearFaults();  // a request cut short by its time-out must not leave a rule behind
    api_->addFault(rule);
    EXPECT_EQ(errorKind(fetch(*client_, get(kNotes, c.timeout))), c.kind) << c.name;
  }
}

TEST_F(CurlHttpClientTest, ClosedListenerIsAConnectError) {
  api_->setListenerUp("primary", false);
  const auto outcome = fetch(*client_, get(kNotes));
  // The listener comes back before anything is checked, because the rest of the suite shares this
  // server. The request at the end shows that the same client works again after a connect error.
  api_->setListenerUp("primary", true);
  EXPECT_EQ(errorKind(outcome), Kind::connect);
  EXPECT_EQ(response(fetch(*client_, get("/no-such-path"))).status, 404);
}

TEST_F(CurlHttpClientTest, ManyRequestsAreInFlightAtOnce) {
  // The server holds every reply, so all requests can reach it only if none waits for another.
  api_->addFault({{"path", kNotes}, {"action", "stall"}, {"delayMs", 30000}});
  constexpr int kCount = 12;
  std::atomic<int> completed{0};
  for (int i = 0; i < kCount; ++i) {
    // The time-out of 60 s outlasts the 30 s for which the server holds its replies, so no request
    // ends by its own limit while they are being counted.
    client_->send(get(kNotes, std::chrono::seconds(60)), [&](Result) { ++completed; });
  }
  veltrune::testing::waitUntil([&] { return api_->requests().size() >= kCount; });
  EXPECT_EQ(api_->requests().size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(completed, 0);
  // The destructor runs every outstanding completion before it returns, so the count is complete
  // on the next line. It also has to happen here, while the local counter that the completions
  // refer to still exists.
  client_.reset();
  EXPECT_EQ(completed, kCount);
}

TEST_F(CurlHttpClientTest, DestructionCancelsPendingRequests) {
  api_->addFault({{"path", kNotes}, {"action", "stall"}, {"delayMs", 20000}});
  std::atomic<int> cancelled{0};
  std::atomic<int> calls{0};
  // The completions below run while client_.reset() is destroying the client, and by then the
  // unique_ptr already holds null. The plain pointer still reaches the object.
  HttpClient* raw = client_.get();
  const auto workerCheck = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {
    client_->send(get(kNotes), [&, raw](Result r) {
      ++calls;
      if (std::get_if<TransportError>(&r) != nullptr &&
          std::get<TransportError>(r).kind == Kind::cancelled) {
        ++cancelled;
      }
      EXPECT_NE(std::this_thread::get_id(), workerCheck);
      // A completion that queues another request while the client goes away: cancelled too.
      if (calls == 1) {
        raw->send(get(kNotes), [&](Result again) {
          ++calls;
          if (std::holds_alternative<TransportError>(again) &&
              std::get<TransportError>(again).kind == Kind::cancelled) {
            ++cancelled;
          }
        });
      }
    });
  }
  // Wait until the three requests are on the wire, so the cancel hits transfers in flight.
  veltrune::testing::waitUntil([&] { return api_->requests().size() >= 3; });
  client_.reset();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(cancelled, 4);
}

// The owner may let go of the client inside one of its completions (the daemon's renewal does
// when a reply ends the tunnel): no self-join, and the rest still completes, cancelled.
TEST_F(CurlHttpClientTest, LastOwnerMayReleaseTheClientInsideACompletion) {
  api_->addFault({{"path", kNotes}, {"action", "stall"}, {"delayMs", 20000}});
  // Ownership moves out of the fixture, so that owner is the only reference and resetting it
  // destroys the client.
  std::shared_ptr<HttpClient> owner(std::move(client_));
  std::promise<void> pendingDone;
  owner->send(get(kNotes), [&pendingDone](Result r) {
    EXPECT_TRUE(std::holds_alternative<TransportError>(r));
    pendingDone.set_value();
  });
  std::promise<void> released;
  // The completion gets a pointer to owner and not a copy of it; a copy would be a second
  // reference and keep the client alive through the reset.
  auto* holder = &owner;
  owner->send(get("/api/v1/tunnel/team/nav-links"), [holder, &released](Result) {
    holder->reset();  // the last reference goes away on the worker thread
    // Reached only once the destructor has returned on the worker thread, so the wait on this
    // promise would run out if the worker waited for itself.
    released.set_value();
  });
  ASSERT_EQ(released.get_future().wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);
  EXPECT_EQ(pendingDone.get_future().wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);
}

// Voluntary context switches of one thread of this process: each is a sleep that ended.
long wakeUps(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The name must stand at the start of the line, because the file also has a
    // nonvoluntary_ctxt_switches line that contains the same text. std::stol skips the tab before
    // the number.
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  ADD_FAILURE() << "no thread " << tid;
  return -1;
}

// With nothing to do the worker sleeps until a request or the destructor wakes it: no polling
// (the daemon keeps a client for its lease renewals for as long as it runs).
TEST_F(CurlHttpClientTest, IdleWorkerSleepsUntilARequestComes) {
  std::atomic<long> worker{0};
  // The kernel's thread id is taken because it names the directory under /proc/self/task, which
  // std::thread::id does not give. The value 0 means that the completion has not run yet.
  auto tidOfWorker = [&worker](Result) { worker = static_cast<long>(::syscall(SYS_gettid)); };
  client_->send(get(kNotes), tidOfWorker);
  ASSERT_TRUE(veltrune::testing::waitUntil([&] { return worker != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // done with the first transfer
  const long before = wakeUps(worker);
  // A quiet period: a worker that polled would wake in it however loaded the machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // One wake-up is tolerated. A worker that polled once a second would show about three in the 3.5
  // s.
  EXPECT_LE(wakeUps(worker) - before, 1) << "the idle worker woke by itself";

  // A request still wakes it, and so does the destructor: it sleeps with no time-out of its own,
  // so one that were not woken would never take the request, nor ever return from the join.
  EXPECT_EQ(response(fetch(*client_, get("/no-such-path"))).status, 404);
  // Gives the worker time to go back to sleep after that request, so that the destructor has to
  // wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The reset runs on another thread so that this one can put a limit on the wait.
  auto stopped = std::async(std::launch::async, [this] { client_.reset(); });
  EXPECT_EQ(stopped.wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready) << "the destructor did not wake the worker";
}

TEST_F(CurlHttpClientTest, SocketMarkIsSetOrTheRequestFails) {
  // Setting SO_MARK takes a privilege the test may lack, so the same option is tried on a spare
  // socket first to learn which outcome to expect.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  const int mark = 0x5a;
  const bool canMark = ::setsockopt(probe, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  ::close(probe);

  auto client = makeCurlHttpClient({.caFile = api_->caFile(), .socketMark = mark});
  const Outcome outcome = fetch(*client, get("/no-such-path"));
  if (canMark) {  // CAP_NET_ADMIN
    EXPECT_EQ(response(outcome).status, 404);
  } else {
    // When the mark cannot be set, the request fails as a connect error and nothing reaches the
    // server; it is not sent over an unmarked socket.
    EXPECT_EQ(errorKind(outcome), Kind::connect);
    EXPECT_TRUE(api_->requests().empty());
  }
}

}  // namespace
}  // namespace veltrune::http
