#include "TunnelExtension/PacketTunnelProvider.h"
#include "TunnelExtension/HostDisplayName.h"

#include <atomic>

#include "Shared/TunnelLog.h"
#include "TunnelCore/LeaseRenewal.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelClient.h"
#include "TunnelCore/TunnelSession.h"
#include "TunnelExtension/ProviderConfiguration.h"
#include "TunnelExtension/ProviderHost.h"
#include "TunnelExtension/ProviderMessages.h"

namespace veltrune {
namespace {

constexpr const char* kErrorDomain = "PacketTunnelProvider";

ProviderError providerError(std::string description) { return ProviderError{kErrorDomain, -1, std::move(description)}; }

}  // namespace

PacketTunnelProvider::PacketTunnelProvider(platform::TunnelHost& host, asio::io_context& io, TrafficCounter& counter,
                                           RateLimiter& limiter, ProviderOptions options)
    : io_(io),
      counter_(counter),
      limiter_(limiter),
      options_(std::move(options)),
      sharedHost_(std::make_unique<ProviderHost>(host)) {
  sessions_ = options_.sessionFactory;
  if (!sessions_) {
    sessions_ = std::make_shared<TunnelSessionFactory>(
        io_, counter_, limiter_,
        TunnelSessionOptions::scaled(options_.sessionTimeScale, options_.socketMark));
  }
  if (!options_.renewLoops && options_.httpClient && !options_.renewBaseURL.empty()) {
    LeaseOptions lease;
    lease.baseURL = options_.renewBaseURL;
    lease.deviceName = hostDisplayName();
    lease.interval = options_.renewInterval;
    options_.renewLoops = LeaseRenewer::factory(options_.httpClient, std::move(lease), limiter_);
  }
  TunnelLog::info(TunnelLog::Category::provider, "扩展进程启动");
}

PacketTunnelProvider::~PacketTunnelProvider() {
  std::shared_ptr<TunnelClient> client;
  {
    std::lock_guard lock(mutex_);
    client = std::move(tunnelClient_);
  }
  if (client) client->stop();
}

void PacketTunnelProvider::setCancelHandler(CancelHandler handler) { cancelHandler_ = std::move(handler); }

void PacketTunnelProvider::setReassertHandler(ReassertHandler handler) { reassertHandler_ = std::move(handler); }

void PacketTunnelProvider::startTunnel(const std::optional<nlohmann::json>& providerConfiguration,
                                       std::function<void(std::optional<ProviderError>)> completion, std::uint64_t run) {
  TunnelLog::info(TunnelLog::Category::provider, "startTunnel");
  // The contract promises one call; a shared flag keeps that true whichever thread answers.
  auto once = [completion = std::move(completion), called = std::make_shared<std::atomic<bool>>(false)](
                  std::optional<ProviderError> error) {
    if (!called->exchange(true) && completion) completion(std::move(error));
  };
  if (!providerConfiguration || !providerConfiguration->is_object()) {
    TunnelLog::error(TunnelLog::Category::provider, "Invalid protocol configuration");
    once(providerError("Invalid protocol configuration"));
    return;
  }
  auto read = readProviderConfiguration(*providerConfiguration);
  if (auto* failure = std::get_if<ConfigurationError>(&read)) {
    // A bad start leaves the running tunnel alone.
    once(providerError(failure->localizedDescription));
    return;
  }
  auto& configuration = std::get<TunnelClientConfiguration>(read);
  logConfiguration(configuration);

  auto client =
      std::make_shared<TunnelClient>(std::move(configuration), sessions_, counter_, limiter_, options_.renewLoops);
  auto runHost = std::make_unique<RunHost>(*sharedHost_, run, cancelHandler_, reassertHandler_);
  RunHost& clientHost = *runHost;
  std::shared_ptr<TunnelClient> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(tunnelClient_, client);
    std::erase_if(runHosts_, [](const auto& entry) { return entry.first.expired(); });
    runHosts_.emplace_back(client, std::move(runHost));
  }
  // Two clients must never feed one interface, nor two renew loops run: the old one ends first.
  if (previous) previous->stop();
  previous.reset();
  sharedHost_->releaseReader();
  counter_.reset();
  client->start(clientHost, [once](std::optional<TunnelError> error) {
    if (error) {
      once(ProviderError{error->domain, error->code, error->description});
    } else {
      once(std::nullopt);
    }
  });
}

void PacketTunnelProvider::stopTunnel(int reason, std::function<void()> completion) {
  TunnelLog::info(TunnelLog::Category::provider, "stopTunnel reason=" + std::to_string(reason));
  std::shared_ptr<TunnelClient> client;
  {
    std::lock_guard lock(mutex_);
    client = std::move(tunnelClient_);
    tunnelClient_.reset();
  }
  if (client) client->stop();
  client.reset();
  // Its parked read would keep the stopped client alive until the next packet.
  sharedHost_->releaseReader();
  if (completion) completion();
}

void PacketTunnelProvider::handleAppMessage(std::vector<std::uint8_t> message,
                                            std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) {
  if (!completion) return;
  completion(answerProviderMessage(message, counter_));
}

void PacketTunnelProvider::sleep(std::function<void()> completion) {
  if (completion) completion();
}

void PacketTunnelProvider::wake() {}

std::shared_ptr<TunnelClient> PacketTunnelProvider::tunnelClient() const {
  std::lock_guard lock(mutex_);
  return tunnelClient_;
}

}  // namespace veltrune
