#pragma once
// The remote desktop's log lines, from whichever thread writes them, for as long as the object
// lives; the sink that was set before is put back when it goes.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd::test {

class LogLines {
 public:
  LogLines() {
    previous_ = setRemoteLogSink([this](RemoteLogLevel, const std::string& line) {
      std::lock_guard guard(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogLines() { setRemoteLogSink(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  bool has(const std::string& line) {
    std::lock_guard guard(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  bool hasPrefix(const std::string& prefix) { return countPrefix(prefix) > 0; }
  int countPrefix(const std::string& prefix) {
    std::lock_guard guard(mutex_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  // Every line, each ending in a line feed (for a failed check's message).
  std::string all() {
    std::lock_guard guard(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  RemoteLogSink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace veltrune::rd::test
