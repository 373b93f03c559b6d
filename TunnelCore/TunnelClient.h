#pragma once
// One running tunnel: applies the interface settings, runs the relay session and one session per
// direct site, routes the packets read from the interface, and reports the start once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Tunnel/TunnelHost.h"
#include "Records/Network.h"
#include "TunnelCore/PeerSession.h"
#include "TunnelCore/NetworkSettings.h"

namespace veltrune {

// Why a start failed, or why the tunnel was given up. domain/code identify the case for the
// system; description is shown to the user and never holds a secret.
struct TunnelError {
  std::string domain;
  int code = 0;
  std::string description;

  // The client's own cases, codes in this order. invalidClusterID comes after the four that the
  // program has always known, so their codes stay as they were.
  enum Code {
    invalidAddressFormat = 0,
    invalidRouteFormat = 1,
    applySettingsFailed = 2,
    emptyRoutes = 3,
    invalidClusterID = 4,  // the cluster id does not fit the handshake's 32 bits
  };
  static TunnelError make(Code code, const std::string& text);
  static TunnelError connection(const std::string& text);  // the relay can never connect
  static TunnelError loginExpired();                        // "TunnelProvider", 401
  bool operator==(const TunnelError&) const = default;
};

// The checked provider configuration a client is built from.
struct TunnelClientConfiguration {
  std::string uniqId;
  std::string identity;  // login token: never logged
  std::int64_t clusterID = 0;
  std::string gw;
  std::string internalIP;
  std::int64_t internalMask = 0;
  std::string serverIP;
  std::int64_t serverPort = 0;
  std::vector<std::string> routes;
  std::optional<TeamDNS> teamDNS;
  std::string cipher;  // relay key text: never logged
  std::string direct;  // JSON object: site CIDR -> Node
  std::string did;
  std::string nodeName;  // access node's name, "" when none
};

class RateLimiter;
class TrafficCounter;
class TunnelClient;

// The lease renewal loop a running client owns: started by start(), stopped by stop(). It talks
// back through TunnelClient::applySiteSettings() and TunnelClient::loginExpired().
class RenewLoop {
 public:
  virtual ~RenewLoop() = default;
  virtual void start() = 0;  // returns at once; the first renewal runs at once
  virtual void stop() = 0;   // returns at once; no renewal is applied afterwards
};
using RenewLoopFactory = std::function<std::unique_ptr<RenewLoop>(std::weak_ptr<TunnelClient> client)>;

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
 public:
  using StartCompletion = std::function<void(std::optional<TunnelError>)>;

  struct DirectRoute {
    std::uint32_t network = 0;  // host order, masked
    std::uint32_t mask = 0;
    std::shared_ptr<PeerSession> session;
  };

  // Decodes the direct sites (a bad text logs one line and leaves the relay for everything).
  // Uploads are counted in `counter` and metered by `limiter`, the ones the sessions and the
  // renew loop use too; both outlive the client and its uplink.
  TunnelClient(TunnelClientConfiguration configuration, std::shared_ptr<SessionFactory> sessions,
               TrafficCounter& counter, RateLimiter& limiter, RenewLoopFactory renewLoops = {});
  virtual ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Once per client, on the caller's thread; returns without waiting. `completion` runs at most
  // once: in start itself for an invalid address, later on a host or session thread for refused
  // settings, the relay's first readiness or its unusable port; never after stop(). A failed
  // start has already stopped the client when the completion runs. `host` outlives the client.
  void start(platform::TunnelHost& host, StartCompletion completion);

  // Closes every session, ends the renew loop, lifts the rate limits; returns at once. Any thread,
  // any number of times. Settings applied later make no sessions.
  void stop();

  // A 401 on renewal: stop, then cancel the tunnel with the expired-login error. Nothing after stop.
  void loginExpired();

  // What became of a renewal's settings. attempted is false when nothing was asked of the host
  // (the client is stopped or was never started, or the settings cannot be built).
  struct SiteSettingsOutcome {
    bool attempted = false;
    std::optional<std::string> clearError;  // clearing first failed (the new settings went on anyway)
    std::optional<std::string> error;       // the host refused the new settings
  };

