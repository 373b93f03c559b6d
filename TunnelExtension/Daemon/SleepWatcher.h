#pragma once
// Follows logind's PrepareForSleep signal on the system bus and reports going to sleep (true) and
// waking (false). Where there is no system bus or no logind, it does nothing, silently.

#include <atomic>
#include <functional>
#include <thread>

struct sd_bus;

namespace veltrune::daemon {

class SleepWatcher {
 public:
  // `onSleep` runs on the watcher's own thread.
  explicit SleepWatcher(std::function<void(bool sleeping)> onSleep);
  ~SleepWatcher();  // wakes the thread and waits for it to end
  SleepWatcher(const SleepWatcher&) = delete;
  SleepWatcher& operator=(const SleepWatcher&) = delete;

  bool active() const { return bus_ != nullptr; }
  void notify(bool sleeping) {
    if (onSleep_) onSleep_(sleeping);
  }

 private:

  std::function<void(bool)> onSleep_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stopping_{false};
  int stop_ = -1;  // eventfd: the destructor's wake-up for the thread's poll()
  std::thread thread_;
};

}  // namespace veltrune::daemon
