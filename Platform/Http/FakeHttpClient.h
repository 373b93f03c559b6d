#pragma once
// A scripted HttpClient for unit tests of its callers: replies come from a queue (then from an
// optional responder), and every request is recorded as it would go on the wire (header values
// stripped of control characters).
//
// Completions run on the thread that calls send(), before send() returns, unless deferred: then
// they wait until deliver() runs them on its caller's thread. Completions still waiting when the
// fake is destroyed run with Kind::cancelled, as with the real client.

#include "Platform/Http/HttpClient.h"

#include <deque>
#include <mutex>

namespace veltrune::http {

class FakeHttpClient final : public HttpClient {
 public:
  using Responder = std::function<Result(const Request&)>;

  FakeHttpClient() = default;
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
};

}  // namespace veltrune::http
