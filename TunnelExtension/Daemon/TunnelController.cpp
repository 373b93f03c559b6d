#include "TunnelExtension/Daemon/TunnelController.h"

#include <chrono>
#include <future>

#include "Platform/Tunnel/SerialWorker.h"
#include "Shared/TunnelLog.h"

namespace veltrune::daemon {

namespace control = platform::control;

namespace {
// How long a stop waits for the provider before tearing the device down anyway.
constexpr auto kProviderStopTimeout = std::chrono::seconds(10);
}  // namespace

TunnelController::TunnelController(TunnelProviderPort& provider, TunnelDevicePort& device, ProfileSource profiles)
    : provider_(provider), device_(device), profiles_(std::move(profiles)),
      worker_(std::make_unique<platform::SerialWorker>()) {
  if (profiles_ && profiles_()) status_ = TunnelStatus::disconnected;
}

TunnelController::~TunnelController() {
  shutdown();
  worker_.reset();
}

void TunnelController::setStatusListener(StatusListener listener) { listener_ = std::move(listener); }

StatusEvent TunnelController::current() const {
  std::lock_guard lock(mutex_);
  return {status_, lastError_};
}

void TunnelController::setStatus(TunnelStatus status, std::optional<ProviderFailure> error) {
  {
    std::lock_guard lock(mutex_);
    if (status_ == status && !error) return;
    status_ = status;
    // The error explains the latest fall to disconnected; any other change clears it.
    lastError_ = error;
  }
  TunnelLog::info(TunnelLog::Category::daemon,
                  [&] { return "tunnel status " + std::to_string(static_cast<int>(status)); });
  if (listener_) listener_({status, error});
}

bool TunnelController::running() const {
  const auto status = current().status;
  return status == TunnelStatus::connecting || status == TunnelStatus::connected ||
         status == TunnelStatus::reasserting || status == TunnelStatus::disconnecting;
}

void TunnelController::profileSaved(std::function<void()> done) {
  worker_->post([this, done = std::move(done)] {
    if (current().status == TunnelStatus::invalid) setStatus(TunnelStatus::disconnected);
    if (done) done();
  });
}

void TunnelController::start(std::function<void(Outcome)> done) {
  worker_->post([this, done = std::move(done)]() mutable { doStart(std::move(done)); });
}

void TunnelController::doStart(std::function<void(Outcome)> done) {
  auto refuse = [&](const char* code, std::string message) {
    if (done) done({current().status, code, std::move(message)});
  };
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return refuse(control::kErrorUnavailable, "the daemon is shutting down");
  }
  const auto profile = profiles_ ? profiles_() : std::nullopt;
  if (!profile) return refuse(control::kErrorNoProfile, "no tunnel profile saved");
  if (!profile->enabled) return refuse(control::kErrorFailed, "the tunnel profile is disabled");

  // One tunnel at a time: the earlier run (its relay session, its renewals) ends before the
  // new one begins, so two clients never write into one device.
  if (running()) doStop(0, std::nullopt);

  setStatus(TunnelStatus::connecting);
  if (auto error = device_.open()) {
    TunnelLog::error(TunnelLog::Category::daemon, "cannot open the tunnel interface: " + *error);
    device_.close();
    setStatus(TunnelStatus::disconnected, ProviderFailure{"PacketTunnelProvider", -1, *error});
    return refuse(control::kErrorFailed, *error);
  }
  const auto generation = ++generation_;
  provider_.startTunnel(generation, profile->providerConfiguration, [this, generation](std::optional<ProviderFailure> failure) {
    worker_->post([this, generation, failure = std::move(failure)] { onStarted(generation, failure); });
  });
  if (done) done({TunnelStatus::connecting, std::nullopt, {}});
}

void TunnelController::onStarted(std::uint64_t generation, std::optional<ProviderFailure> failure) {
  const auto status = current().status;
  if (generation != generation_ || (status != TunnelStatus::connecting && status != TunnelStatus::reasserting)) return;
  if (!failure) return setStatus(TunnelStatus::connected);
  TunnelLog::error(TunnelLog::Category::daemon, "the tunnel did not start: " + failure->message);
  doStop(0, failure);
}

void TunnelController::stop(int reason, std::function<void(Outcome)> done) {
  worker_->post([this, reason, done = std::move(done)] {
    if (running()) doStop(reason, std::nullopt);
    if (done) done({current().status, std::nullopt, {}});
  });
}

void TunnelController::doStop(int reason, std::optional<ProviderFailure> error) {
  ++generation_;
  setStatus(TunnelStatus::disconnecting);
  auto stopped = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::once_flag>();
  provider_.stopTunnel(reason, [stopped, once] { std::call_once(*once, [&] { stopped->set_value(); }); });
  if (stopped->get_future().wait_for(kProviderStopTimeout) != std::future_status::ready)
    TunnelLog::error(TunnelLog::Category::daemon,
                     "the provider did not finish stopping in time; tearing the interface down");
  device_.close();
  setStatus(TunnelStatus::disconnected, std::move(error));
}

void TunnelController::providerCancelled(std::uint64_t run, std::optional<platform::TunnelCancelError> error) {
  worker_->post([this, run, error = std::move(error)] {
    // Every stop and start moves generation_ on, so only the run now going matches.
    if (run != generation_ || !running()) return;
    std::optional<ProviderFailure> failure;
    if (error) failure = ProviderFailure{error->domain, error->code, error->description};
    doStop(0, failure);
  });
}

void TunnelController::providerReasserting(std::uint64_t run, bool reasserting) {
  worker_->post([this, run, reasserting] {
    if (run != generation_) return;
    const auto status = current().status;
    if (reasserting && status == TunnelStatus::connected) setStatus(TunnelStatus::reasserting);
    if (!reasserting && status == TunnelStatus::reasserting) setStatus(TunnelStatus::connected);
  });
}

void TunnelController::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return;
    shuttingDown_ = true;
  }
  std::promise<void> done;
  worker_->post([&] {
    if (running()) doStop(0, std::nullopt);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace veltrune::daemon
