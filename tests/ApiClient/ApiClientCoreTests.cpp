// The request core against a scripted HTTP layer: failover, retry budget and pause, what is never
// retried, session expiry, failures before sending and the client's lifetime.

#include <gtest/gtest.h>

#include <atomic>

#include "App/Core/ApiClient.h"
#include "Platform/Http/FakeHttpClient.h"
#include "TestSupport.h"

namespace veltrune::api {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using testing::Lines;
using testing::RecordingTimer;

// Drives APIClient through a fake HTTP layer that answers from a worker thread and keeps what was
// sent, so the retry and failover rules can be checked without a network. The fixture's make()
// builds the client and ties it back to the fixture: the fake, a timer that notes pauses in
// delays, a line sink and an expiry counter. A test leaves the fake on its default refusal or
// queues replies first, then sends through request(), waits on an Await and compares URLs, pauses
// and diagnostic lines.
const std::string primary = "https://primary.test";
const std::string fallback = "https://fallback.test";

class ApiCoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<APIClient> make(std::vector<std::string> urls = {primary, fallback},
                                  std::unique_ptr<RetryTimer> timer = nullptr) {
    // Worker delivery makes completions arrive on another thread, which the retry test confirms by
    // comparing done.thread() with workerId().
    auto fake = std::make_unique<http::FakeHttpClient>(http::FakeHttpClient::Delivery::worker);
    // Unscripted sends fail as a refused connection, as with no server at the address.
    fake->setResponder([](const http::Request&) -> http::Result {
      return http::TransportError{http::TransportError::Kind::connect, "Connection refused"};
    });
    // Taken before the move below empties fake. From then on the client's side owns the object, so
    // http may be read only while the client is alive.
    http = fake.get();
    APIClientOptions options;
    options.http = std::move(fake);
    options.appKey = "unused";
    // A timer passed in replaces the recorder, and delays then stays empty.
    options.retryTimer = timer ? std::move(timer) : std::make_unique<RecordingTimer>(delays);
    options.diagnostics = lines.sink();
    // The hook captures the fixture, which outlives the client because tests hold the client in a
    // local variable.
    options.onSessionExpired = [this] { ++expired; };
    return std::make_unique<APIClient>(std::move(urls), std::move(options));
  }

  // Keeps the order of sending, since failover is judged by the sequence of addresses and not just
  // by their number.
  std::vector<std::string> sentUrls() const {
    std::vector<std::string> urls;
    for (const auto& request : http->requests()) {
      urls.push_back(request.url);
    }
    return urls;
  }

  // Not owned; null until make() has run.
  http::FakeHttpClient* http = nullptr;
  std::vector<std::chrono::milliseconds> delays;
  Lines lines;
  // Atomic because the expiry hook can run on the worker while the test thread reads the count.
  std::atomic<int> expired{0};
};

// An exception of another type is not caught here and fails the test as well.
TEST_F(ApiCoreTest, RefusesAnEmptyAddressList) {
  try {
    make({});
    FAIL() << "an empty list was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "至少需要提供一个API地址");
  }
}

// The list holds the first send plus one URL per retry, so a budget of 3 has four entries.
struct RetryCase {
  int maxRetries;
  std::vector<std::string> urls;
};

class ApiRetryTest : public ApiCoreTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ApiRetryTest, TransportFailuresAlternateAddressesUntilTheBudgetIsSpent) {
  const RetryCase& c = GetParam();
  auto client = make();
  Await<ApiResult<std::string>> done;
  client->request("/x", "GET", {}, std::nullopt, c.maxRetries, 0, 0, done.callback());

