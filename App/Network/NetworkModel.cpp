#include "App/Network/NetworkModel.h"

#include <algorithm>
#include <utility>

#include "App/Network/NodeChoice.h"
#include "App/Network/ProfileRoad.h"
#include "App/Network/SystemExtensionInstaller.h"

namespace veltrune::network {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A log line: the sentence the user saw, and the technical detail behind it when that says more.
std::string withDetail(const std::string& text, const std::string& detail, const std::string& shown) {
  if (detail.empty() || detail == shown) return text;
  return text + "（" + detail + "）";
}

std::optional<QString> profileAddress(const std::optional<platform::control::TunnelProfile>& profile) {
  if (!profile) return std::nullopt;
  auto value = profile->providerConfiguration.find("internalIP");
  if (value == profile->providerConfiguration.end() || !value->is_string()) return std::nullopt;
  auto text = value->get<std::string>();
  if (text.empty()) return std::nullopt;
  return q(text);
}

}  // namespace

struct NetworkModel::AutoConnectTask {
  std::size_t attempt = 0;
  bool cancelled = false;
  bool ended = false;
  QTimer* pause = nullptr;
};

NetworkModel::NetworkModel(NetworkServices services, NetworkTimings timings, QObject* parent)
    : QObject(parent), services_(std::move(services)), timings_(std::move(timings)), handoff_(this) {
  if (!services_.log) services_.log = [](StoreLevel, const std::string&) {};
  if (!services_.appendTunnelRecord) services_.appendTunnelRecord = [](StoreLevel, const std::string&, double) {};
  if (!services_.deviceName) services_.deviceName = [] { return std::string("Linux"); };
  if (!services_.deviceUUID) services_.deviceUUID = [] { return std::string(); };
  if (!services_.tunnelLogLevel) services_.tunnelLogLevel = [] { return TunnelLog::configuredLevel(); };
  if (!services_.wallClock)
    services_.wallClock = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
  if (!services_.monotonicClock) services_.monotonicClock = [] { return std::chrono::steady_clock::now(); };

  // The daemon speaks for our one profile only, so every status it reports is ours.
  QObject::connect(services_.profiles, &ProfileControl::statusChanged, this, &NetworkModel::updateStatus);
  QObject::connect(services_.profiles, &ProfileControl::instanceChanged, this, &NetworkModel::onDaemonInstance);
  tunnelLogInstance_ = services_.profiles->instance();
  loadManager();
  ticker_.setInterval(timings_.tick);
  // A tick of whole seconds falls on the whole seconds of the clock, as every other timer of the
  // program of whole seconds does (the notes' turn), so that they share one wake-up.
  if (timings_.tick.count() % 1000 == 0) ticker_.setTimerType(Qt::VeryCoarseTimer);
  QObject::connect(&ticker_, &QTimer::timeout, this, &NetworkModel::tick);
  ticker_.start();
}

NetworkModel::~NetworkModel() {
  handoff_.detach();
  ticker_.stop();
  if (autoConnectTask_ && autoConnectTask_->pause) autoConnectTask_->pause->stop();
}

std::chrono::steady_clock::time_point NetworkModel::monotonicNow() const { return services_.monotonicClock(); }

void NetworkModel::log(StoreLevel level, const std::string& text) const { services_.log(level, text); }

// --- Setters that publish only real changes.

void NetworkModel::setBusy(bool busy, bool disconnecting) {
  if (busy == isBusy_ && disconnecting == isDisconnecting_) return;
  isBusy_ = busy;
  isDisconnecting_ = disconnecting;
  emit busyChanged();
}
void NetworkModel::setNetworkError(std::optional<QString> text) {
  if (text == networkErrorMessage_) return;
  networkErrorMessage_ = std::move(text);
  emit networkErrorMessageChanged();
}
void NetworkModel::setNodeName(std::optional<QString> name) {
  if (name == nodeName_) return;
  nodeName_ = std::move(name);
  emit nodeNameChanged();
}
void NetworkModel::setNodeTypeText(const QString& text) {
  if (text == nodeTypeText_) return;
  nodeTypeText_ = text;
  emit nodeTypeTextChanged();
}
void NetworkModel::withdrawRoadAddress(std::uint64_t road) {
  // Only the address that this road published: a newer road may have published its own since.
  if (overlayRoad_ != road) return;
  overlayRoad_ = 0;
  setOverlayAddress(std::nullopt);
}

