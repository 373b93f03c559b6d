#pragma once
// Lines that others can make us write (a stranger's garbage, a member's request that fails),
// held to a plain bound: at most `lines` in a window of `window`, which begins with the first line
// after the last one ended; the others are counted, and their count is handed back once their
// window has ended, for one line. So whatever peers do, such lines cost the log at most `lines`
// + 1 a window.
//
// The time is passed in, so tests choose it. Not thread-safe: its owner keeps it on one thread or
// under a lock of its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace veltrune {

struct LogLineLimits {
  std::chrono::steady_clock::duration window = std::chrono::seconds(10);
  int lines = 10;
};

class LogLineWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Limits = LogLineLimits;

  struct Verdict {
    std::uint64_t leftOut = 0;  // lines counted in a window that had ended by now: log that count first
    bool write = false;         // write this line; otherwise it was counted
  };

  explicit LogLineWindow(Limits limits = {}) : limits_(limits) {}

  const Limits& limits() const { return limits_; }

  // One line at `now`.
  Verdict line(TimePoint now) {
    Verdict verdict;
    verdict.leftOut = ended(now);
    if (!open_) {
      open_ = true;
      since_ = now;
      written_ = 0;
    }
    if (written_ < limits_.lines) {
      written_ += 1;
      verdict.write = true;
    } else {
      counted_ += 1;
    }
    return verdict;
  }

  // The lines counted in the window, once it has ended by `now` (then the window is over); 0 while
  // it lasts or when nothing was counted.
  std::uint64_t ended(TimePoint now) {
    if (!open_ || now - since_ < limits_.window) return 0;
    open_ = false;
    return std::exchange(counted_, 0);
  }

  // The lines counted so far, whether or not the window has ended; the next line begins a new one.
  std::uint64_t takeAll() {
    open_ = false;
    return std::exchange(counted_, 0);
  }

  // When the window ends, while it holds lines counted (nothing else needs its end noticed).
  std::optional<TimePoint> nextEnd() const {
    if (!open_ || counted_ == 0) return std::nullopt;
    return since_ + limits_.window;
  }

 private:
  Limits limits_;
  bool open_ = false;
  TimePoint since_{};
  int written_ = 0;
  std::uint64_t counted_ = 0;
};

}  // namespace veltrune
