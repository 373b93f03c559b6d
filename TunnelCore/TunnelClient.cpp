#include "TunnelCore/TunnelClient.h"

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>

#include "Shared/TunnelLog.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/Uplink.h"

namespace veltrune {
namespace {

std::map<std::string, Node> decodeDirectSites(const std::string& text) {
  if (text.empty()) return {};
  auto sites = codec::decodeText<std::map<std::string, Node>>(text);
  if (!sites) {
    // The decoder's text names a member path and a type only, never the input (keys live there).
    TunnelLog::error(TunnelLog::Category::client,
                     std::string("直连站点配置解析失败，本次全部流量走服务器中继：") + sites.error().what());
    return {};
  }
  return std::move(sites).value();
}

}  // namespace

TunnelError TunnelError::make(Code code, const std::string& text) {
  static const char* const prefixes[] = {"Invalid virtual address format: ", "Invalid route format: ",
                                         "Failed to apply tunnel network settings: ", "Empty routes",
                                         "Invalid cluster id: "};
  return TunnelError{"TunnelError", code, prefixes[code] + text};
}

// Code 0: the session's connectionFailed case (the first of its errors), the only one that
// reaches the start.
TunnelError TunnelError::connection(const std::string& text) { return TunnelError{"ConnectionError", 0, text}; }

TunnelError TunnelError::loginExpired() { return TunnelError{"TunnelProvider", 401, "登录已失效，请重新登录"}; }

TunnelClient::TunnelClient(TunnelClientConfiguration configuration, std::shared_ptr<SessionFactory> sessions,
                           TrafficCounter& counter, RateLimiter& limiter, RenewLoopFactory renewLoops)
    : configuration_(std::move(configuration)),
      sessions_(std::move(sessions)),
      counter_(counter),
      limiter_(limiter),
      renewLoops_(std::move(renewLoops)),
      nodeName_(configuration_.nodeName.empty() ? "服务器中继" : "节点 " + configuration_.nodeName),
      direct_(decodeDirectSites(configuration_.direct)),
      routes_(configuration_.routes),
      teamDNS_(configuration_.teamDNS) {}

TunnelClient::~TunnelClient() = default;

std::optional<platform::TunnelNetworkSettings> TunnelClient::makeNetworkSettings(
    const std::vector<std::string>& routes, const std::optional<TeamDNS>& teamDNS) const {
  return veltrune::makeNetworkSettings(configuration_.internalIP, configuration_.internalMask, configuration_.gw,
                                       routes, teamDNS);
}

void TunnelClient::start(platform::TunnelHost& host, StartCompletion completion) {
  if (started_.exchange(true) || isStop_) return;  // a client runs once; the provider makes a new one
  {
    std::lock_guard lock(settingsLock_);
    host_ = &host;
  }
  startCompletion_ = std::move(completion);

  // The handshake carries the cluster as an unsigned 32-bit number: with any other value every
  // session would fail its handshake and retry for ever, so the start fails here, once, saying why.
  if (configuration_.clusterID < 0 || configuration_.clusterID > std::int64_t{UINT32_MAX}) {
    auto error = TunnelError::make(TunnelError::invalidClusterID,
                                   fmt::format("{} (it must lie between 0 and {})", configuration_.clusterID,
                                               std::uint32_t{UINT32_MAX}));
    TunnelLog::error(TunnelLog::Category::client, error.description);
    failStart(std::move(error));
    return;
  }

  if (renewLoops_) {
    auto loop = renewLoops_(weak_from_this());
    if (loop) {
      std::unique_lock lock(routeLock_);
      if (!isStop_) {
        renewLoop_ = std::move(loop);
        renewLoop_->start();
      }
    }
  }

  TunnelLog::info(TunnelLog::Category::client,
                  fmt::format("已获取组网配置 {}/{}，网关 {}，{}", configuration_.internalIP,
                              configuration_.internalMask, configuration_.gw, nodeName_));
  const auto snapshot = siteSnapshot();
  auto settings = makeNetworkSettings(snapshot.routes, snapshot.teamDNS);
  const auto invalidAddress = [this] {
    failStart(TunnelError::make(TunnelError::invalidAddressFormat,
                                fmt::format("{}/{}", configuration_.internalIP, configuration_.internalMask)));
  };
  if (!settings) return invalidAddress();
  TunnelLog::log(LogLevel::info, TunnelLog::Category::client, [&] {
    return fmt::format("组网网段 {}/{} 已加入路由表，共 {} 条路由，内网域名 {}", configuration_.gw,
                       configuration_.internalMask, snapshot.routes.size(), describeTeamDNS(snapshot.teamDNS));
  });

  startUplink(shared_from_this(), host.packetFlow(), counter_, limiter_);
  bool handedOver = false;
  {
    std::lock_guard lock(settingsLock_);
    // Stopped meanwhile (a 401 on the first renewal): the start is over and nothing is applied.
    if (isStop_) return;
    // The renewal launched above may have changed the site settings since the copy was taken, and
    // handed its own to the host already: the host gets the newest, never the copy after them.
    const auto latest = siteSnapshot();
    if (latest.generation != snapshot.generation) settings = makeNetworkSettings(latest.routes, latest.teamDNS);
    if (settings) {
      host.setTunnelNetworkSettings(std::move(settings),
                                    [self = shared_from_this()](std::optional<std::string> error) {
                                      self->onSettingsApplied(std::move(error));
                                    });
      handedOver = true;
    }
  }
  if (!handedOver) invalidAddress();  // the address is the one that built above: only an override gets here
}

TunnelClient::StartCompletion TunnelClient::takeStartCompletion() {
  if (onReadyCall_.exchange(true)) return nullptr;
  auto completion = std::move(startCompletion_);
  startCompletion_ = nullptr;
  return completion;
}

void TunnelClient::failStart(TunnelError error) {
  // Take the completion before stopping, so that stop() does not drop it, and answer only once
  // everything the start began has ended.
  auto completion = takeStartCompletion();
  stop();
  if (completion) completion(std::move(error));
}

void TunnelClient::onSettingsApplied(std::optional<std::string> error) {
  if (error) {
    TunnelLog::error(TunnelLog::Category::client, "Failed to apply tunnel network settings: " + *error);
    if (isStop_) return;
    failStart(TunnelError::make(TunnelError::applySettingsFailed, *error));
    return;
  }
  // A stop that came while the host was applying the settings wins: no session is made.
  if (isStop_) return;
  TunnelLog::info(TunnelLog::Category::client, "虚拟网卡设置已生效。");

  platform::PacketFlow& flow = host_->packetFlow();
  auto parameters = [this](SessionKind kind, std::string label, std::string server, std::int64_t port,
                           std::string cipher) {
    SessionParameters p;
    p.kind = kind;
    p.label = std::move(label);
    p.serverIP = std::move(server);
    p.serverPort = static_cast<int>(std::clamp<std::int64_t>(port, -1, 65536));  // out of range stays invalid
    p.cipher = std::move(cipher);
    p.identity = configuration_.identity;
    p.clusterID = configuration_.clusterID;
    p.internalIP = configuration_.internalIP;
    return p;
  };
  auto relay = sessions_->makeSession(
      parameters(SessionKind::relay, nodeName_, configuration_.serverIP, configuration_.serverPort, configuration_.cipher),
      flow);

  std::vector<DirectRoute> routes;
  if (!direct_.empty()) {
    TunnelLog::info(TunnelLog::Category::client, fmt::format("开始建立 {} 条直连站点连接。", direct_.size()));
  } else {
    TunnelLog::info(TunnelLog::Category::client, "无直连站点配置，全部流量走服务器中继。");
  }
  for (const auto& [cidr, node] : direct_) {
    std::string name = trimBlanks(node.name);
    std::string label = name.empty() ? "直连站点 " + cidr : "直连站点 " + name + "（" + cidr + "）";
    auto site = parseSiteCIDR(cidr);
    if (!site) {
      TunnelLog::error(TunnelLog::Category::client, label + "的网段写法不认识，这一条跳过");
      continue;
    }
    routes.push_back({site->network, site->mask,
                      sessions_->makeSession(parameters(SessionKind::direct, label, node.ip, node.port, node.cipher), flow)});
  }

  {
    std::lock_guard lock(routeLock_);
    if (isStop_) {
      relay.reset();
      routes.clear();
    } else {
      relaySession_ = relay;
      directRoutes_ = routes;
    }
  }
  if (!relay) return;

  std::weak_ptr<TunnelClient> weak = weak_from_this();
  // A relay that refuses our handshake (a wrong key) is no tunnel, whatever the start said: the
  // tunnel reads as reasserting until the relay takes a handshake again.
  relay->setOnRefused([weak] {
    auto self = weak.lock();
    if (!self || self->isStop_) return;
    TunnelLog::error(TunnelLog::Category::client, self->nodeName_ + "拒绝了握手，正在重试");
    self->host_->setReasserting(true);
  });
  relay->run([weak](std::optional<std::string> error) {
    if (auto self = weak.lock()) {
      if (self->isStop_) return;
      if (error) {
        // The relay can never connect (its port is unusable): nothing of this start may linger.
        if (!self->onReadyCall_) self->failStart(TunnelError::connection(*error));
      } else if (auto completion = self->takeStartCompletion()) {
        completion(std::nullopt);
      } else {
        self->host_->setReasserting(false);
      }
    }
  });
  for (const auto& route : routes) route.session->run([](std::optional<std::string>) {});
  // A stop between installing and running found sessions that were not running yet; make sure
  // they end now that they are.
  if (isStop_) {
    relay->stop();
    for (const auto& route : routes) route.session->stop();
  }
}

std::pair<std::shared_ptr<PeerSession>, std::shared_ptr<PeerSession>> TunnelClient::directSession(
    std::uint32_t destination) const {
  // The first match is looked up under the lock and only its session is copied: copying the
  // route list would allocate for every packet. Nothing is written while the lock is held.
  std::lock_guard lock(routeLock_);
  for (const auto& route : directRoutes_) {
    if ((destination & route.mask) == route.network) return {route.session, relaySession_};
  }
  return {nullptr, relaySession_};
}

std::pair<std::vector<std::string>, std::optional<TeamDNS>> TunnelClient::siteSettings() const {
  std::lock_guard lock(siteRouteLock_);
  return {routes_, teamDNS_};
}

TunnelClient::SiteSnapshot TunnelClient::siteSnapshot() const {
  std::lock_guard lock(siteRouteLock_);
  return {routes_, teamDNS_, siteGeneration_};
}

std::size_t TunnelClient::directRouteCount() const {
  std::lock_guard lock(routeLock_);
  return directRoutes_.size();
}

void TunnelClient::stop() {
  std::shared_ptr<PeerSession> relay;
  std::vector<DirectRoute> routes;
  std::unique_ptr<RenewLoop> renewLoop;
  {
    std::lock_guard lock(routeLock_);
    relay = std::move(relaySession_);
    relaySession_.reset();
    routes = std::move(directRoutes_);
    directRoutes_.clear();
    renewLoop = std::move(renewLoop_);
    isStop_ = true;
  }
  // Settings being handed to the host right now reach it before stop goes on; later ones see
  // isStop_. So a stopped client's renewal never lands on the interface after the stop (nor after
  // the settings of the run that follows it).
  { std::lock_guard barrier(settingsLock_); }
  TunnelLog::info(TunnelLog::Category::client,
                  fmt::format("正在断开组网：{} 与 {} 条直连站点连接", nodeName_, routes.size()));
  // A start that never completed is not answered any more; release what its completion holds.
  takeStartCompletion();
  if (renewLoop) renewLoop->stop();
  limiter_.update(0, 0);
  if (relay) relay->stop();
  for (const auto& route : routes) route.session->stop();
}

void TunnelClient::loginExpired() {
  if (isStop_) return;
  stop();
  if (host_) {
    const auto error = TunnelError::loginExpired();
    host_->cancelTunnelWithError(platform::TunnelCancelError{error.domain, error.code, error.description});
  }
}

void TunnelClient::applySiteSettings(std::vector<std::string> routes, std::optional<TeamDNS> teamDNS, bool clearFirst,
                                     std::function<void(const SiteSettingsOutcome&)> completion) {
  auto finish = [completion = std::move(completion)](const SiteSettingsOutcome& outcome) {
    if (completion) completion(outcome);
  };
  {
    std::lock_guard lock(siteRouteLock_);
    routes_ = std::move(routes);
    teamDNS_ = std::move(teamDNS);
    ++siteGeneration_;
  }
  bool attempted = false;
  {
    std::lock_guard lock(settingsLock_);
    if (!isStop_ && host_) {
      // The newest site settings: these, or those of a renewal that came in meanwhile. Either way
      // the host's last call carries what the client holds.
      const auto latest = siteSnapshot();
      auto settings = makeNetworkSettings(latest.routes, latest.teamDNS);
      // A stop that began while they were built wins.
      if (settings && !isStop_) {
        attempted = true;
        // Both calls go out back to back under the lock: the host applies settings in call order,
        // so the interface ends up in the order of the changes even when the next renewal comes in
        // before the host has answered this one.
        auto clearError = std::make_shared<std::optional<std::string>>();
        if (clearFirst) {
          host_->revertDNSSettings([clearError](auto error) { *clearError = std::move(error); });
        }
        host_->setTunnelNetworkSettings(std::move(settings), [finish, clearError](auto error) {
          finish({true, *clearError, std::move(error)});
        });
      }
    }
  }
  if (!attempted) finish({});
}

}  // namespace veltrune
