#include "TunnelCore/LeaseRenewal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Shared/TunnelLog.h"
#include "TunnelCore/NetworkSettings.h"
#include "TunnelCore/RateLimiter.h"

namespace veltrune {

namespace {

using Json = nlohmann::json;

bool isTextList(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

std::vector<std::string> textList(const Json& value) {
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) out.push_back(v.get<std::string>());
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator, std::string_view whenEmpty) {
  if (items.empty()) return std::string(whenEmpty);
  return fmt::format("{}", fmt::join(items, separator));
}

// A JSON number whose value is a whole number an int64 holds, however it is spelled (10, 10.0,
// 1e1); nothing for fractions, out-of-range values and non-numbers.
std::optional<std::int64_t> integralValue(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // -2^63 is exact in a double and fits; 2^63 is the first value that does not.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string limitText(std::int64_t mbps) { return mbps >= 1 ? fmt::format("{} Mbps", mbps) : std::string("不限"); }

}  // namespace

TeamDNSUpdate parseTeamDNS(const Json& data) {
  if (!data.is_object() || !data.contains("team_dns")) return std::nullopt;
  const Json& member = data["team_dns"];
  if (member.is_null()) return std::optional<TeamDNS>{};
  if (member.is_object()) {
    const auto server = member.find("server");
    const auto domains = member.find("domains");
    if (server != member.end() && server->is_string() && !server->get_ref<const std::string&>().empty() &&
        domains != member.end() && isTextList(*domains)) {
      TeamDNS dns{server->get<std::string>(), textList(*domains), std::nullopt};
      const auto suffixes = member.find("suffixes");
      if (suffixes != member.end() && isTextList(*suffixes)) dns.suffixes = textList(*suffixes);
      return std::optional<TeamDNS>{std::move(dns)};
    }
  }
  TunnelLog::error(TunnelLog::Category::client,
                   [&] { return "[内网域名] 续签返回的 team_dns 格式不对：" + member.dump() + "，按不接管处理"; });
  return std::optional<TeamDNS>{};
}

std::optional<std::vector<std::string>> parseSiteRoutes(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto routes = data.find("routes");
  if (routes == data.end() || !isTextList(*routes)) return std::nullopt;
  return textList(*routes);
}

std::optional<RenewChange> computeRenew(SiteState& state, const std::optional<std::vector<std::string>>& siteRoutes,
                                        const TeamDNSUpdate& teamDNS) {
  RenewChange change;
  if (siteRoutes) {
    // A text may hold several CIDRs separated by commas. The new set is kept ordered so that the
    // added routes and the change texts come out the same way every time.
    std::set<std::string> next;
    for (const auto& element : *siteRoutes) {
      std::string_view rest(element);
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto piece = trimBlanks(rest.substr(0, comma));
        if (!piece.empty()) next.insert(std::move(piece));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      }
    }
    const std::set<std::string> old(state.routes.begin(), state.routes.end());
    std::vector<std::string> removed;
    if (state.lastSiteRoutes) {
      for (const auto& route : *state.lastSiteRoutes)
        if (!next.contains(route) && old.contains(route)) removed.push_back(route);
    }
    std::vector<std::string> added;
    for (const auto& route : next)
      if (!old.contains(route)) added.push_back(route);
    state.lastSiteRoutes = next;
    if (!added.empty() || !removed.empty()) {
      std::vector<std::string> routes;
      for (const auto& route : state.routes)
        if (std::find(removed.begin(), removed.end(), route) == removed.end()) routes.push_back(route);
      routes.insert(routes.end(), added.begin(), added.end());
      state.routes = std::move(routes);
      change.changes.push_back("站点路由新增 " + joined(added, ", ", "无") + "，" + "删除 " + joined(removed, ", ", "无"));
    }
  }
  if (teamDNS && *teamDNS != state.teamDNS) {
    change.changes.push_back("内网域名 " + describeTeamDNS(state.teamDNS) + " 改为 " + describeTeamDNS(*teamDNS));
    change.clearFirst = !teamDNS->has_value() && state.teamDNS.has_value();
    state.teamDNS = *teamDNS;
  }
  if (change.changes.empty()) return std::nullopt;
  change.routes = state.routes;
  change.teamDNS = state.teamDNS;
  return change;
}

void applyRateLimit(const Json& data, RateLimiter& limiter) {
  if (!data.is_object() || !data.contains("rate_limit")) return;
  const Json& member = data["rate_limit"];
  std::int64_t up = 0;
  std::int64_t down = 0;
  if (member.is_object()) {
    const auto integer = [&](const char* key) -> std::int64_t {
      const auto it = member.find(key);
      return it != member.end() ? integralValue(*it).value_or(0) : 0;
    };
    up = integer("up_mbps");
    down = integer("down_mbps");
  }
  if (limiter.update(up, down)) {
    TunnelLog::info(TunnelLog::Category::client,
                    [&] { return "设备限速：上传 " + limitText(up) + "，下载 " + limitText(down); });
  }
}

// Shared by the renewer and its in-flight replies, so a reply that outlives the renewer still
// finds what it needs.
struct LeaseRenewer::Shared {
  Shared(std::weak_ptr<TunnelClient> client, std::weak_ptr<http::HttpClient> http, LeaseOptions options,
         RateLimiter& limiter)
      : client(std::move(client)), http(std::move(http)), options(std::move(options)), limiter(limiter) {
    if (auto running = this->client.lock()) {
      const auto& configuration = running->configuration();
      identity = configuration.identity;
      uniqId = configuration.uniqId;
      internalIP = configuration.internalIP;
      did = configuration.did;
    }
  }

