#include "App/RemoteDesktop/HostControl.h"

#include <QMetaObject>

namespace veltrune::rd {

HostControl::HostControl() : context_(new QObject) {
  thread_.setObjectName(QStringLiteral("tavrelle.host.control"));
  context_->moveToThread(&thread_);
  thread_.start();
}

HostControl::~HostControl() {
  shutDown([] {});
}

bool HostControl::post(std::function<void()> job) {
  std::lock_guard guard(postMutex_);
  if (shut_) return false;
  QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
  return true;
}

void HostControl::shutDown(const std::function<void()>& lastJob) {
  {
    // Posts are queued under this lock, so every job accepted before it is ahead of the last job
    // in the thread's queue, and none can be queued behind it.
    std::lock_guard guard(postMutex_);
    if (shut_) return;
    shut_ = true;
  }
  QMetaObject::invokeMethod(
      context_,
      [&] {
        lastJob();
        // Deleted with its children (listener, timers) when the thread finishes, like every
        // object handed to deleteLater on it.
        context_->deleteLater();
      },
      Qt::BlockingQueuedConnection);
  thread_.quit();
  thread_.wait();
}

}  // namespace veltrune::rd
