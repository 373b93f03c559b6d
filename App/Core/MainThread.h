#pragma once
// Hands work from any thread (the API client's HTTP worker, the platform's threads) to the
// program's main thread.
//
// The work runs from the application object's event queue and checks its context there, on the
// main thread: a context destroyed in between (a model that went away) is simply skipped, so no
// completion ever touches a dead object.

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <utility>

namespace veltrune {

// Runs `work` on the main thread, later, even when called there. Dropped when no application
// object exists.
template <class F>
void runOnMainThread(F&& work) {
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;
  QMetaObject::invokeMethod(app, std::forward<F>(work), Qt::QueuedConnection);
}

// A callable for any thread that runs `work(args...)` on the main thread while `context` is
// alive. Make it on the main thread (where `context` lives).
template <class T, class F>
auto onMainThread(T* context, F work) {
  QPointer<T> guard(context);
  return [guard, work = std::move(work)](auto&&... args) mutable {
    runOnMainThread([guard, work, ... captured = std::forward<decltype(args)>(args)]() mutable {
      if (T* alive = guard.data()) work(alive, std::move(captured)...);
    });
  };
}

}  // namespace veltrune
