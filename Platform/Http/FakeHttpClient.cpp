/*
 * Settles each request's result inside send(), then takes one of three routes for its completion:
 * the list that deliver() empties, the worker thread's queue, or a direct call before send()
 * returns. Deferral is tested first, so it wins even when a worker exists. One mutex guards the
 * script, the record and both queues. It is never held while a completion or responder runs, so
 * these may call back into the client.
 */
#include "Platform/Http/FakeHttpClient.h"

namespace veltrune::http {

FakeHttpClient::FakeHttpClient(Delivery delivery) {
  if (delivery == Delivery::worker) worker_ = std::thread([this] { runWorker(); });
}

void FakeHttpClient::runWorker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    // Stopping alone does not end the loop. With two entries still queued at destruction, both
    // completions run, as cancelled, before the thread returns.
    if (queued_.empty()) return;
    auto [completion, result] = std::move(queued_.front());
    queued_.pop_front();
    if (stopping_) result = TransportError{TransportError::Kind::cancelled, "the HTTP client was destroyed"};
    lock.unlock();
    completion(std::move(result));
    lock.lock();
  }
}

FakeHttpClient::~FakeHttpClient() {
  if (worker_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  std::deque<std::pair<Completion, Result>> waiting;
  {
    std::lock_guard lock(mutex_);
    // Swapped out under the lock so that the completions below run without it.
    waiting.swap(waiting_);
  }
  for (auto& entry : waiting) {
    entry.first(TransportError{TransportError::Kind::cancelled, "the HTTP client was destroyed"});
  }
}

void FakeHttpClient::send(Request request, Completion completion) {
  for (auto& header : request.headers) header.second = stripControlCharacters(header.second);
  Result reply;
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!replies_.empty()) {
      // A queued reply wins over the responder, which is asked only when the queue is empty.
      reply = std::move(replies_.front());
      replies_.pop_front();
    } else if (responder_) {
      // Copied, not moved: it must answer later requests too, and setResponder() may replace it
      // while this call runs.
      responder = responder_;
    } else {
      reply = TransportError{TransportError::Kind::connect, "no scripted reply"};
    }
  }
  // The responder runs unlocked, so it may inspect the fake or queue more replies.
  if (responder) reply = responder(request);
  {
    std::lock_guard lock(mutex_);
    if (deferred_) {
      waiting_.emplace_back(std::move(completion), std::move(reply));
      return;
    }
    if (worker_.joinable()) {
      queued_.emplace_back(std::move(completion), std::move(reply));
      wake_.notify_all();
      return;
    }
  }
  completion(std::move(reply));
}

void FakeHttpClient::pushReply(Result reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void FakeHttpClient::pushResponse(long status, std::string body, Headers headers) {
  pushReply(Response{status, std::move(headers), std::move(body)});
}

void FakeHttpClient::pushError(TransportError::Kind kind, std::string message) {
  pushReply(TransportError{kind, std::move(message)});
}

void FakeHttpClient::setResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeHttpClient::setDeferred(bool deferred) {
  std::lock_guard lock(mutex_);
  deferred_ = deferred;
}

std::size_t FakeHttpClient::deliver() {
  std::size_t ran = 0;
  for (;;) {
    std::pair<Completion, Result> next;
    {
      std::lock_guard lock(mutex_);
      // The lock is taken anew for each entry, so a completion that calls send() while deferral is
      // on adds an entry that this same loop runs and counts.
      if (waiting_.empty()) return ran;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next.first(std::move(next.second));
    ++ran;
  }
}

std::vector<Request> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpClient::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeHttpClient::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace veltrune::http
