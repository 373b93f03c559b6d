/*
 * Runs three checks one after another: internet targets, then access nodes, then site subnets
 * against local ones. Nothing blocks: each probe or fetch continues the chain from its completion,
 * and the results gathered so far travel as arguments from call to call. API and HTTP replies come
 * back through the handoff before they touch members. The public address lookup is the one piece
 * that runs beside another, and the node step ends only when both are done. A failed fetch skips
 * its step or leaves a text out, so the chain still reaches finishRun.
 */
#include "App/Network/NetworkDiagnosis.h"

#include <QUrl>

#include "App/Core/SpacedText.h"

namespace veltrune::network {

namespace {

// "host", "host:port", "[v6]", "[v6]:port" (checked when the configuration was read).
InternetTarget target(const QString& label, const std::string& hostAndPort) {
  // The whole text stands as the host, on port 443, unless it parses below.
  InternetTarget t{label, QString::fromStdString(hostAndPort), 443};
  const QUrl parsed(QStringLiteral("https://") + t.host);
  if (!t.host.isEmpty() && parsed.isValid() && !parsed.host().isEmpty()) {
    t.host = parsed.host();
    t.port = parsed.port(443);
  }
  return t;
}

}  // namespace

DiagnosisConfig DiagnosisConfig::defaults(const api::DiagnosisHosts& hosts, const api::WebAddresses& web) {
  DiagnosisConfig config;
  // The maker's own row probes the maker's public web site, not the management service.
  const std::string operatorHost = !hosts.operatorHost.empty()
                                       ? hosts.operatorHost
                                       : QUrl(QString::fromStdString(web.website)).authority().toStdString();
  config.internetTargets = {target(QStringLiteral("百度"), hosts.baidu),
                            target(QStringLiteral("腾讯"), hosts.tencent),
                            target(QStringLiteral("Quorlane"), operatorHost)};
  // Without a host the URL stays empty, which lookupPublicIP takes as "address unknown" without
  // fetching.
  if (!hosts.publicAddress.empty()) config.publicAddressURL = "https://" + hosts.publicAddress + "/json";
  config.caFile = hosts.caFile;
  return config;
}

NetworkDiagnosis::NetworkDiagnosis(api::APIClient& api, TcpProber& prober, DiagnosisConfig config, QObject* parent)
    : QObject(parent), api_(api), prober_(prober), config_(std::move(config)), handoff_(this) {
  // Filled in here so that checkSiteSubnets can call it without a test.
  if (!config_.localSubnets) config_.localSubnets = [] { return localIPv4Subnets(); };
  http::HttpOptions options;
  options.caFile = config_.caFile;
  options.maxBodyBytes = config_.publicAddressMaxBytes;
  http_ = http::makeCurlHttpClient(options);
}

NetworkDiagnosis::~NetworkDiagnosis() {
  handoff_.detach();
  http_.reset();  // pending fetches complete as cancelled, into the detached handoff
}

// An index without a step is ignored, which covers calls before the first run, when the list is
// empty.
void NetworkDiagnosis::setStep(int index, DiagnosisStatus status, const QString& detail) {
  if (index < 0 || index >= static_cast<int>(steps_.size())) return;
  steps_[static_cast<std::size_t>(index)].status = status;
  steps_[static_cast<std::size_t>(index)].detail = detail;
  emit stepsChanged();
}

// Takes the texts as they stand, so during a run it holds progress texts too.
QString NetworkDiagnosis::reportText() const {
  std::vector<ReportStep> report;
  for (const auto& step : steps_) report.push_back({step.name.toStdString(), step.detail.toStdString()});
  return QString::fromStdString(diagnosisReport(report));
}

void NetworkDiagnosis::run() {
  if (isRunning_) return;
  isRunning_ = true;
  emit runningChanged(true);
  steps_.clear();
  // The order is fixed: setStep addresses these rows as 0, 1 and 2. The ids are new in each run.
  for (const char* name : {"互联网检测", "节点连通性检测", "站点网段冲突检测"})
    steps_.push_back({QUuid::createUuid(), QString::fromUtf8(name), DiagnosisStatus::pending, {}});
  emit stepsChanged();
  checkInternet(0, {}, {});
}

// Probes one target per call and calls itself with index + 1 from the probe's completion. Past the
// last target, or at once when there are none, it sums up and moves on to the nodes.
void NetworkDiagnosis::checkInternet(std::size_t index, std::vector<std::string> reachable, std::vector<std::string> unreachable) {
  const auto& targets = config_.internetTargets;
  if (index >= targets.size()) {
    auto summary = summarize(static_cast<int>(targets.size()), reachable, unreachable, "站点", {});
    setStep(0, summary.status, QString::fromStdString(summary.detail));
    return checkNodes();
  }
  const auto& target = targets[index];
  setStep(0, DiagnosisStatus::running,
          withoutSpacesBetweenChinese(QStringLiteral("正在检测 %1…（%2/%3）").arg(target.label).arg(index + 1).arg(targets.size())));
  const auto label = target.label.toStdString();
  prober_.probe(target.host, target.port, config_.probeTimeout, this,
                [this, index, label, reachable, unreachable](ProbeResult result) mutable {
                  if (result.connected) reachable.push_back(label + "：" + std::to_string(result.latencyMs) + " ms");
                  else unreachable.push_back(label + "：不可达");
                  checkInternet(index + 1, std::move(reachable), std::move(unreachable));
                });
}

void NetworkDiagnosis::checkNodes() {
  setStep(1, DiagnosisStatus::running, QStringLiteral("正在获取节点列表…"));
  // The reply may arrive on another thread and after this object is gone, so outside post the
  // callback touches only the result.
  auto post = handoff_.poster();
  api_.fetchNodes(3, [post, this](api::ApiResult<NodeListResponseV2Data> result) {
    std::vector<Node> nodes;
    if (result) nodes = result.value().nodes;
    post([this, nodes = std::move(nodes)] {
      if (nodes.empty()) {
        setStep(1, DiagnosisStatus::skipped, QStringLiteral("没有可用节点，无法检测。"));
        return checkSiteSubnets();
      }
      // Must come before the probes: it clears the done flag and the address that an earlier run
      // left behind.
      lookupPublicIP();
      probeNodes(nodes, 0, {}, {}, 0);
    });
  });
}

void NetworkDiagnosis::probeNodes(std::vector<Node> nodes, std::size_t index, std::vector<std::string> reachable,
                                  std::vector<std::string> unreachable, std::int64_t maxLatency) {
  // The last probe and the address lookup can end in either order. If the lookup is done, finish
  // now; otherwise leave the finish for it to call.
  if (index >= nodes.size()) {
    const auto total = nodes.size();
    if (publicAddressDone_) return finishNodes(total, std::move(reachable), std::move(unreachable), maxLatency);
    whenPublicAddress_ = [this, total, reachable, unreachable, maxLatency] {
      finishNodes(total, reachable, unreachable, maxLatency);
    };
    return;
  }
  // A copy, because the call below moves the list into its callback while also reading this node's
  // address.
  const auto node = nodes[index];
  setStep(1, DiagnosisStatus::running,
          withoutSpacesBetweenChinese(QStringLiteral("正在检测 %1…（%2/%3）").arg(QString::fromStdString(node.name)).arg(index + 1).arg(nodes.size())));
  // Clamped before narrowing, so that a port too large for int cannot wrap into a valid one:
  // 4294967739 would become 443, but here gives 65536, still out of range.
  const int port = static_cast<int>(std::clamp<std::int64_t>(node.port, -1, 65536));
  prober_.probe(QString::fromStdString(node.ip), port, config_.probeTimeout, this,
                [this, nodes = std::move(nodes), index, reachable, unreachable, maxLatency](ProbeResult result) mutable {
                  // Refers into the list, so it must not be used after the move below.
                  const auto& name = nodes[index].name;
                  if (result.connected) {
                    reachable.push_back(name + "：" + std::to_string(result.latencyMs) + " ms");
                    maxLatency = std::max(maxLatency, result.latencyMs);
                  } else {
                    unreachable.push_back(name + "：不可达");
                  }
                  probeNodes(std::move(nodes), index + 1, std::move(reachable), std::move(unreachable), maxLatency);
                });
}

void NetworkDiagnosis::finishNodes(std::size_t total, std::vector<std::string> reachable,
                                   std::vector<std::string> unreachable, std::int64_t maxLatency) {
  whenPublicAddress_ = nullptr;
  std::vector<std::string> extra;
  if (!publicAddress_.isEmpty()) extra.push_back("公网 IP：" + publicAddress_.toStdString());
  // With no node reached the maximum is still its initial 0, which would read as a measured
  // latency.
  if (!reachable.empty()) extra.push_back("最大延迟 " + std::to_string(maxLatency) + " ms");
  auto summary = summarize(static_cast<int>(total), reachable, unreachable, "节点", extra);
  setStep(1, summary.status, QString::fromStdString(summary.detail));
  checkSiteSubnets();
}

void NetworkDiagnosis::lookupPublicIP() {
  publicAddressDone_ = false;
  publicAddress_.clear();
  auto finish = [this](QString text) {
    publicAddress_ = std::move(text);
    publicAddressDone_ = true;
    // Emptied before the call, so finishNodes can clear the member without destroying the function
    // that is running.
    if (auto next = std::exchange(whenPublicAddress_, nullptr)) next();
  };
  // Finishes at once, before the first node probe starts, so the node step then has nothing to
  // wait for.
  if (config_.publicAddressURL.empty() || !http::isWellFormedUrl(config_.publicAddressURL)) return finish({});
  http::Request request;
  request.url = config_.publicAddressURL;
  request.timeout = config_.publicAddressTimeout;
  auto post = handoff_.poster();
  http_->send(std::move(request), [post, finish](http::Result result) {
    // Any failure (transport, time-out, a body past the cap) leaves the address unknown; the
    // HTTP status is not looked at.
    QString text;
    if (auto* response = std::get_if<http::Response>(&result)) text = QString::fromStdString(publicAddressText(response->body));
    post([finish, text] { finish(text); });
  });
}

void NetworkDiagnosis::checkSiteSubnets() {
  setStep(2, DiagnosisStatus::running, QStringLiteral("正在检测…"));
  auto post = handoff_.poster();
  api_.fetchPeers(3, [post, this](api::ApiResult<PeersData> result) {
    std::vector<NamedSubnet> sites;
    if (result) sites = siteSubnets(result.value());
    post([this, sites = std::move(sites)] {
      if (sites.empty()) {
        setStep(2, DiagnosisStatus::skipped, QStringLiteral("未获取到站点网段，无法检测。"));
        return finishRun();
      }
      // Read anew in each run, so it reflects the interfaces as they are now.
      std::vector<IPv4Subnet> locals;
      for (const auto& entry : config_.localSubnets()) locals.push_back(entry.subnet);
      auto conflicts = findConflicts(locals, sites);
      setStep(2, conflicts.empty() ? DiagnosisStatus::passed : DiagnosisStatus::failed,
              QString::fromStdString(conflictDetail(conflicts)));
      finishRun();
    });
  });
}

void NetworkDiagnosis::finishRun() {
  // Cleared before the signal, so a slot that calls run() from it starts a new run.
  isRunning_ = false;
  emit runningChanged(false);
}

}  // namespace veltrune::network
