#pragma once
// The program's one network model: what the screens show about the tunnel (status, online time,
// traffic, node, overlay address, errors, members) and every road that changes it (connect,
// auto-connect, node-type check, disconnect, polling of the running tunnel).
//
// Threads: main thread only. API replies, probe results and profile completions are handed to
// it; a reply for a road that was stopped meanwhile (a newer road, a disconnect, a logout) is
// dropped by its road generation, and a tunnel start that such a road still made is stopped.
//
// Tunnel log cursor: the daemon outlives a tunnel run and numbers its records from 1 per
// process. The cursor therefore belongs to the daemon process that the control connection
// names (ProfileControl::instance): it survives a disconnect, so no record is read twice, and
// starts again at 0 when another daemon process answers, so a restarted daemon's records are
// read from its first one. At most one "logs:" request is in flight, and logs are asked for only
// while someone reads them (setTunnelLogsWanted): the daemon keeps its records meanwhile, and the
// first tick after the page opens takes what came in between. At most one "stats" request is in
// flight too.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Core/ApiClient.h"
#include "App/Network/MainThreadHandoff.h"
#include "App/Network/NetworkRules.h"
#include "App/Network/ProfileControl.h"
#include "App/Network/Subnet.h"
#include "App/Network/TcpProbe.h"

namespace veltrune::network {

class SystemExtensionInstaller;
struct MembersBuild;

// What the model needs from the rest of the program; the program's wiring fills it from the
// app log, the log store and the device identity, tests with their own.
struct NetworkServices {
  api::APIClient* api = nullptr;         // required
  ProfileControl* profiles = nullptr;    // required
  TcpProber* prober = nullptr;           // required
  std::function<void(StoreLevel, const std::string&)> log;
  // A tunnel record for the log store: level, message, time in seconds since 1970.
  std::function<void(StoreLevel, const std::string&, double)> appendTunnelRecord;
  std::function<std::string()> deviceName;
  std::function<std::string()> deviceUUID;
  std::function<std::string(const std::string&)> platformDisplayName;
  // The level to hand to the daemon, asked at every tick while connected; it must not read a
  // file. Default: TunnelLog::configuredLevel (kept current by the shared settings file's watch).
  std::function<LogLevel()> tunnelLogLevel;
  std::function<double()> wallClock;             // seconds since 1970; default: the system clock
  std::function<std::chrono::steady_clock::time_point()> monotonicClock;  // default: steady_clock
  // Starts the pause of the automatic connect before its next step: calls `elapsed` on the main
  // thread once `delay` has passed. Default: a timer of the model's own. A call after the model or
  // its task is gone does nothing.
  std::function<void(std::chrono::milliseconds delay, std::function<void()> elapsed)> autoConnectPause;
};

// Durations and ports; tests shrink the times and point the probes at their own listeners.
struct NetworkTimings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds nodeTypeCheckInterval{60000};
  std::chrono::milliseconds disconnectDeadline{8000};
  std::chrono::milliseconds pollInterval{200};
  std::chrono::milliseconds nodeSwitchDeadline{10000};
  std::vector<std::chrono::milliseconds> autoConnectDelays{std::chrono::seconds(5),  std::chrono::seconds(10),
                                                           std::chrono::seconds(20), std::chrono::seconds(30),
                                                           std::chrono::seconds(60), std::chrono::seconds(60),
                                                           std::chrono::seconds(60)};
  double probeTimeout = kProbeTimeout;
  int remoteDesktopPort = kRemoteDesktopPort;
  int fileSharePort = kFileSharePort;
  int siteProbePort = kSiteProbePort;
};

class NetworkModel : public QObject {
  Q_OBJECT
 public:
  NetworkModel(NetworkServices services, NetworkTimings timings = {}, QObject* parent = nullptr);
  ~NetworkModel() override;