void NetworkModel::setOverlayAddress(std::optional<QString> address) {
  if (address == overlayAddress_) return;
  overlayAddress_ = std::move(address);
  emit overlayAddressChanged();
}
void NetworkModel::setOnlineDurationText(const QString& text) {
  if (text == onlineDurationText_) return;
  onlineDurationText_ = text;
  emit onlineDurationTextChanged(text);
}
void NetworkModel::setTraffic(std::uint64_t upload, std::uint64_t download) {
  if (upload == uploadBytes_ && download == downloadBytes_) return;
  uploadBytes_ = upload;
  downloadBytes_ = download;
  emit trafficChanged();
}
void NetworkModel::setAutoConnecting(bool value) {
  if (value == isAutoConnecting_) return;
  isAutoConnecting_ = value;
  emit autoConnectingChanged(value);
}
void NetworkModel::setMembersLoading(bool value) {
  if (value == isMembersLoading_) return;
  isMembersLoading_ = value;
  emit membersLoadingChanged();
}
void NetworkModel::setMembersError(std::optional<QString> text) {
  if (text == membersErrorMessage_) return;
  membersErrorMessage_ = std::move(text);
  emit membersErrorMessageChanged();
}

// --- Computed.

QString NetworkModel::statusText() const {
  return q(network::statusText({isBusy_, isDisconnecting_, isAutoConnecting_, status_}));
}

bool NetworkModel::canToggleConnection() const {
  return network::canToggleConnection(isBusy_, isAutoConnecting_, status_);
}

QString NetworkModel::formatBytes(std::uint64_t bytes) { return q(network::formatBytes(bytes)); }

// --- Status.

void NetworkModel::updateStatus(TunnelStatus status) {
  if (status == status_) return;
  status_ = status;
  log(StoreLevel::debug, "隧道状态变为 " + statusLabel(status));
  if (isDown(status)) {
    const bool hadConnectedAt = connectedAt_.has_value();
    connectedAt_.reset();
    connectedAtMonotonic_.reset();
    if (hadConnectedAt) emit connectedAtChanged();
    setOnlineDurationText(QStringLiteral("--:--:--"));
    nextNodeTypeCheckAt_.reset();
    setTraffic(0, 0);
    setOverlayAddress(std::nullopt);
    // The log cursor stays: the daemon outlives this tunnel run and keeps numbering its records.
    pushedLogLevel_.reset();
  } else if (status == TunnelStatus::connected) {
    if (!connectedAt_) {
      connectedAt_ = QDateTime::currentDateTimeUtc();
      connectedAtMonotonic_ = monotonicNow();
      emit connectedAtChanged();
    }
    setNetworkError(std::nullopt);
    refreshMembers();
    nextNodeTypeCheckAt_ = monotonicNow() + timings_.nodeTypeCheckInterval;
    recoverOverlayAddressIfNeeded();
  }
  emit statusChanged(status);
}

void NetworkModel::onDaemonInstance(const QString& instance) {
  if (instance.isEmpty() || instance == tunnelLogInstance_) return;
  // Another daemon process numbers its records from 1 again, and has its own level.
  tunnelLogInstance_ = instance;
  lastTunnelLogSeq_ = 0;
  pushedLogLevel_.reset();
}

void NetworkModel::loadManager() {
  if (manager_) {
    updateStatus(services_.profiles->status());
    return;
  }
  QPointer<NetworkModel> self(this);
  services_.profiles->load([self](std::optional<platform::control::TunnelProfile> profile, std::optional<ProfileError>) {
    if (!self) return;
    self->manager_ = profile;
    self->recoverOverlayAddress(profile);
    self->updateStatus(profile ? self->services_.profiles->status() : TunnelStatus::invalid);
  });
}

