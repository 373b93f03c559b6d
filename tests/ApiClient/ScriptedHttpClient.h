/*
 * Answers HTTP sends in a test without a network. send() records the request, pairs its completion
 * with the next scripted result and queues both; run(), on the worker thread, takes the pairs in
 * order and calls each completion. One mutex guards everything the two sides share. A result must
 * be pushed before the send it is to answer, since the pairing is made inside send().
 */
#pragma once
// An HttpClient that answers from a script and records what it was asked, completing on a worker
// thread of its own like the real one. Unscripted sends fail as a refused connection.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Http/HttpClient.h"

namespace veltrune::api::testing {

class ScriptedHttpClient : public http::HttpClient {
 public:
  ScriptedHttpClient() : worker_([this] { run(); }) {}
  ~ScriptedHttpClient() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  static http::Result reply(long status, std::string body) {
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
  }
  static http::Result refused() {
    return http::TransportError{http::TransportError::Kind::connect, "Connection refused"};
  }

  void push(http::Result result) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(result));
  }

  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::thread::id workerId() const { return worker_.get_id(); }

  void send(http::Request request, http::Completion completion) override {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    http::Result result = refused();
    if (!script_.empty()) {
      result = std::move(script_.front());
      script_.pop_front();
    }
    pending_.emplace_back(std::move(completion), std::move(result));
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // Reached with an empty queue only when stopping, so sends still queued at destruction get
      // their completion, as cancelled, before the thread ends.
      if (pending_.empty()) {
        return;
      }
      auto [completion, result] = std::move(pending_.front());
      pending_.pop_front();
      if (stopping_) {
        result = http::TransportError{http::TransportError::Kind::cancelled, "cancelled"};
      }
      // Released so that a completion may call send(), push() or requests() without deadlocking on
      // this non-recursive mutex.
      lock.unlock();
      completion(std::move(result));
      lock.lock();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<http::Result> script_;
  std::vector<http::Request> requests_;
  std::deque<std::pair<http::Completion, http::Result>> pending_;
  bool stopping_ = false;
  // Declared last so that the mutex, queues and flag are constructed before the thread starts
  // using them.
  std::thread worker_;
};

}  // namespace veltrune::api::testing
