#pragma once
// Hands work from any thread (the API client's worker, the prober) to one QObject's thread,
// and drops it once that object is gone. QMetaObject::invokeMethod on a deleted context is
// undefined; this keeps a pointer that the owner clears, under a lock, before it dies.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace veltrune::network {

class MainThreadHandoff {
 public:
  explicit MainThreadHandoff(QObject* target) : state_(std::make_shared<State>()) { state_->target = target; }
  ~MainThreadHandoff() { detach(); }
  MainThreadHandoff(const MainThreadHandoff&) = delete;
  MainThreadHandoff& operator=(const MainThreadHandoff&) = delete;

  // Stops every later post; call first in the owner's destructor.
  void detach() {
    std::lock_guard lock(state_->mutex);
    state_->target = nullptr;
  }

  template <class F>
  void post(F fn) const {
    std::lock_guard lock(state_->mutex);
    if (state_->target) QMetaObject::invokeMethod(state_->target, std::move(fn), Qt::QueuedConnection);
  }

  // A copyable handle for callbacks that may outlive this object.
  std::function<void(std::function<void()>)> poster() const {
    auto state = state_;
    return [state](std::function<void()> fn) {
      std::lock_guard lock(state->mutex);
      if (state->target) QMetaObject::invokeMethod(state->target, std::move(fn), Qt::QueuedConnection);
    };
  }

 private:
  struct State {
    std::mutex mutex;
    QObject* target = nullptr;
  };
  std::shared_ptr<State> state_;
};

}  // namespace veltrune::network