void NetworkModel::recoverOverlayAddressIfNeeded() {
  if (!isConnected() || overlayAddress_ || isRecoveringOverlayAddress_) return;
  if (manager_) {
    recoverOverlayAddress(manager_);
    return;
  }
  isRecoveringOverlayAddress_ = true;
  QPointer<NetworkModel> self(this);
  services_.profiles->load([self](std::optional<platform::control::TunnelProfile> profile, std::optional<ProfileError>) {
    if (!self) return;
    self->isRecoveringOverlayAddress_ = false;
    self->manager_ = profile;
    self->recoverOverlayAddress(profile);
  });
}

void NetworkModel::recoverOverlayAddress(const std::optional<platform::control::TunnelProfile>& profile) {
  if (overlayAddress_ || !profile) return;
  if (!countsAsConnected(services_.profiles->status())) return;
  auto address = profileAddress(profile);
  if (!address) return;
  overlayRoad_ = 0;  // the running tunnel's own address, not a road's
  setOverlayAddress(address);
  log(StoreLevel::debug, "从隧道配置取回组网地址 " + address->toStdString());
}

void NetworkModel::tick() {
  recoverOverlayAddressIfNeeded();
  if (!connectedAtMonotonic_ || !isConnected()) {
    setOnlineDurationText(QStringLiteral("--:--:--"));
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(monotonicNow() - *connectedAtMonotonic_).count();
  setOnlineDurationText(q(formatOnlineDuration(elapsed)));
  refreshStats();
  pullTunnelLogs();
  pushLogLevel();
  if (!nextNodeTypeCheckAt_ || monotonicNow() < *nextNodeTypeCheckAt_) return;
  nextNodeTypeCheckAt_ = monotonicNow() + timings_.nodeTypeCheckInterval;
  checkNodeType();
}

// --- Disconnect.

void NetworkModel::disconnect() {
  cancelAutoConnect();
  ++roadGeneration_;  // a connect road under way stops here
  setBusy(true, true);
  log(StoreLevel::info, "断开组网");
  stopTunnelOfProfile(*services_.profiles);
  verifyDisconnected();
}

void NetworkModel::verifyDisconnected() {
  // Nothing cancels this check; it ends by itself at the deadline at the latest.
  const auto deadline = monotonicNow() + timings_.disconnectDeadline;
  auto* timer = new QTimer(this);
  timer->setInterval(timings_.pollInterval);
  QObject::connect(timer, &QTimer::timeout, this, [this, timer, deadline] {
    if (!isDown(status_) && monotonicNow() < deadline) return;
    timer->stop();
    timer->deleteLater();
    setBusy(false, false);
    if (!isDown(status_)) {
      const auto text = "断开组网没有生效，隧道仍是" + statusLabel(status_) + "状态。";
      log(StoreLevel::error, text);
      setNetworkError(q(text));
    }
  });
  timer->start();
}

void NetworkModel::cancelAutoConnect() {
  if (auto task = std::exchange(autoConnectTask_, nullptr)) {
    task->cancelled = true;
    endAutoConnect(task);  // the pause timer goes with it
  }
  setAutoConnecting(false);
}

void NetworkModel::resetAccountState() {
  ++accountGeneration_;
  ++roadGeneration_;
  retireMemberProbes();
  ++membersBuild_;
  members_.clear();
  memberIndex_.clear();
  emit membersChanged();
  setMembersLoading(false);
  setMembersError(std::nullopt);
  setNodeName(std::nullopt);
  setNodeTypeText(QStringLiteral("--"));
}

// --- Connect road.

void NetworkModel::failRoad(const std::string& text) {
  log(StoreLevel::error, text);
  setNetworkError(q(text));
  setBusy(false, false);
}

void NetworkModel::failRoad(const std::string& prefix, const api::ApiError& error) {
  // The user reads a fixed sentence; the log also keeps what the HTTP layer said.
  const auto text = prefix + error.userDescription();
  log(StoreLevel::error, withDetail(text, error.localizedDescription(), error.userDescription()));
  setNetworkError(q(text));
  setBusy(false, false);
}

void NetworkModel::connect() {
  if (isBusy_) return;
  if (!services_.api->authToken()) return;
  const auto road = ++roadGeneration_;
  setBusy(true, false);
  setNetworkError(std::nullopt);
  log(StoreLevel::info, "正在获取节点列表");
  auto post = handoff_.poster();
  services_.api->fetchNodes(3, [post, this, road](api::ApiResult<NodeListResponseV2Data> result) {
    post([this, road, result = std::move(result)]() mutable { handleNodeList(road, std::move(result)); });
  });
}

void NetworkModel::handleNodeList(std::uint64_t road, api::ApiResult<NodeListResponseV2Data> result) {
  if (road != roadGeneration_) return;
  if (!result) return failRoad("获取节点列表失败：", result.error());
  const auto& data = result.value();
  nodes_ = data.nodes;
  directNodes_ = data.direct;
  currentNodeType_ = data.nodeType;
  setNodeTypeText(q(nodeTypeLabel(currentNodeType_)));
  pickFastestNode(road, nodes_);
}

void NetworkModel::pickFastestNode(std::uint64_t road, std::vector<Node> nodes) {
  chooseFastestNode(*services_.prober, nodes, timings_.probeTimeout, this, [this, road](NodeChoice choice) {
    if (road != roadGeneration_) return;
    std::optional<Node> node;
    if (choice.best) {
      log(StoreLevel::info, "节点 " + choice.best->node.name + " 延迟最低（" + std::to_string(choice.best->latencyMs) + "ms），选它");
      node = choice.best->node;
    } else if (choice.fallback) {
      log(StoreLevel::warning, "所有节点延迟探测失败，回退到节点 " + choice.fallback->name);
      node = choice.fallback;
    }
    if (!node) return failRoad("没有可用的接入节点，请联系管理员。");
    selectedNode_ = node;
    setNodeName(q(node->name));
    acquireOverlayAddress(road, *node);
  });
}

void NetworkModel::acquireOverlayAddress(std::uint64_t road, Node node) {
  auto token = services_.api->authToken();
  if (!token) return failRoad("登录状态已失效，请重新登录。");
  auto identity = token->token;
  auto post = handoff_.poster();
  services_.api->acquireNetwork(services_.deviceName(), 3,
                                [post, this, road, node, identity](api::ApiResult<NetworkData> result) {
                                  post([this, road, node, identity, result = std::move(result)]() mutable {
                                    handleAcquire(road, node, identity, std::move(result));
                                  });
                                });
}

void NetworkModel::handleAcquire(std::uint64_t road, Node node, std::string identity, api::ApiResult<NetworkData> result) {
  if (road != roadGeneration_) return;
  if (!result) return failRoad("申请组网地址失败：", result.error());
  const auto& p = result.value();
  SessionValues values;
  values.serverIP = node.ip;
  values.serverPort = node.port;
  values.identity = std::move(identity);
  values.uniqId = p.uniqId;
  values.clusterID = p.clusterId;
  values.gw = p.gateway;
  values.internalIP = p.ip;
  values.internalMask = p.mask;
  values.routes = flattenRoutes(p.routes);
  values.teamDNS = p.teamDns;
  values.cipher = node.cipher;
  values.nodeName = node.name;
  log(StoreLevel::info, "组网地址 " + p.ip + "/" + std::to_string(p.mask) + "，节点 " + node.name);
  setOverlayAddress(q(p.ip));
  overlayRoad_ = road;
  values.direct = directNodes_;
  values.did = services_.deviceUUID();
  QPointer<NetworkModel> self(this);
  startTunnelWithProfile(*services_.profiles, values, [self, road](std::optional<ProfileError> error) {
    if (self) self->handleStart(road, error);
  });
}

void NetworkModel::handleStart(std::uint64_t road, std::optional<ProfileError> error) {
  if (road != roadGeneration_) {
    // The road was stopped (disconnect, logout) while the start was on its way: a tunnel it
    // brought up must not stay up, and the address it published has no tunnel behind it.
    if (!error) stopTunnelOfProfile(*services_.profiles);
    if (isDown(status_)) withdrawRoadAddress(road);
    return;
  }
  setBusy(false, false);
  if (error) {
    const auto text = "连接失败：" + error->message;
    log(StoreLevel::error, withDetail(text, error->detail, error->message));
    setNetworkError(q(text));
    // No tunnel carries the address this road published (a start that fails may leave the
    // status where it was, so the status handler would not clear it). A tunnel still up from
    // before gets its own address back from its profile at the next tick.
    withdrawRoadAddress(road);
    return;
  }
  manager_.reset();
  loadManager();
}

// --- Auto-connect.

void NetworkModel::autoConnectWhenReady(SystemExtensionInstaller& installer) {
  if (didAutoConnect_) return;
  QObject::disconnect(extensionReadyConnection_);
  QPointer<NetworkModel> self(this);
  auto ready = [self] {
    if (!self) return;
    QObject::disconnect(self->extensionReadyConnection_);
    if (!self->isConnected()) self->autoConnect();
  };
  if (installer.state().kind == SystemExtensionInstaller::Kind::activated) {
    ready();
    return;
  }
  extensionReadyConnection_ = QObject::connect(&installer, &SystemExtensionInstaller::stateChanged, this,
                                               [ready](const SystemExtensionInstaller::State& state) {
                                                 if (state.kind == SystemExtensionInstaller::Kind::activated) ready();
                                               });
}

void NetworkModel::autoConnect() {
  didAutoConnect_ = true;
  if (autoConnectTask_ || isConnected()) return;
  setAutoConnecting(true);
  log(StoreLevel::info, "开始自动连接组网");
  auto task = std::make_shared<AutoConnectTask>();
  autoConnectTask_ = task;
  std::weak_ptr<AutoConnectTask> weak = task;
  if (!services_.autoConnectPause) {
    task->pause = new QTimer(this);
    task->pause->setSingleShot(true);
    task->pause->setTimerType(Qt::PreciseTimer);
    QObject::connect(task->pause, &QTimer::timeout, this, [this, weak] { autoConnectPauseElapsed(weak); });
  }
  QTimer::singleShot(0, this, [this, weak] {
    if (auto task = weak.lock(); task && !task->ended) runAutoConnectStep(task);
  });
}

void NetworkModel::runAutoConnectStep(const std::shared_ptr<AutoConnectTask>& task) {
  if (task->cancelled || isConnected()) return endAutoConnect(task);
  connect();
  const auto delay = timings_.autoConnectDelays[task->attempt];
  if (task->pause) return task->pause->start(delay);
  services_.autoConnectPause(delay, [self = QPointer<NetworkModel>(this), weak = std::weak_ptr<AutoConnectTask>(task)] {
    if (self) self->autoConnectPauseElapsed(weak);
  });
}

void NetworkModel::autoConnectPauseElapsed(const std::weak_ptr<AutoConnectTask>& weak) {
  auto task = weak.lock();
  if (!task || task->ended) return;
  // After the pause: done when connected or after the last try, else the next try.
  if (isConnected() || task->attempt + 1 >= timings_.autoConnectDelays.size()) return endAutoConnect(task);
  ++task->attempt;
  runAutoConnectStep(task);
}

void NetworkModel::endAutoConnect(const std::shared_ptr<AutoConnectTask>& task) {
  if (task->ended) return;
  task->ended = true;
  if (task->pause) {
    task->pause->stop();
    task->pause->deleteLater();
    task->pause = nullptr;
  }
  if (autoConnectTask_ == task) {
    autoConnectTask_.reset();
    setAutoConnecting(false);
  }
}

// --- Node type.

void NetworkModel::checkNodeType() {
  if (isCheckingNodeType_ || isBusy_ || isAutoConnecting_ || status_ != TunnelStatus::connected) return;
  isCheckingNodeType_ = true;
  auto post = handoff_.poster();
  services_.api->fetchNodes(3, [post, this](api::ApiResult<NodeListResponseV2Data> result) {
    post([this, result = std::move(result)]() mutable { nodeTypeCheckDidLoad(std::move(result)); });
  });
}

void NetworkModel::nodeTypeCheckDidLoad(api::ApiResult<NodeListResponseV2Data> result) {
  isCheckingNodeType_ = false;
  if (!result) {
    log(StoreLevel::debug, "检查节点类型失败：" + result.error().localizedDescription());
    return;
  }
  const auto& data = result.value();
  if (data.nodes.empty() || !data.nodeType) return;
  const auto type = *data.nodeType;
  if (!currentNodeType_) {
    currentNodeType_ = type;
    setNodeTypeText(q(nodeTypeLabel(type)));
    return;
  }
  if (type == *currentNodeType_) return;
  if (status_ != TunnelStatus::connected || isBusy_) return;
  log(StoreLevel::info, "节点类型已从" + nodeTypeLabel(currentNodeType_) + "变为" + nodeTypeLabel(type) + "，重新连接以切换节点");
  disconnect();
  reconnectAfterNodeTypeChange();
}

void NetworkModel::reconnectAfterNodeTypeChange() {
  const auto generation = accountGeneration_;
  const auto deadline = monotonicNow() + timings_.nodeSwitchDeadline;
  auto timer = new QTimer(this);
  timer->setInterval(timings_.pollInterval);
  QObject::connect(timer, &QTimer::timeout, this, [this, timer, deadline, generation] {
    if (isBusy_ && monotonicNow() < deadline) return;
    timer->stop();
    timer->deleteLater();
    if (!isDown(status_)) {
      log(StoreLevel::warning, "切换节点时没能断开当前连接，继续使用当前节点");
      return;
    }
    // A logout (or session expiry) since the switch began: the user is gone, no reconnect.
    if (generation != accountGeneration_ || !services_.api->authToken()) return;
    autoConnect();
  });
  timer->start();
}

// --- Polling.

void NetworkModel::refreshStats() {
  if (!manager_ || statsInFlight_) return;
  statsInFlight_ = true;
  QPointer<NetworkModel> self(this);
  services_.profiles->sendProviderMessage("stats", [self](std::optional<QByteArray> reply, std::optional<ProfileError> error, QString) {
    if (!self) return;
    self->statsInFlight_ = false;
    if (error || !reply) return;
    auto counts = parseStatsReply(std::string_view(reply->constData(), static_cast<std::size_t>(reply->size())));
    // A reply that lands after the tunnel went down must not bring old counters back.
    if (!counts || !self->isConnected()) return;
    self->setTraffic(counts->upload, counts->download);
  });
}

void NetworkModel::setTunnelLogsWanted(bool wanted) {
  if (wanted == tunnelLogsWanted_) return;
  tunnelLogsWanted_ = wanted;
  // What came while nobody read is taken now, not a tick later.
  if (wanted && connectedAtMonotonic_ && isConnected()) pullTunnelLogs();
}

void NetworkModel::pullTunnelLogs() {
  if (!manager_ || logsInFlight_ || !tunnelLogsWanted_) return;
  logsInFlight_ = true;
  const auto message = "logs:" + std::to_string(lastTunnelLogSeq_);
  QPointer<NetworkModel> self(this);
  const auto cursorInstance = tunnelLogInstance_;
  services_.profiles->sendProviderMessage(
      QByteArray::fromStdString(message),
      [self, cursorInstance](std::optional<QByteArray> reply, std::optional<ProfileError> error, QString instance) {
        if (!self) return;
        self->logsInFlight_ = false;
        if (error || !reply || reply->isEmpty()) return;
        // The cursor sent and the records returned must belong to one daemon process, and it
        // must still be the cursor's: anything else would move the cursor wrongly.
        if (instance != cursorInstance || instance != self->tunnelLogInstance_) return;
        auto records = TunnelLog::decodeRecords(std::string_view(reply->constData(), static_cast<std::size_t>(reply->size())));
        if (!records || records->empty()) return;
        for (const auto& record : *records) {
          // Records at or below the cursor were taken already (a reply to an older cursor).
          if (record.s <= self->lastTunnelLogSeq_) continue;
          self->services_.appendTunnelRecord(storeLevelOfRecord(record.l), storeMessageOfRecord(record), record.t);
        }
        self->lastTunnelLogSeq_ = std::max(self->lastTunnelLogSeq_, records->back().s);
      });
}

void NetworkModel::pushLogLevel() {
  if (!manager_) return;
  const auto level = services_.tunnelLogLevel();
  if (pushedLogLevel_ == level) return;
  pushedLogLevel_ = level;
  TunnelLog::setMinimumLevel(level);
  services_.profiles->sendProviderMessage(QByteArray("level:") + QByteArray(logLevelName(level).data(), static_cast<qsizetype>(logLevelName(level).size())),
                                          [](std::optional<QByteArray>, std::optional<ProfileError>, QString) {});
}

// --- Members.

void NetworkModel::loginCompleted() {
  // Replies asked for before this login (without its token) belong to no account of ours.
  ++accountGeneration_;
  setMembersLoading(false);
  setMembersError(std::nullopt);
  // A tunnel that was up before the login (the program started signed out while the daemon held
  // one) brings no status change that would fetch the members, so fetch them now.
  if (isConnected()) refreshMembers();
}

void NetworkModel::refreshMembers() {
  if (isMembersLoading_) return;
  setMembersLoading(true);
  setMembersError(std::nullopt);
  const auto generation = accountGeneration_;
  auto post = handoff_.poster();
  services_.api->fetchPeers(3, [post, this, generation](api::ApiResult<PeersData> result) {
    post([this, generation, result = std::move(result)]() mutable { peersDidLoad(generation, std::move(result)); });
  });
}

// A large organisation's peers reply is made into cards a slice at a time, each slice in its own
// pass of the event loop, so the window keeps painting and answering meanwhile; the list is
// published once, whole.
constexpr std::size_t kMemberSlice = 250;

struct MembersBuild {
  std::uint64_t number = 0;
  std::int64_t generation = 0;
  PeersData peers;
  MemberCardContext context;
  std::size_t devicesDone = 0;
  std::size_t edgesDone = 0;
  std::vector<MemberCard> cards;
};

void NetworkModel::peersDidLoad(std::int64_t generation, api::ApiResult<PeersData> result) {
  if (generation != accountGeneration_) return;
  if (!result) {
    setMembersLoading(false);
    const auto& error = result.error();
    const auto text = "获取组网成员失败：" + error.userDescription();
    setMembersError(q(text));
    log(StoreLevel::warning, withDetail(text, error.localizedDescription(), error.userDescription()));
    return;
  }
  auto build = std::make_shared<MembersBuild>();
  build->number = ++membersBuild_;
  build->generation = generation;
  build->peers = std::move(result.value());
  build->context.now = services_.wallClock();
  build->context.currentDeviceId = services_.deviceUUID();
  build->context.platformDisplayName = services_.platformDisplayName;
  build->cards.reserve(build->peers.devices.size() + build->peers.edges.size());
  buildMemberSlice(std::move(build));
}

void NetworkModel::buildMemberSlice(std::shared_ptr<MembersBuild> build) {
  // A logout or a newer reply since: this one is no longer wanted.
  if (build->number != membersBuild_ || build->generation != accountGeneration_) return;
  // Devices first, then sites, in the reply's order, as makeMemberCards lays them out.
  PeersData slice;
  auto& peers = build->peers;
  const auto devices = std::min(kMemberSlice, peers.devices.size() - build->devicesDone);
  slice.devices.assign(std::make_move_iterator(peers.devices.begin() + std::ptrdiff_t(build->devicesDone)),
                       std::make_move_iterator(peers.devices.begin() + std::ptrdiff_t(build->devicesDone + devices)));
  build->devicesDone += devices;
  const auto edges = std::min(kMemberSlice - devices, peers.edges.size() - build->edgesDone);
  slice.edges.assign(std::make_move_iterator(peers.edges.begin() + std::ptrdiff_t(build->edgesDone)),
                     std::make_move_iterator(peers.edges.begin() + std::ptrdiff_t(build->edgesDone + edges)));
  build->edgesDone += edges;
  for (auto& card : makeMemberCards(slice, build->context)) build->cards.push_back(std::move(card));
  if (build->devicesDone < peers.devices.size() || build->edgesDone < peers.edges.size()) {
    QMetaObject::invokeMethod(this, [this, build] { buildMemberSlice(build); }, Qt::QueuedConnection);
    return;
  }
  // Each slice came out in the order of its own groups; across slices the groups are merged,
  // keeping the reply's order within each, which is the order of the whole reply made at once.
  // A few groups: each card's place is counted out, then the cards are swapped into their places
  // where they lie (a merge sort moves a card, strings and all, a dozen times at 2,000 members,
  // through a buffer as large as the list that the pass would touch for the first time).
  auto& cards = build->cards;
  std::vector<std::size_t> place(cards.size());
  std::vector<std::size_t> next;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const auto g = std::size_t(memberCardGroup(cards[i]));
    place[i] = g;
    if (g + 1 >= next.size()) next.resize(g + 2, 0);
    ++next[g + 1];
  }
  for (std::size_t g = 1; g < next.size(); ++g) next[g] += next[g - 1];
  for (auto& p : place) p = next[p]++;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    while (place[i] != i) {
      const std::size_t j = place[i];
      std::swap(cards[i], cards[j]);
      std::swap(place[i], place[j]);
    }
  }
  publishMembers(std::move(cards));
}

