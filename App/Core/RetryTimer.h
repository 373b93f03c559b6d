#pragma once
// Runs a task after a delay on one background thread of its own. The API client sends its
// retries from here, so a retry never blocks the HTTP worker that reported the failure.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace veltrune::api {

class RetryTimer {
 public:
  RetryTimer();
  // Stops the thread; tasks that have not run yet are dropped without being called.
  virtual ~RetryTimer();
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  // Queues `task` to run on the timer thread once `delay` has passed. Any thread.
  virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> task);

 private:
  void loop();

  std::mutex mutex_;  // guards tasks_ and stopping_
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the fields above exist
};

}  // namespace veltrune::api
