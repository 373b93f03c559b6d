#pragma once
// A scripted HttpClient for unit tests of its callers: replies come from a queue (then from an
// optional responder), and every request is recorded as it would go on the wire (header values
// stripped of control characters).
//
// Completions run on the thread that calls send(), before send() returns, unless deferred: then
// they wait until deliver() runs them on its caller's thread. Made with Delivery::worker, they
// run on a worker thread of the fake's own instead, in order, as with the real client.
// Completions still waiting when the fake is destroyed run with Kind::cancelled, as with the
// real client.

#include "Platform/Http/HttpClient.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace veltrune::http {

class FakeHttpClient final : public HttpClient {
 public:
  using Responder = std::function<Result(const Request&)>;

  enum class Delivery { inlineOnSend, worker };

  explicit FakeHttpClient(Delivery delivery = Delivery::inlineOnSend);
  ~FakeHttpClient() override;

  void send(Request request, Completion completion) override;

  // Scripted replies, used in order, one per request.
  void pushReply(Result reply);
  void pushResponse(long status, std::string body, Headers headers = {});
  void pushError(TransportError::Kind kind, std::string message = {});
  // Answers requests once the queue is empty; without one they fail with Kind::connect.
  void setResponder(Responder responder);

  void setDeferred(bool deferred);
  std::size_t deliver();  // runs the waiting completions; returns how many ran

  // The worker thread's id (Delivery::worker); a default id otherwise.
  std::thread::id workerId() const { return worker_.get_id(); }

  std::vector<Request> requests() const;
  std::size_t requestCount() const;
  void clearRequests();

 private:
  mutable std::mutex mutex_;
  std::deque<Result> replies_;                            // guarded by mutex_
  Responder responder_;                                   // guarded by mutex_
  bool deferred_ = false;                                 // guarded by mutex_
  std::vector<Request> requests_;                         // guarded by mutex_
  std::deque<std::pair<Completion, Result>> waiting_;     // guarded by mutex_
  // Delivery::worker: what the worker runs next, and its stop flag.
  void runWorker();
  std::condition_variable wake_;
  std::deque<std::pair<Completion, Result>> queued_;      // guarded by mutex_
  bool stopping_ = false;                                 // guarded by mutex_
  std::thread worker_;                                    // started last, joined first
};

}  // namespace veltrune::http
