#pragma once
// The daemon's tunnel state machine: status 0 to 5, start and stop serialized on one worker
// thread (a start during a stop waits for it; a start while running stops the old tunnel first),
// and the device opened before and closed after each provider run.
//
// Threads: every public function may be called from any thread and returns without waiting for
// the tunnel; `done` callbacks and the status listener run on the controller's worker thread,
// never with the controller's lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Tunnel/ControlProtocol.h"
#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::platform {
class SerialWorker;
}

namespace veltrune::daemon {

using platform::control::ProviderFailure;
using platform::control::StatusEvent;
using platform::control::TunnelProfile;
using platform::control::TunnelStatus;

// What the controller asks of the packet tunnel provider (PacketTunnelProvider in the daemon).
class TunnelProviderPort {
 public:
  virtual ~TunnelProviderPort() = default;
  // completion at most once, on any thread; never when the tunnel never comes up. `run` comes
  // back with the run's cancellation (providerCancelled).
  virtual void startTunnel(std::uint64_t run, const nlohmann::json& configuration,
                           std::function<void(std::optional<ProviderFailure>)> completion) = 0;
  // completion once.
  virtual void stopTunnel(int reason, std::function<void()> completion) = 0;
};

// The tunnel interface's lifetime (LinuxTunnelHost in the daemon).
class TunnelDevicePort {
 public:
  virtual ~TunnelDevicePort() = default;
  virtual std::optional<std::string> open() = 0;  // blocking
  virtual void close() = 0;                       // blocking, idempotent
};

class TunnelController {
 public:
  using StatusListener = std::function<void(const StatusEvent&)>;
  using ProfileSource = std::function<std::optional<TunnelProfile>()>;
  struct Outcome {
    TunnelStatus status = TunnelStatus::invalid;
    std::optional<std::string> errorCode;  // a kError* code when refused
    std::string errorMessage;
  };

  TunnelController(TunnelProviderPort& provider, TunnelDevicePort& device, ProfileSource profiles);
  ~TunnelController();  // shutdown()

  void setStatusListener(StatusListener listener);  // before the first call

  StatusEvent current() const;

  // A profile now exists: invalid (0) becomes disconnected (1); then `done`.
  void profileSaved(std::function<void()> done);
  // Starts the saved profile; `done` once the start is under way or refused.
  void start(std::function<void(Outcome)> done);
  // Stops the tunnel; `done` once it is down and the device is gone.
  void stop(int reason, std::function<void(Outcome)> done);
  // The provider gave up the tunnel of `run`: it goes down, with the error. A cancel of an
  // earlier run (one that came late) changes nothing.
  void providerCancelled(std::uint64_t run, std::optional<platform::TunnelCancelError> error);
  // The provider's tunnel of `run` is getting back (true: connected becomes reasserting) or is
  // back (false: reasserting becomes connected). One of an earlier run changes nothing.
  void providerReasserting(std::uint64_t run, bool reasserting);
  // Stops the tunnel and waits for it; later calls are refused. For the daemon's exit.
  void shutdown();

 private:
  void doStart(std::function<void(Outcome)> done);
  void doStop(int reason, std::optional<ProviderFailure> error);
  void onStarted(std::uint64_t generation, std::optional<ProviderFailure> failure);
  void setStatus(TunnelStatus status, std::optional<ProviderFailure> error = std::nullopt);
  bool running() const;  // worker thread only

  TunnelProviderPort& provider_;
  TunnelDevicePort& device_;
  ProfileSource profiles_;
  StatusListener listener_;

  mutable std::mutex mutex_;  // guards status_, lastError_ and shuttingDown_
  TunnelStatus status_ = TunnelStatus::invalid;
  std::optional<ProviderFailure> lastError_;
  bool shuttingDown_ = false;

  // Worker thread only: counts provider runs, so a late start completion of an earlier run
  // cannot mark a newer one connected.
  std::uint64_t generation_ = 0;
  std::unique_ptr<platform::SerialWorker> worker_;  // last: joined first
};

}  // namespace veltrune::daemon