void NetworkModel::publishMembers(std::vector<MemberCard> cards) {
  members_ = std::move(cards);
  memberIndex_.clear();
  memberIndex_.reserve(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) memberIndex_.emplace(members_[i].id, i);
  setMembersLoading(false);
  // The sites' checks start with the list: one change for the screens, not two.
  probeMembers();
  emit membersChanged();
}

void NetworkModel::applyToMember(std::uint64_t refresh, const std::string& id,
                                 const std::function<void(MemberCard&)>& change) {
  // A probe of an earlier list lands on a card of the same id in a newer one, where a slow
  // time-out would overwrite a fresh answer: only the current list's probes count.
  if (refresh != membersRefresh_) return;
  const auto found = memberIndex_.find(id);
  if (found == memberIndex_.end()) return;
  change(members_[found->second]);
  // Only this card changed: a screen showing hundreds of members updates one card, not the list.
  emit memberChanged(int(found->second));
}

void NetworkModel::retireMemberProbes() {
  ++membersRefresh_;
  // Attempts of the old list that have not started yet are not made at all.
  if (memberProbesCancel_) *memberProbesCancel_ = true;
  memberProbesCancel_ = std::make_shared<bool>(false);
}

void NetworkModel::probeMembers() {
  retireMemberProbes();
  const auto refresh = membersRefresh_;
  const auto cancel = memberProbesCancel_;
  for (auto& card : members_) {
    if (!card.probeAddress || card.probeAddress->empty()) continue;
    const auto host = q(*card.probeAddress);
    const auto id = card.id;
    if (card.isDevice) {
      if (!card.isOnline) continue;
      services_.prober->probe(
          host, timings_.remoteDesktopPort, timings_.probeTimeout, this,
          [this, refresh, id](ProbeResult r) {
            applyToMember(refresh, id, [&](MemberCard& c) { c.isRemoteDesktopAvailable = r.connected; });
          },
          cancel);
      services_.prober->probe(
          host, timings_.fileSharePort, timings_.probeTimeout, this,
          [this, refresh, id](ProbeResult r) {
            applyToMember(refresh, id, [&](MemberCard& c) { c.isFileShareAvailable = r.connected; });
          },
          cancel);
      continue;
    }
    card.probeStatus = MemberCard::ProbeStatus::checking;
    services_.prober->probe(
        host, timings_.siteProbePort, timings_.probeTimeout, this,
        [this, refresh, id](ProbeResult r) {
          applyToMember(refresh, id, [&](MemberCard& c) {
            c.probeLatencyMs = r.latencyMs;
            c.probeStatus = r.connected ? MemberCard::ProbeStatus::connected : MemberCard::ProbeStatus::failed;
          });
        },
        cancel);
  }
}

}  // namespace veltrune::network
