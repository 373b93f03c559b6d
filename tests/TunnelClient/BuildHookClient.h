#pragma once
// A tunnel client that runs a test's action the next time it builds its interface settings. At
// start that is the moment between taking its copy of the site routes and team DNS and handing
// the settings to the host; for a renewal it is the moment before the host gets them.

#include <functional>
#include <mutex>
#include <utility>

#include "TunnelCore/TunnelClient.h"

namespace veltrune::testing {

class BuildHookClient final : public TunnelClient {
 public:
  using TunnelClient::TunnelClient;

  // Runs `action` once, on the building thread, before the next build.
  void onNextBuild(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    next_ = std::move(action);
  }

 protected:
  std::optional<platform::TunnelNetworkSettings> makeNetworkSettings(
      const std::vector<std::string>& routes, const std::optional<TeamDNS>& teamDNS) const override {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      action = std::exchange(next_, nullptr);
    }
    if (action) action();
    return TunnelClient::makeNetworkSettings(routes, teamDNS);
  }

 private:
  mutable std::mutex mutex_;  // guards next_
  mutable std::function<void()> next_;
};

}  // namespace veltrune::testing
