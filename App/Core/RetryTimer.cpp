#include "App/Core/RetryTimer.h"

#include <utility>

namespace veltrune::api {

RetryTimer::RetryTimer() : thread_([this] { loop(); }) {}

RetryTimer::~RetryTimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void RetryTimer::runAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  wake_.notify_all();
}

void RetryTimer::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      wake_.wait_until(lock, first->first);
      continue;
    }
    auto task = std::move(first->second);
    tasks_.erase(first);
    // The task may queue another one; run it without the lock.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace veltrune::api