  const auto result = done.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().domain, "Transport");
  EXPECT_EQ(result.error().code, -1004);
  // The final failure is reported from the worker that delivered it, not handed back to the
  // calling thread.
  EXPECT_EQ(done.thread(), http->workerId());
  EXPECT_EQ(sentUrls(), c.urls);
  // One pause per retry and none after the last failure, so a budget of 0 expects an empty list.
  EXPECT_EQ(delays, std::vector<std::chrono::milliseconds>(c.maxRetries, 1000ms));

  // Rebuilds the whole log: a failure line per send, a switch line between sends, then one closing
  // line. A budget of 1 gives failure, switch, failure, stop: four lines.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < c.urls.size(); ++i) {
    expected.push_back("请求失败: Connection refused");
    if (i + 1 < c.urls.size()) {
      // Even sends went to the primary, so the line after them names the fallback, and after odd
      // ones the primary.
      expected.push_back("将在1秒后重试，切换到地址: " + (i % 2 == 0 ? fallback : primary));
    }
  }
  expected.push_back("达到最大重试次数 " + std::to_string(c.maxRetries) + "，停止重试");
  EXPECT_EQ(lines.take(), expected);
  EXPECT_EQ(done.calls(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, ApiRetryTest,
    ::testing::Values(RetryCase{0, {primary + "/x"}},
                      RetryCase{1, {primary + "/x", fallback + "/x"}},
                      RetryCase{3, {primary + "/x", fallback + "/x", primary + "/x",
                                    fallback + "/x"}}));

// With a single address the rotation comes back to it, so a budget of 2 makes three sends to the
// same URL.
TEST_F(ApiCoreTest, OneAddressRetriesOnItself) {
  auto client = make({primary});
  Await<ApiResult<std::string>> done;
  client->request("/x", "GET", {}, std::nullopt, 2, 0, 0, done.callback());
  EXPECT_FALSE(done.get().ok());
  EXPECT_EQ(sentUrls(), std::vector<std::string>(3, primary + "/x"));
}

TEST_F(ApiCoreTest, ARetryThatGetsThroughDeliversTheBody) {
  auto client = make();
  // Queued replies are used up in order: the first send meets the refusal, the retry gets the 200.
  http->pushError(http::TransportError::Kind::connect, "Connection refused");
  http->pushResponse(200, R"({"code":10000})");
  Await<ApiResult<std::string>> done;
  client->request("/x", "POST", {{"Content-Type", "application/json"}}, "{}", 3, 0, 0,
                  done.callback());
  const auto result = done.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), R"({"code":10000})");
  const auto requests = http->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The retry changes only the address; method and body must survive from the first send. The body
  // {"code":10000} is 14 characters long, which is the length logged below.
  EXPECT_EQ(requests[1].url, fallback + "/x");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "{}");
  EXPECT_EQ(requests[1].timeout, 60s);
  EXPECT_EQ(lines.take(),
            (std::vector<std::string>{"请求失败: Connection refused",
                                      "将在1秒后重试，切换到地址: " + fallback,
                                      "请求成功，数据长度: 14 bytes"}));
}

struct StatusCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the suite and
  // made of letters, digits or underscores.
  const char* name;
  long status;
  std::string body;
  HeaderMap headers;
};

class ApiStatusTest : public ApiCoreTest, public ::testing::WithParamInterface<StatusCase> {};