  // --- Published state.
  TunnelStatus status() const { return status_; }
  bool isBusy() const { return isBusy_; }
  bool isDisconnecting() const { return isDisconnecting_; }
  std::optional<QDateTime> connectedAt() const { return connectedAt_; }
  const QString& onlineDurationText() const { return onlineDurationText_; }
  const std::vector<MemberCard>& members() const { return members_; }
  bool isMembersLoading() const { return isMembersLoading_; }
  const std::optional<QString>& membersErrorMessage() const { return membersErrorMessage_; }
  const std::optional<QString>& networkErrorMessage() const { return networkErrorMessage_; }
  const std::optional<QString>& nodeName() const { return nodeName_; }
  const QString& nodeTypeText() const { return nodeTypeText_; }
  const std::optional<QString>& overlayAddress() const { return overlayAddress_; }
  std::uint64_t uploadBytes() const { return uploadBytes_; }
  std::uint64_t downloadBytes() const { return downloadBytes_; }
  bool isAutoConnecting() const { return isAutoConnecting_; }
  // The tunnel device's name as the daemon gives it ("" before a daemon said), and this machine's
  // networks without it: the overlay is no local network to overlap a site with.
  QString tunnelInterface() const { return services_.profiles->daemonFacts().interfaceName; }
  std::vector<InterfaceSubnet> localSubnets() const { return localIPv4Subnets(tunnelInterface().toStdString()); }

  // --- Computed.
  bool isConnected() const { return countsAsConnected(status_); }
  QString statusText() const;
  bool canToggleConnection() const;
  static QString formatBytes(std::uint64_t bytes);

  // --- Roads.
  void connect();
  void disconnect();
  void autoConnect();
  void autoConnectWhenReady(SystemExtensionInstaller& installer);
  void cancelAutoConnect();
  void resetAccountState();
  void refreshMembers();
  // A login has just completed (password or single sign-on).
  void loginCompleted();
  // Whether the tunnel's log records are read (the logs page is shown): they are pulled at each
  // tick while wanted, at once when it becomes so, and not at all otherwise.
  void setTunnelLogsWanted(bool wanted);

  // The program's one prober (the screens' site checks and the diagnosis share its cap).
  TcpProber& prober() const { return *services_.prober; }

  // --- Inner state, read by tests and the diagnosis of problems.
  const std::vector<Node>& nodes() const { return nodes_; }
  const std::optional<Node>& selectedNode() const { return selectedNode_; }
  std::optional<std::int64_t> currentNodeType() const { return currentNodeType_; }
  std::uint64_t lastTunnelLogSeq() const { return lastTunnelLogSeq_; }
  const QString& tunnelLogInstance() const { return tunnelLogInstance_; }
  std::optional<LogLevel> pushedLogLevel() const { return pushedLogLevel_; }
  std::int64_t accountGeneration() const { return accountGeneration_; }
  bool didAutoConnect() const { return didAutoConnect_; }
  // Runs the ticker's work now (tests drive it by hand as well).
  void tick();

 signals:
  void statusChanged(veltrune::platform::control::TunnelStatus status);
  void busyChanged();
  void connectedAtChanged();
  void onlineDurationTextChanged(const QString& text);
  // The list was replaced, or cards changed all at once (the sites' checks starting).
  void membersChanged();
  // One card of the same list changed in place (a probe result): members()[index].
  void memberChanged(int index);
  void membersLoadingChanged();
  void membersErrorMessageChanged();
  void networkErrorMessageChanged();
  void nodeNameChanged();
  void nodeTypeTextChanged();
  void overlayAddressChanged();
  void trafficChanged();
  void autoConnectingChanged(bool isAutoConnecting);

 private:
  struct AutoConnectTask;

  // Status and profile.
  void updateStatus(TunnelStatus status);
  void loadManager();
  void recoverOverlayAddressIfNeeded();
  void recoverOverlayAddress(const std::optional<platform::control::TunnelProfile>& profile);
  void verifyDisconnected();
  void onDaemonInstance(const QString& instance);

  // Connect road.
  void handleNodeList(std::uint64_t road, api::ApiResult<NodeListResponseV2Data> result);
  void pickFastestNode(std::uint64_t road, std::vector<Node> nodes);
  void acquireOverlayAddress(std::uint64_t road, Node node);
  void handleAcquire(std::uint64_t road, Node node, std::string identity, api::ApiResult<NetworkData> result);
  void handleStart(std::uint64_t road, std::optional<ProfileError> error);
  void failRoad(const std::string& text);
  void failRoad(const std::string& prefix, const api::ApiError& error);
  void withdrawRoadAddress(std::uint64_t road);

