#pragma once
// ServiceManager in memory, for tests: scripted unit states and start outcomes, answered from
// the event loop; counts the calls.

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
  void enableAndStart(std::function<void(std::optional<ServiceFailure>)> done) override {
    ++starts;
    std::optional<ServiceFailure> failure;
    if (!startOutcomes.empty()) {
      failure = startOutcomes.front();
      startOutcomes.pop_front();
    }
    if (!failure && startMakesActive) unit = UnitState{"loaded", "active", "enabled"};
    QTimer::singleShot(0, this, [done, failure] { done(failure); });
  }

  std::optional<UnitState> unit;  // none: unknown to systemd
  std::optional<ServiceFailure> queryFailure;
  std::deque<std::optional<ServiceFailure>> startOutcomes;
  bool startMakesActive = true;
  int queries = 0;
  int starts = 0;
};

}  // namespace veltrune::network