// Only the transport decides about retries; every HTTP answer goes to the decoder as it came.
TEST_P(ApiStatusTest, HttpAnswersAreDeliveredOnceAndNeverRetried) {
  const StatusCase& c = GetParam();
  auto client = make();
  // Just one reply is queued, so an unwanted retry would meet the default refusal and show up as a
  // second request.
  http->pushResponse(c.status, c.body);
  Await<ApiResult<std::string>> done;
  client->request("/x", "GET", c.headers, std::nullopt, 3, 0, 0, done.callback());
  const auto result = done.get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), c.body);
  EXPECT_EQ(http->requests().size(), 1u);
  // Neither a 404 with a token nor a 401 without one counts as an expired session; it takes both
  // the status and the header.
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(lines.take(), std::vector<std::string>{"请求成功，数据长度: " +
                                                   std::to_string(c.body.size()) + " bytes"});
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ApiStatusTest,
    ::testing::Values(
        StatusCase{"html500", 500, "<html><body>Internal Server Error</body></html>", {}},
        StatusCase{"empty200", 200, "", {}},
        StatusCase{"notFound", 404, "{}", {{"Authorization", "t"}}},
        StatusCase{"unauthorizedWithoutToken", 401, R"({"code":401,"message":"no"})",
                   {{"Content-Type", "application/json"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiCoreTest, UnauthorizedWithATokenSignalsOncePerReply) {
  auto client = make();
  http->pushResponse(401, "{}");
  http->pushResponse(401, "{}");
  Await<ApiResult<std::string>> first;
  Await<ApiResult<std::string>> second;
  // Starts at a value the counter never has, so a completion that did not run cannot pass for one
  // that saw zero.
  std::atomic<int> seenBeforeCompletion{-1};
  auto firstCallback = first.callback();
  client->request("/a", "GET", {{"Authorization", "t"}}, std::nullopt, 3, 0, 0,
                  [&](ApiResult<std::string> result) {
                    // Read inside the completion: a value of 1 shows that the expiry signal came
                    // before the caller heard of the failure, and that the second reply had not
                    // been handled yet.
                    seenBeforeCompletion = expired.load();
                    firstCallback(std::move(result));
                  });
  client->request("/b", "GET", {{"Authorization", "t"}}, std::nullopt, 3, 0, 0,
                  second.callback());
  for (auto* await : {&first, &second}) {
    const auto result = await->get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (ApiError{"API Error", 401, "登录已失效，请重新登录"}));
  }
  EXPECT_EQ(seenBeforeCompletion, 1);
  // There is no latch across requests: two replies give two signals, so whoever handles expiry has
  // to cope with repeats.
  EXPECT_EQ(expired, 2);
  EXPECT_EQ(http->requests().size(), 2u);
}

TEST_F(ApiCoreTest, AnInvalidAddressFailsOnTheCallersThreadWithoutSending) {
  auto client = make({"https://bad host"});
  Await<ApiResult<std::string>> done;
  client->request("/x", "GET", {}, std::nullopt, 3, 0, 0, done.callback());
  ASSERT_TRUE(done.called());  // before request() returned
  // The address is checked before anything reaches the HTTP layer, so the completion runs inside
  // request() itself and not on the worker.
  EXPECT_EQ(done.thread(), std::this_thread::get_id());
  EXPECT_EQ(done.get().error(), (ApiError{"Invalid URL", -1, std::nullopt}));
  EXPECT_TRUE(http->requests().empty());
}

TEST_F(ApiCoreTest, AnInvalidFallbackIsReportedByTheRetry) {
  // The primary is valid, so the first send goes out and is refused; the bad address is met only
  // when the retry turns to it. That ends the request at once, with most of its budget of 3
  // unspent.
  auto client = make({primary, "https://bad host"});
  Await<ApiResult<std::string>> done;
  client->request("/x", "GET", {}, std::nullopt, 3, 0, 0, done.callback());
  EXPECT_EQ(done.get().error().domain, "Invalid URL");
  EXPECT_EQ(http->requests().size(), 1u);
}

TEST_F(ApiCoreTest, DestroyingTheClientDropsARequestWaitingForItsRetry) {
  // A real timer instead of the recorder, so that the retry is still pending when the client is
  // destroyed.
  auto client = make({primary, fallback}, std::make_unique<RetryTimer>());
  Await<ApiResult<std::string>> done;
  client->request("/x", "GET", {}, std::nullopt, 3, 0, 0, done.callback());
  // The first send fails at once; the retry then waits its full second.
  for (int i = 0; i < 200 && lines.take().empty(); ++i) {
    // At most 200 polls of 5 ms, about a second in all, so a client that never logs cannot hang
    // the test.
    std::this_thread::sleep_for(5ms);
  }
  client.reset();
  // The request is dropped without a completion, not ended with an error, so code that waits for a
  // callback must not outlive the client.
  EXPECT_FALSE(done.called());
}

TEST(ApiErrorTest, LocalizedDescriptionFallsBackToDomainAndCode) {
  // Without a message the text is composed from domain and code; with one, the message is returned
  // unchanged.
  EXPECT_EQ((ApiError{"No data", -1, std::nullopt}).localizedDescription(),
            "The operation couldn’t be completed. (No data error -1.)");
  EXPECT_EQ((ApiError{"API Error", 5, "x"}).localizedDescription(), "x");
}

// What a screen shows: the server's words, or a fixed sentence; never the HTTP layer's English.
TEST(ApiErrorTest, UserDescriptionIsTheServersMessageOrAFixedSentence) {
  http::TransportError refused{http::TransportError::Kind::connect, "Failed to connect to 127.0.0.1 port 9"};
  http::TransportError slow{http::TransportError::Kind::timeout, "Operation timed out after 5000 ms"};
  // For transport errors the kind picks the sentence and the English detail is discarded. The two
  // 500123 rows show the other split: a server message is shown as it is, an empty one gives way
  // to the fixed sentence.
  const std::pair<ApiError, std::string> rows[] = {
      {errors::fromTransport(refused), "无法连接管理服务，请检查网络后重试。"},
      {errors::fromTransport(slow), "连接管理服务超时，请检查网络后重试。"},
      {errors::notAuthenticated(), "尚未登录，请先登录。"},
      {errors::noData(), "服务器没有返回数据，请稍后再试。"},
      {errors::decoding("data.nodes[0].port"), "服务器返回的数据无法识别，请稍后再试。"},
      {errors::apiError(500123, "节点维护中"), "节点维护中"},
      {errors::apiError(500123, ""), "服务器返回异常，请稍后再试。"},
      {errors::loginWithoutData(), "服务器返回异常，请稍后再试。"},
      {errors::sessionExpired(), "登录已失效，请重新登录"},
      {ApiError{"地址池已用完", 300003, std::nullopt}, "地址池已用完"},  // the acquire reply's message
  };
  for (const auto& [error, text] : rows) {
    EXPECT_EQ(error.userDescription(), text) << error.localizedDescription();
  }
}

}  // namespace
}  // namespace veltrune::api
