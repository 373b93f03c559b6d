#pragma once
// The host's control thread, "tavrelle.host.control": one Qt event loop that runs the listener,
// every viewer connection, the authentication time-outs, the closes and the stream's timers. The
// capture and pool threads hand their results back through post(). Once the shutdown has begun,
// posts are refused, so a capture callback or a finished capture start that comes late runs
// nothing: the last job is the last posted work that runs.
//
// Threads: constructed and shut down on the owner's thread; post() from any thread. Its one lock
// (postMutex_) is taken alone.

#include <QObject>
#include <QThread>

#include <functional>
#include <mutex>

namespace veltrune::rd {

class HostControl {
 public:
  HostControl();
  ~HostControl();  // shuts down if that has not happened yet
  HostControl(const HostControl&) = delete;
  HostControl& operator=(const HostControl&) = delete;

  // Lives on the control thread: the parent of the listener and the timers, the context of
  // posted work. Deleted by the shutdown, with its children.
  QObject* context() const { return context_; }

  // Runs `job` on the control thread, queued; false (and nothing runs) once the shutdown has
  // begun. A job accepted before that runs before the last job.
  bool post(std::function<void()> job);

  // Refuses every later post, runs `lastJob` on the control thread after the jobs already
  // accepted and waits for it, then ends the thread after the objects deleted on it
  // (deleteLater) are gone. Owner's thread; once.
  void shutDown(const std::function<void()>& lastJob);

 private:
  QThread thread_;
  QObject* context_;
  std::mutex postMutex_;  // guards shut_ against posts racing the shutdown
  bool shut_ = false;
};

}  // namespace veltrune::rd