  std::weak_ptr<TunnelClient> client;
  std::weak_ptr<http::HttpClient> http;
  LeaseOptions options;
  std::string identity;  // the login token: never logged
  std::string uniqId;
  std::string internalIP;
  std::string did;
  RateLimiter& limiter;
  // Serializes reply handling (the change computation reads and writes lastSiteRoutes) against
  // itself and against stop(), so a reply either finishes before stop() returns or sees stopped.
  std::mutex replyLock;
  std::optional<std::set<std::string>> lastSiteRoutes;
  bool stopped = false;
};

LeaseRenewer::LeaseRenewer(std::weak_ptr<TunnelClient> client, std::weak_ptr<http::HttpClient> http,
                           LeaseOptions options, RateLimiter& limiter)
    : shared_(std::make_shared<Shared>(std::move(client), std::move(http), std::move(options), limiter)) {}

LeaseRenewer::~LeaseRenewer() {
  stop();
  if (thread_.joinable()) thread_.join();
}

RenewLoopFactory LeaseRenewer::factory(std::weak_ptr<http::HttpClient> http, LeaseOptions options, RateLimiter& limiter) {
  return [http = std::move(http), options = std::move(options), &limiter](std::weak_ptr<TunnelClient> client) {
    return std::unique_ptr<RenewLoop>(std::make_unique<LeaseRenewer>(std::move(client), http, options, limiter));
  };
}

void LeaseRenewer::start() {
  std::lock_guard guard(lock_);
  if (stop_ || thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void LeaseRenewer::stop() {
  {
    std::lock_guard guard(lock_);
    stop_ = true;
  }
  wakeup_.notify_all();
  // The client lifts the rate limits right after this returns; no reply may set them again.
  std::lock_guard guard(shared_->replyLock);
  shared_->stopped = true;
}

// The loop holds no reference to the client: the client owns the renewer and stops it.
void LeaseRenewer::run() {
  std::unique_lock guard(lock_);
  while (!stop_) {
    guard.unlock();
    renew(shared_->identity, shared_->uniqId, shared_->internalIP);
    guard.lock();
    wakeup_.wait_for(guard, shared_->options.interval, [this] { return stop_; });
  }
}

void LeaseRenewer::renew(const std::string& authToken, const std::string& uniqID, const std::string& ip) {
  TunnelLog::debug(TunnelLog::Category::client, [&] { return "正在续签网络 uniq=" + uniqID + "，本机 " + ip; });
  const auto& options = shared_->options;
  if (options.baseURL.empty()) return;

  http::Request request;
  request.method = "POST";
  request.url = options.baseURL + std::string(kRenewPath);
  request.timeout = options.timeout;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", authToken},
                     {"X-NAME", options.deviceName},
                     {"X-PLATFORM", options.platform},
                     {"X-DID", shared_->did}};
  request.body = Json{{"uniq_id", uniqID}, {"ip", ip}, {"org_id", "placeholder"}}.dump();

  auto http = shared_->http.lock();
  if (!http) return;
  const auto sentAt = std::chrono::steady_clock::now();
  http->send(std::move(request), [shared = shared_, uniqID, sentAt](http::Result result) {
    handleReply(shared, uniqID, sentAt, std::move(result));
  });
}

void LeaseRenewer::handleReply(const std::shared_ptr<Shared>& shared, const std::string& uniqID,
                               std::chrono::steady_clock::time_point sentAt, http::Result result) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt).count();
  if (const auto* failure = std::get_if<http::TransportError>(&result)) {
    if (failure->kind == http::TransportError::Kind::cancelled) return;  // the daemon is shutting down
    TunnelLog::error(TunnelLog::Category::client,
                     [&] { return fmt::format("续签网络失败 uniq={}：{}，{}ms", uniqID, failure->message, elapsed); });
    return;
  }
  const auto& response = std::get<http::Response>(result);
  if (response.status == 401) {
    TunnelLog::error(TunnelLog::Category::client, [&] { return "续签网络被拒：登录已失效，断开隧道 uniq=" + uniqID; });
    if (auto client = shared->client.lock()) client->loginExpired();
    return;
  }
  if (response.status != 200) {
    TunnelLog::error(TunnelLog::Category::client,
                     [&] { return fmt::format("续签网络被拒 uniq={}，HTTP {}", uniqID, response.status); });
    return;
  }
  TunnelLog::debug(TunnelLog::Category::client, [&] { return "续签网络成功 uniq=" + uniqID; });

