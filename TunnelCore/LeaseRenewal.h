#pragma once
// Lease renewal: while a tunnel runs, the daemon renews this device's network lease with the
// management service at start and then every two minutes. A reply may add or withdraw site
// routes, change the internal DNS takeover and set the device's rate limits; a 401 means the
// login has expired and the tunnel is given up.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Http/HttpClient.h"
#include "Records/Network.h"
#include "TunnelCore/TunnelClient.h"

namespace veltrune {

class RateLimiter;

inline constexpr std::string_view kRenewPath = "/api/v1/tunnel/fernlace/network/renew";

struct LeaseOptions {
  std::string baseURL;     // the service's fallback base address, "https://host[:port]", no path
  std::string deviceName;  // X-NAME
  std::string platform = "linux";  // X-PLATFORM
  std::chrono::milliseconds interval{120'000};
  std::chrono::milliseconds timeout{60'000};
};

// What a reply says of the DNS takeover: nullopt = leave it as it is; an empty inner optional =
// no takeover; a value = that takeover.
using TeamDNSUpdate = std::optional<std::optional<TeamDNS>>;

// Reads "team_dns" of the reply's "data" object. A malformed member logs one line and counts as
// no takeover.
TeamDNSUpdate parseTeamDNS(const nlohmann::json& data);

// "routes" of the reply's "data" object when it is a list of texts; nullopt otherwise.
std::optional<std::vector<std::string>> parseSiteRoutes(const nlohmann::json& data);

// The tunnel's site settings as the renewal sees them.
struct SiteState {
  std::vector<std::string> routes;                     // the tunnel's routes, in order
  std::optional<std::set<std::string>> lastSiteRoutes; // the last reply's site routes
  std::optional<TeamDNS> teamDNS;
};

// The settings to apply after a reply, with the change texts for the log.
struct RenewChange {
  std::vector<std::string> routes;
  std::optional<TeamDNS> teamDNS;
  bool clearFirst = false;  // the takeover was withdrawn: clear the settings before re-applying
  std::vector<std::string> changes;
};

// Folds one reply into `state` (which always takes the new values) and returns what to apply,
// or nothing when nothing changed. Only routes that an earlier reply listed can be withdrawn;
// routes from the configuration stay.
std::optional<RenewChange> computeRenew(SiteState& state, const std::optional<std::vector<std::string>>& siteRoutes,
                                        const TeamDNSUpdate& teamDNS);

// Reads "rate_limit" of the reply's "data" object into `limiter`; logs when the limits changed.
// A number with an integral value (10, 10.0) is that integer; anything else is 0 (no limit).
void applyRateLimit(const nlohmann::json& data, RateLimiter& limiter);

// The renew loop of one running tunnel client. start() launches a thread that renews at once and
// then every `interval` (or sooner when woken); stop() ends it at once. Replies are handled on
// the HTTP client's worker thread, serialized by the renewer; a reply that arrives after stop
// still updates the client's fields but changes nothing on the interface and leaves the rate
// limits as the stop left them (also when the client is gone).
class LeaseRenewer final : public RenewLoop {
 public:
  // The renewer does not keep `http` alive: its owner does (the daemon, for its whole life), and
  // dropping it cancels the replies still in flight. `limiter` outlives every reply. The client's
  // identity, lease and address are read once, here.
  LeaseRenewer(std::weak_ptr<TunnelClient> client, std::weak_ptr<http::HttpClient> http, LeaseOptions options,
               RateLimiter& limiter);
  ~LeaseRenewer() override;  // stops and joins the loop thread

  void start() override;
  void stop() override;

  // Sends one renewal; returns at once.
  void renew(const std::string& authToken, const std::string& uniqID, const std::string& ip);

  // Factory for TunnelClient.
  static RenewLoopFactory factory(std::weak_ptr<http::HttpClient> http, LeaseOptions options, RateLimiter& limiter);

 private:
  struct Shared;  // what in-flight replies hold on to
  static void handleReply(const std::shared_ptr<Shared>& shared, const std::string& uniqID,
                          std::chrono::steady_clock::time_point sentAt, http::Result result);
  void run();

  std::shared_ptr<Shared> shared_;
  std::mutex lock_;  // guards stop_, wakes the loop
  std::condition_variable wakeup_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace veltrune
