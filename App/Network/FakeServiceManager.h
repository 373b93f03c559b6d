#pragma once
// ServiceManager in memory, for tests: a scripted unit state and outcomes per call, answered from
// the event loop; counts the calls, and among them those that would make polkit ask the user.

#include <QTimer>

#include <deque>

#include "App/Network/ServiceManager.h"

namespace veltrune::network {

class FakeServiceManager : public ServiceManager {
  Q_OBJECT
 public:
  using ServiceManager::ServiceManager;

  void queryUnit(std::function<void(std::optional<UnitState>, std::optional<ServiceFailure>)> done) override {
    ++queries;
    auto unit = this->unit;
    auto failure = queryFailure;
    QTimer::singleShot(0, this, [done, unit, failure] { done(failure ? std::nullopt : unit, failure); });
  }
  void enableUnit(Done done) override {
    ++enables;
    answer(std::move(done), [this] {
      if (unit) unit->unitFileState = "enabled";
    });
  }
  void startUnit(Done done) override {
    ++starts;
    answer(std::move(done), [this] {
      if (unit) unit->activeState = "active";
    });
  }
  void tryRestartUnit(Done done) override {
    ++restarts;
    answer(std::move(done), [] {});
  }

  // Calls that need authorization.
  int authorizingCalls() const { return enables + starts + restarts; }

  std::optional<UnitState> unit;  // none: unknown to systemd
  std::optional<ServiceFailure> queryFailure;
  // The outcome of each authorizing call in turn; none left: it succeeds.
  std::deque<std::optional<ServiceFailure>> outcomes;
  int queries = 0;
  int enables = 0;
  int starts = 0;
  int restarts = 0;

 private:
  template <class Effect>
  void answer(Done done, Effect effect) {
    std::optional<ServiceFailure> failure;
    if (!outcomes.empty()) {
      failure = outcomes.front();
      outcomes.pop_front();
    }
    if (!failure) effect();
    QTimer::singleShot(0, this, [done, failure] { done(failure); });
  }
};

}  // namespace veltrune::network