  const Json body = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return;
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return;

  auto client = shared->client.lock();
  std::lock_guard guard(shared->replyLock);
  {
    const auto siteRoutes = parseSiteRoutes(*data);
    const auto teamDNS = parseTeamDNS(*data);
    if (client) {
      auto [routes, currentDNS] = client->siteSettings();
      SiteState state{std::move(routes), shared->lastSiteRoutes, std::move(currentDNS)};
      auto change = computeRenew(state, siteRoutes, teamDNS);
      shared->lastSiteRoutes = state.lastSiteRoutes;
      if (change) {
        auto changes = change->changes;
        client->applySiteSettings(
            std::move(change->routes), std::move(change->teamDNS), change->clearFirst,
            [changes = std::move(changes)](const TunnelClient::SiteSettingsOutcome& outcome) {
              if (!outcome.attempted) return;
              if (outcome.clearError) {
                TunnelLog::error(TunnelLog::Category::client,
                                 [&] { return "清空隧道设置失败，内网域名的解析设置可能还留着：" + *outcome.clearError; });
              }
              const auto list = joined(changes, "；", "");
              if (outcome.error) {
                TunnelLog::error(TunnelLog::Category::client,
                                 [&] { return "隧道设置更新失败（" + list + "）：" + *outcome.error; });
              } else {
                TunnelLog::info(TunnelLog::Category::client, [&] { return "隧道设置已更新：" + list; });
              }
            });
      }
    }
  }
  // The limits belong to the running tunnel: a reply for a client that stopped, or that a new
  // start replaced, would re-impose limits its stop lifted.
  if (shared->stopped || !client || client->isStopped()) return;
  applyRateLimit(*data, shared->limiter);
}

}  // namespace veltrune