  // Auto-connect and node type.
  void runAutoConnectStep(const std::shared_ptr<AutoConnectTask>& task);
  void autoConnectPauseElapsed(const std::weak_ptr<AutoConnectTask>& weak);
  void endAutoConnect(const std::shared_ptr<AutoConnectTask>& task);
  void checkNodeType();
  void nodeTypeCheckDidLoad(api::ApiResult<NodeListResponseV2Data> result);
  void reconnectAfterNodeTypeChange();

  // Polling.
  void refreshStats();
  void pullTunnelLogs();
  void pushLogLevel();

  // Members.
  void peersDidLoad(std::int64_t generation, api::ApiResult<PeersData> result);
  void probeMembers();
  void retireMemberProbes();
  void buildMemberSlice(std::shared_ptr<MembersBuild> build);
  void publishMembers(std::vector<MemberCard> cards);
  void applyToMember(std::uint64_t refresh, const std::string& id, const std::function<void(MemberCard&)>& change);

  void log(StoreLevel level, const std::string& text) const;
  void setBusy(bool busy, bool disconnecting);
  void setNetworkError(std::optional<QString> text);
  void setNodeName(std::optional<QString> name);
  void setNodeTypeText(const QString& text);
  void setOverlayAddress(std::optional<QString> address);
  void setOnlineDurationText(const QString& text);
  void setTraffic(std::uint64_t upload, std::uint64_t download);
  void setAutoConnecting(bool value);
  void setMembersLoading(bool value);
  void setMembersError(std::optional<QString> text);
  std::chrono::steady_clock::time_point monotonicNow() const;

  NetworkServices services_;
  NetworkTimings timings_;
  MainThreadHandoff handoff_;

  TunnelStatus status_ = TunnelStatus::invalid;
  bool isBusy_ = false;
  bool isDisconnecting_ = false;
  std::optional<QDateTime> connectedAt_;
  std::optional<std::chrono::steady_clock::time_point> connectedAtMonotonic_;
  QString onlineDurationText_ = QStringLiteral("--:--:--");
  std::vector<MemberCard> members_;
  std::unordered_map<std::string, std::size_t> memberIndex_;  // id to its first card in members_
  std::uint64_t membersBuild_ = 0;  // a peers reply being made into cards counts while current
  bool isMembersLoading_ = false;
  std::optional<QString> membersErrorMessage_;
  std::optional<QString> networkErrorMessage_;
  std::optional<QString> nodeName_;
  QString nodeTypeText_ = QStringLiteral("--");
  std::vector<Node> nodes_;
  DirectSites directNodes_;
  std::optional<Node> selectedNode_;
  std::optional<std::int64_t> currentNodeType_;
  std::optional<std::chrono::steady_clock::time_point> nextNodeTypeCheckAt_;
  bool isCheckingNodeType_ = false;
  QTimer ticker_;
  std::optional<platform::control::TunnelProfile> manager_;  // the profile as last loaded
  std::optional<QString> overlayAddress_;
  std::uint64_t uploadBytes_ = 0;
  std::uint64_t downloadBytes_ = 0;
  bool isRecoveringOverlayAddress_ = false;
  std::optional<LogLevel> pushedLogLevel_;
  std::uint64_t lastTunnelLogSeq_ = 0;
  QString tunnelLogInstance_;
  bool logsInFlight_ = false;
  bool tunnelLogsWanted_ = false;
  bool statsInFlight_ = false;
  std::int64_t accountGeneration_ = 0;
  bool isAutoConnecting_ = false;
  std::shared_ptr<AutoConnectTask> autoConnectTask_;
  QMetaObject::Connection extensionReadyConnection_;
  bool didAutoConnect_ = false;
  std::uint64_t roadGeneration_ = 0;  // a connect road runs while its number is the current one
  std::uint64_t overlayRoad_ = 0;     // the road that published overlayAddress_ (0: none)
  std::uint64_t membersRefresh_ = 0;  // probe results count only for the current members list
  ProbeCancel memberProbesCancel_;
};

}  // namespace veltrune::network
