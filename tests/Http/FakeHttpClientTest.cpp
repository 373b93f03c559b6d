// The scripted fake that callers' unit tests use in place of the real client.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Http/FakeHttpClient.h"
#include "tests/Support/Wait.h"

namespace veltrune::http {
namespace {

using Kind = TransportError::Kind;

// Sends count requests to numbered URLs and gathers their results. The callback holds a reference
// to the local vector, so this only suits a fake that completes inside send; a deferred or worker
// fake could call back after the vector's scope has ended.
std::vector<Result> collect(FakeHttpClient& fake, int count) {
  std::vector<Result> results;
  for (int i = 0; i < count; ++i) {
    Request request;
    request.url = "https://api.example.test/" + std::to_string(i);
    fake.send(request, [&](Result r) { results.push_back(std::move(r)); });
  }
  return results;
}

TEST(FakeHttpClientTest, ScriptedRepliesThenResponderThenConnectError) {
  FakeHttpClient fake;
  fake.pushResponse(500, "<html/>");
  fake.pushError(Kind::timeout);
  auto results = collect(fake, 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(std::get<Response>(results[0]).status, 500);
  EXPECT_EQ(std::get<TransportError>(results[1]).kind, Kind::timeout);
  EXPECT_EQ(std::get<TransportError>(results[2]).kind, Kind::connect);  // nothing scripted

  // Echoing the URL as the body shows that the responder is handed the request itself. Numbering
  // restarts in each collect call, so this one ends in 0, while requestCount runs on: 3 + 1 = 4.
  fake.setResponder([](const Request& r) { return Response{200, {}, r.url}; });
  results = collect(fake, 1);
  EXPECT_EQ(std::get<Response>(results.at(0)).body, "https://api.example.test/0");
  EXPECT_EQ(fake.requestCount(), 4u);
}

TEST(FakeHttpClientTest, RecordsHeadersAsTheyWouldBeSent) {
  FakeHttpClient fake;
  fake.pushResponse(200, "");
  Request request;
  request.headers = {{"X-Name", "a\r\nX-Injected: b"}};
  fake.send(request, [](Result) {});
  // Only the CR and LF are dropped and the text around them is kept, so the would-be second header
  // stays part of the first value.
  EXPECT_EQ(fake.requests().at(0).headers.at(0).second, "aX-Injected: b");
}

TEST(FakeHttpClientTest, DeferredCompletionsWaitForDeliverOrAreCancelled) {
  // Declared outside the block because the fake's destructor still runs the third callback, which
  // writes here.
  std::vector<Result> results;
  {
    FakeHttpClient fake;
    fake.setDeferred(true);
    fake.pushResponse(200, "first");
    fake.send({}, [&](Result r) { results.push_back(std::move(r)); });
    fake.send({}, [&](Result r) { results.push_back(std::move(r)); });
    EXPECT_TRUE(results.empty());
    fake.pushResponse(200, "late");  // a reply is taken at send time, not at delivery
    EXPECT_EQ(fake.deliver(), 2u);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(std::get<Response>(results[0]).body, "first");
    EXPECT_EQ(std::get<TransportError>(results[1]).kind, Kind::connect);
    // This request takes the "late" reply, yet ends as cancelled because deliver is not called
    // again.
    fake.send({}, [&](Result r) { results.push_back(std::move(r)); });
  }
  ASSERT_EQ(results.size(), 3u);  // still waiting at destruction
  EXPECT_EQ(std::get<TransportError>(results[2]).kind, Kind::cancelled);
}

TEST(FakeHttpClientTest, WorkerDeliveryCompletesInOrderOnItsOwnThread) {
  std::mutex mutex;
  std::condition_variable done;
  // These three outlive the fake, whose worker thread uses them in the callbacks.
  std::vector<std::pair<std::thread::id, long>> seen;
  {
    FakeHttpClient fake(FakeHttpClient::Delivery::worker);
    fake.pushResponse(201, "");
    fake.pushResponse(202, "");
    for (int i = 0; i < 2; ++i) {
      fake.send(Request{}, [&](Result r) {
        std::lock_guard lock(mutex);
        seen.emplace_back(std::this_thread::get_id(), std::get<Response>(r).status);
        done.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting, so completions that arrived before the lock was
    // taken are not missed.
    ASSERT_TRUE(done.wait_for(lock, veltrune::testing::mustHappenWithin(), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].first, fake.workerId());
    EXPECT_NE(seen[0].first, std::this_thread::get_id());
    EXPECT_EQ(seen[0].second, 201);
    EXPECT_EQ(seen[1].second, 202);
  }
}

}  // namespace
}  // namespace veltrune::http
