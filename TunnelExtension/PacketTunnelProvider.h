#pragma once
// The packet tunnel provider that packetmoor hosts: it checks the configuration that the program
// wrote, runs one TunnelClient per start and answers the program's provider messages.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune {

namespace http {
class HttpClient;
}
class ProviderHost;
class RateLimiter;
class RenewLoop;
class RunHost;
class SessionFactory;
class TrafficCounter;
class TunnelClient;

struct ProviderError {
  std::string domain;
  int code = 0;
  std::string localizedDescription;
  bool operator==(const ProviderError&) const = default;
};

// What the daemon configures. Defaults are the production values.
struct ProviderOptions {
  int socketMark = 0;                            // SO_MARK on the daemon's own sockets; 0: none
  std::shared_ptr<http::HttpClient> httpClient;  // lease renewal; none: no renewal requests
  std::string renewBaseURL;                      // the service's fallback base address; "": no renewal
  std::chrono::milliseconds renewInterval{120'000};
  double sessionTimeScale = 1.0;                 // scales session back-off and heartbeat timers
  std::shared_ptr<SessionFactory> sessionFactory;  // none: real sessions running on `io`
  // Makes each client's lease renewal loop; none: no renewal (the client then never renews).
  std::function<std::unique_ptr<RenewLoop>(std::weak_ptr<TunnelClient>)> renewLoops;
};

class PacketTunnelProvider {
 public:
  // host outlives the provider; io runs the sessions' I/O (the daemon runs it on its threads).
  // Every client counts its bytes in `counter` (restarted at each start, read by "stats") and
  // is metered by `limiter`, which the lease renewal sets; both outlive every client, session
  // and renewal reply (the daemon passes its shared ones).
  PacketTunnelProvider(platform::TunnelHost& host, asio::io_context& io, TrafficCounter& counter,
                       RateLimiter& limiter, ProviderOptions options = {});
  // Stops the running client, if any.
  ~PacketTunnelProvider();
  PacketTunnelProvider(const PacketTunnelProvider&) = delete;
  PacketTunnelProvider& operator=(const PacketTunnelProvider&) = delete;

  // Where a client's cancellation goes, with the run given to its start; any thread. Without a
  // handler cancels go to the host. Set before the first start.
  using CancelHandler = std::function<void(std::uint64_t run, std::optional<platform::TunnelCancelError> error)>;
  void setCancelHandler(CancelHandler handler);
  // Where a client's reasserting (its relay refused it; true) and its recovery (false) go, with
  // the run given to its start; any thread. Without a handler they go to the host. Set before
  // the first start.
  using ReassertHandler = std::function<void(std::uint64_t run, bool reasserting)>;
  void setReassertHandler(ReassertHandler handler);

  // providerConfiguration: the profile's configuration, a JSON object of strings and numbers
  // (none = "Invalid protocol configuration"). completion runs at most once, on any thread:
  // with an error for a bad configuration, a bad address or refused settings, otherwise at the
  // relay's first readiness. A valid start stops the client of an earlier start first. `run`
  // names this start in the client's cancellation.
  void startTunnel(const std::optional<nlohmann::json>& providerConfiguration,
                   std::function<void(std::optional<ProviderError>)> completion, std::uint64_t run = 0);
  // Stops the current client (if any) and lets go of it, so its token and key text do not stay
  // in memory; completion once, before returning.
  void stopTunnel(int reason, std::function<void()> completion);
  // Answers "stats", "logs:<n>", "level:<name>" and echoes anything else; completion once,
  // before returning. An empty completion: nothing is done at all.
  void handleAppMessage(std::vector<std::uint8_t> message,
                        std::function<void(std::optional<std::vector<std::uint8_t>>)> completion);
  void sleep(std::function<void()> completion);  // completes at once
  void wake();

  // The client of the latest valid start, until it is stopped; for tests.
  std::shared_ptr<TunnelClient> tunnelClient() const;

 private:
  asio::io_context& io_;
  TrafficCounter& counter_;
  RateLimiter& limiter_;
  ProviderOptions options_;
  std::shared_ptr<SessionFactory> sessions_;
  std::unique_ptr<ProviderHost> sharedHost_;  // the host as the clients see it
  CancelHandler cancelHandler_;
  ReassertHandler reassertHandler_;
  mutable std::mutex mutex_;  // guards tunnelClient_ and runHosts_; never held while calling into a client
  std::shared_ptr<TunnelClient> tunnelClient_;
  // Each client's view of the host lives as long as the client may call it.
  std::vector<std::pair<std::weak_ptr<TunnelClient>, std::unique_ptr<RunHost>>> runHosts_;
};

// The device name sent with the lease renewal: pretty host name, else host name, else "Linux".
std::string hostDisplayName();

}  // namespace veltrune
