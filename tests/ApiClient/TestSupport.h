#pragma once
// Shared pieces of the API client tests: a retry timer that records the pauses it was asked for
// but does not wait them out, a collector of diagnostic lines, and a waiter for completions.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "App/Core/ApiClient.h"
#include "App/Core/RetryTimer.h"
#include "tests/Support/Wait.h"

namespace veltrune::api::testing {

class RecordingTimer : public RetryTimer {
 public:
  explicit RecordingTimer(std::vector<std::chrono::milliseconds>& delays) : delays_(delays) {}
  void runAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
    }
    RetryTimer::runAfter(std::chrono::milliseconds(0), std::move(task));
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds>& delays_;
};

class Lines {
 public:
  DiagnosticSink sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Collects the one value a completion is called with, and on which thread.
template <class T>
class Await {
 public:
  std::function<void(T)> callback() {
    return [this](T value) {
      std::lock_guard lock(mutex_);
      ++calls_;
      thread_ = std::this_thread::get_id();
      value_.emplace(std::move(value));
      done_.notify_all();
    };
  }
  // Throws when nothing arrives within the time-out.
  T get(std::chrono::milliseconds timeout = veltrune::testing::mustHappenWithin()) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_for(lock, timeout, [this] { return value_.has_value(); })) {
      throw std::runtime_error("completion was not called");
    }
    return *value_;
  }
  bool called() {
    std::lock_guard lock(mutex_);
    return calls_ > 0;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<T> value_;
  int calls_ = 0;
  std::thread::id thread_;
};

inline Token testToken(std::string text = "tok-7f3a9") {
  return Token{.appId = 1, .userId = 42, .token = std::move(text), .expiredIn = 4102444800.0};
}

}  // namespace veltrune::api::testing