  // Replaces the site routes and team DNS (kept even when nothing can be applied, so the next
  // renewal is compared against them) and re-applies the settings while the client runs; with
  // clearFirst the DNS takeover is reverted first (routes and address stay), so that a withdrawn
  // takeover does not linger. Whatever the order of this, start() and other renewals, the last
  // settings the host gets carry the newest routes and DNS, and none reach it once stop() began.
  // The host must apply settings in call order (both hosts do). completion runs once: on the
  // host's thread, or at once when nothing is attempted.
  void applySiteSettings(std::vector<std::string> routes, std::optional<TeamDNS> teamDNS, bool clearFirst,
                         std::function<void(const SiteSettingsOutcome&)> completion);

  // The first direct route whose network holds `destination` (host order), and the relay.
  std::pair<std::shared_ptr<PeerSession>, std::shared_ptr<PeerSession>> directSession(std::uint32_t destination) const;

  bool isStopped() const { return isStop_.load(); }
  const TunnelClientConfiguration& configuration() const { return configuration_; }
  const std::string& nodeLabel() const { return nodeName_; }
  const std::map<std::string, Node>& directSites() const { return direct_; }
  std::size_t directRouteCount() const;
  std::pair<std::vector<std::string>, std::optional<TeamDNS>> siteSettings() const;

 protected:
  // The interface settings for these site routes and team DNS with the client's own address;
  // none for an address that does not split. Called by start() and for every re-application,
  // on the caller's thread; tests override it to act at that moment.
  virtual std::optional<platform::TunnelNetworkSettings> makeNetworkSettings(
      const std::vector<std::string>& routes, const std::optional<TeamDNS>& teamDNS) const;

 private:
  void onSettingsApplied(std::optional<std::string> error);
  StartCompletion takeStartCompletion();  // the completion, for the one caller that wins it
  void failStart(TunnelError error);

  const TunnelClientConfiguration configuration_;
  const std::shared_ptr<SessionFactory> sessions_;
  TrafficCounter& counter_;
  RateLimiter& limiter_;
  const RenewLoopFactory renewLoops_;
  std::string nodeName_;
  std::map<std::string, Node> direct_;  // set at construction, read-only afterwards

  struct SiteSnapshot {
    std::vector<std::string> routes;
    std::optional<TeamDNS> teamDNS;
    std::uint64_t generation = 0;
  };
  SiteSnapshot siteSnapshot() const;

  mutable std::mutex siteRouteLock_;  // guards routes_, teamDNS_, siteGeneration_
  std::vector<std::string> routes_;
  std::optional<TeamDNS> teamDNS_;
  std::uint64_t siteGeneration_ = 0;  // counts the changes of routes_ and teamDNS_

  // Held while settings are built from the newest site settings and handed to the host, so that
  // the host gets them in the order of the changes they carry: its last call always holds the
  // newest routes and DNS, and an older copy never follows a newer one. A hand-over checks isStop_
  // under it and stop() passes through it once isStop_ is set, so nothing reaches the host after
  // stop() returns. start() sets host_ under it, since a renewal reads host_ under it. The host's
  // calls return at once (their completions run later on a host thread), so it is held only
  // briefly. Taken before siteRouteLock_; never together with routeLock_.
  std::mutex settingsLock_;

  // Guards relaySession_, directRoutes_, renewLoop_; stop() sets isStop_ under it too, so that
  // sessions made after a stop are never installed. Never held while calling into a session.
  mutable std::mutex routeLock_;
  std::shared_ptr<PeerSession> relaySession_;
  std::vector<DirectRoute> directRoutes_;
  std::unique_ptr<RenewLoop> renewLoop_;

  std::atomic<bool> isStop_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> onReadyCall_{false};  // the start completion has been taken
  platform::TunnelHost* host_ = nullptr;  // set once by start(), before its renew loop runs
  StartCompletion startCompletion_;       // taken once through onReadyCall_
};

}  // namespace veltrune
