#pragma once
// One background thread that runs posted jobs in order. The tunnel hosts use it so that a
// completion never runs inside the caller's own call (the caller may hold a lock) and so that
// blocking netlink and D-Bus work stays off the caller's thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace veltrune::platform {

class SerialWorker {
 public:
  SerialWorker();
  // Runs the jobs already posted, then joins the thread. Must not be called from a job.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Queues `job`; any thread. Jobs run one at a time, in posting order, on the worker thread.
  void post(std::function<void()> job);

  // True when called from a job of this worker.
  bool onWorkerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrune::platform
