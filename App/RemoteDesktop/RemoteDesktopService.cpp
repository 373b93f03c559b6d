#include "App/RemoteDesktop/RemoteDesktopService.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStringList>
#include <QThreadPool>
#include <QTime>

#include <algorithm>
#include <utility>

#include "App/Core/AppLog.h"
#include "App/Core/AppSettings.h"
#include "App/Core/MainThread.h"
#include "App/Core/Notifications.h"
#include "App/Core/SpacedText.h"
#include "App/RemoteDesktop/HostRules.h"
#include "App/RemoteDesktop/PinRules.h"
#include "App/RemoteDesktop/Protocol.h"

namespace veltrune::rd {

const QString RemoteDesktopService::kOverlayWaitText =
    QStringLiteral("已勾选仅允许组网内访问，连上组网后自动开始监听。");
const QString RemoteDesktopService::kRebindText = QStringLiteral("正在重新绑定监听地址。");

namespace {

const QString kTitle = QStringLiteral("远程桌面");

class ServerHost final : public HostHandle {
 public:
  ServerHost(const HostSettings& settings, HostDependencies dependencies) : server_(settings, std::move(dependencies)) {
    // The adapter owns the server, and a destroyed server calls nothing, so `this` stays valid.
    server_.onStatusChange = [this](const HostStatus& s) { if (onStatusChange) onStatusChange(s); };
    server_.onClientsChange = [this](const std::vector<ConnectedClient>& c) {
      if (onClientsChange) onClientsChange(c);
    };
    server_.onStatsChange = [this](const StreamStats& s) { if (onStatsChange) onStatsChange(s); };
    server_.onViewerRejected = [this](const std::string& e, const std::string& r) {
      if (onViewerRejected) onViewerRejected(e, r);
    };
    server_.onViewerConnected = [this](const std::string& n) {
      if (onViewerConnected) onViewerConnected(n);
    };
    server_.onViewerDisconnected = [this](const std::string& n) {
      if (onViewerDisconnected) onViewerDisconnected(n);
    };
  }
  void start() override { server_.start(); }
  void stop(std::function<void()> completion) override { server_.stop(std::move(completion)); }

 private:
  HostServer server_;
};

bool sameAddress(const std::optional<QString>& a, const std::optional<QString>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

HostFactory hostFactory(HostDependencies dependencies) {
  return [dependencies = std::move(dependencies)](const HostSettings& settings) -> std::unique_ptr<HostHandle> {
    return std::make_unique<ServerHost>(settings, dependencies);
  };
}

HostFactory systemHostFactory() { return hostFactory(HostDependencies::system()); }

RemoteDesktopService::RemoteDesktopService(AppSettings& settings, Dependencies dependencies,
                                           QObject* parent)
    : QObject(parent), settings_(settings), deps_(std::move(dependencies)) {
  if (!deps_.makeHost) deps_.makeHost = systemHostFactory();
  if (!deps_.clock) deps_.clock = std::chrono::steady_clock::now;
  if (!deps_.log) deps_.log = [](LogEntry::Level level, const QString& text) { appLog(level, text); };
  if (!deps_.permissions) deps_.permissions = makeX11HostPermissions();
  if (!deps_.hostSettings) deps_.hostSettings = hostSettingsFromEnvironment;
  if (!deps_.notify) {
    deps_.notify = [settings = &settings_](const QString& title, const QString& body) {
      veltrune::notify(*settings, title, body);
    };
  }
  if (!deps_.copyText) {
    deps_.copyText = [](const QString& text) {
      QClipboard* clipboard = QGuiApplication::clipboard();
      if (clipboard == nullptr) return;
      clipboard->clear();
      clipboard->setText(text);
    };
  }
  if (!deps_.randomPin) deps_.randomPin = [] { return rd::randomPin(); };

  // The first look at the display; until it answers, no display is known.
  lookAtDisplay(false);
  pin_ = currentPin();

  permissionTimer_.setInterval(deps_.permissionInterval);
  connect(&permissionTimer_, &QTimer::timeout, this, &RemoteDesktopService::refreshInputPermission);

  wake_.setSingleShot(true);
  // A deadline is a promise to the user ("retry in 30 s"); a coarse timer may come early.
  wake_.setTimerType(Qt::PreciseTimer);
  connect(&wake_, &QTimer::timeout, this, &RemoteDesktopService::scheduleStep);

  // The settings that decide whether a host should run. The page and the tray ask for a restart
  // on their own when they change them; this step only follows a change made anywhere else, and
  // runs queued so that a restart asked for in the same turn is not taken for a second change.
  connect(&settings_, &AppSettings::changed, this, [this](AppSettings::Key key) {
    if (key == AppSettings::Key::remoteDesktopEnabled || key == AppSettings::Key::remoteDesktopOverlayOnly) {
      scheduleStep();
    }
  });
}

RemoteDesktopService::~RemoteDesktopService() {
  permissionTimer_.stop();
  wake_.stop();
  // Destroying a host stops it; none of them calls back afterwards.
  server_ = nullptr;
  stoppingServer_ = nullptr;
  hosts_.clear();
}

void RemoteDesktopService::attach(HostNetworkState* network, HostLoginState* app) {
  if (network_) disconnect(network_, nullptr, this, nullptr);
  if (app_) disconnect(app_, nullptr, this, nullptr);
  network_ = network;
  app_ = app;
  attached_ = true;
  // The address row and captions follow the network and the login at once; the host follows
  // them in a step of its own.
  if (network_) {
    connect(network_, &HostNetworkState::changed, this, &RemoteDesktopService::changed);
    connect(network_, &HostNetworkState::changed, this, &RemoteDesktopService::scheduleStep);
  }
  if (app_) {
    connect(app_, &HostLoginState::changed, this, &RemoteDesktopService::changed);
    connect(app_, &HostLoginState::changed, this, &RemoteDesktopService::scheduleStep);
  }
  coordinate();
}

// ---- coordination --------------------------------------------------------------------------

void RemoteDesktopService::scheduleStep() {
  if (!attached_ || stepQueued_) return;
  stepQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        stepQueued_ = false;
        coordinate();
      },
      Qt::QueuedConnection);
}

std::optional<RemoteDesktopService::TimePoint> RemoteDesktopService::nextWake() const {
  std::optional<TimePoint> next;
  const auto consider = [&](TimePoint deadline) {
    if (!next || deadline < *next) next = deadline;
  };
  const TimePoint now = deps_.clock();
  // Only deadlines still ahead: one that has passed was acted on by the step that saw it, or
  // waits for a step that has a reason to look (a hung stop matters only to the next start).
  if (stoppingServer_ != nullptr && stoppingSince_) {
    const auto giveUp = *stoppingSince_ + std::chrono::duration_cast<TimePoint::duration>(
                                              std::chrono::duration<double>(kStopPatienceSeconds));
    if (giveUp > now) consider(giveUp);
  }
  if (status_.kind == HostStatus::Kind::failed && faultedAt_) {
    const int index = std::clamp(consecutiveFaults_ - 1, 0, 3);
    const auto retry = *faultedAt_ + std::chrono::seconds(kBackOffSeconds[index]);
    if (retry > now) consider(retry);
  }
  return next;
}

void RemoteDesktopService::armWake() {
  const auto next = nextWake();
  if (!next) {
    wake_.stop();
    return;
  }
  // Rounded up: a wake-up a fraction of a millisecond early would find the deadline not yet due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - deps_.clock());
  wake_.start(std::max(left, std::chrono::milliseconds(1)));
}

void RemoteDesktopService::coordinate() {
  const bool networkUp = network_ && network_->isConnected();
  const std::optional<QString> address = bindAddress();
  HostHandle* const current = server_;
  const bool restart = restartRequested_;
  restartRequested_ = false;  // consumed by every step, whichever branch follows

  const auto resetFaults = [this] {
    consecutiveFaults_ = 0;
    faultedAt_.reset();
    // A failure is about a host that should run. Once none should, the caption must not go on
    // saying "无法启动" (the failed host is already retired, so no stop would replace it).
    if (status_.kind == HostStatus::Kind::failed) publishStatus(HostStatus{});
  };

  if (!settings_.remoteDesktopEnabled()) {
    if (current != nullptr) stopServer();
    setStoppedReason(std::nullopt);
    resetFaults();
  } else if (!app_ || !app_->isLoggedIn()) {
    if (current != nullptr) {
      log(LogEntry::Level::info, QStringLiteral("已退出登录，远程桌面主机随之停止"));
      stopServer();
    }
    setStoppedReason(std::nullopt);
    resetFaults();
  } else if (settings_.remoteDesktopOverlayOnly() && (!networkUp || !address)) {
    if (current != nullptr) {
      log(LogEntry::Level::info, QStringLiteral("组网已断开，远程桌面主机随之停止"));
      stopServer();
    }
    setStoppedReason(kOverlayWaitText);
    resetFaults();
  } else if (current == nullptr) {
    if (!isWaitingForStop() && isRetryDue()) {
      if (settings_.remoteDesktopOverlayOnly() && !wasNetworkRunning_) {
        log(LogEntry::Level::info, QStringLiteral("组网已连接，按上次选择自动启用远程桌面"));
      }
      startServer();
    }
  } else {
    bool rebind = false;
    if (settings_.remoteDesktopOverlayOnly() && !sameAddress(address, boundAddress_)) {
      log(LogEntry::Level::info, QStringLiteral("组网地址已变更，远程桌面重新绑定"));
      rebind = true;
    } else if (restart) {
      rebind = true;
    } else {
      (void)isWaitingForStop();  // forgets a stop that hangs
    }
    if (rebind) {
      stopServer();
      setStoppedReason(kRebindText);
    }
  }
  wasNetworkRunning_ = networkUp;
  armWake();
}

void RemoteDesktopService::requestRestart() {
  restartRequested_ = true;
  consecutiveFaults_ = 0;
  faultedAt_.reset();
  coordinate();
}

void RemoteDesktopService::startServer() {
  if (server_ != nullptr || stoppingServer_ != nullptr) {
    log(LogEntry::Level::debug, QStringLiteral("远程桌面主机还在跑或端口还没放开，这一拍不起"));
    return;
  }
  setStoppedReason(std::nullopt);
  publishPin(currentPin());
  boundAddress_ = bindAddress();
  std::optional<std::string> bind;
  if (boundAddress_) bind = boundAddress_->toStdString();
  HostSettings hostSettings = deps_.hostSettings(pin_.toStdString(), bind);

  std::unique_ptr<HostHandle> host = deps_.makeHost(hostSettings);
  HostHandle* raw = host.get();
  QPointer<RemoteDesktopService> self(this);
  host->onStatusChange = [self, raw](const HostStatus& report) {
    if (self) self->applyStatus(raw, report);
  };
  host->onClientsChange = [self, raw](const std::vector<ConnectedClient>& clients) {
    if (self) self->applyClients(raw, clients);
  };
  host->onStatsChange = [self, raw](const StreamStats& stats) {
    if (self) self->applyStats(raw, stats);
  };
  // The viewer reports hold nothing of the service: they only notify.
  auto notifier = deps_.notify;
  host->onViewerConnected = [notifier](const std::string& name) {
    notifier(kTitle, fromUtf8(name) + QStringLiteral(" 已连接到你的桌面。"));
  };
  host->onViewerDisconnected = [notifier](const std::string& name) {
    notifier(kTitle, fromUtf8(name) + QStringLiteral(" 已断开。"));
  };
  host->onViewerRejected = [notifier](const std::string& endpoint, const std::string& reason) {
    notifier(kTitle, QStringLiteral("已拒绝来自 ") + fromUtf8(endpoint) + QStringLiteral(" 的连接：") +
                         fromUtf8(reason));
  };
  hosts_.push_back(std::move(host));
  server_ = raw;
  publishError(std::nullopt);
  // A host that starts may soon be given input to post: its row shows the answer as it is now.
  refreshInputPermission();
  raw->start();
}

void RemoteDesktopService::stopServer() {
  retireServer();
  publishViewers({});
  publishStats({});
  publishStatus(HostStatus{});
}

void RemoteDesktopService::retireServer() {
  if (server_ == nullptr) return;
  HostHandle* host = server_;
  server_ = nullptr;
  stoppingServer_ = host;
  stoppingSince_ = deps_.clock();
  QPointer<RemoteDesktopService> self(this);
  host->stop([self, host] {
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(), [self, host] { if (self) self->stopCompleted(host); }, Qt::QueuedConnection);
  });
  armWake();
}

void RemoteDesktopService::stopCompleted(HostHandle* host) {
  const bool wasWaitedFor = stoppingServer_ == host;
  if (wasWaitedFor) {
    stoppingServer_ = nullptr;
    stoppingSince_.reset();
  }
  dropHost(host);
  // The port is free: a start that waited for it may go ahead now.
  if (wasWaitedFor) scheduleStep();
  armWake();
}

void RemoteDesktopService::dropHost(HostHandle* host) {
  if (host == server_ || host == stoppingServer_) return;
  const auto it = std::find_if(hosts_.begin(), hosts_.end(),
                               [host](const auto& owned) { return owned.get() == host; });
  if (it == hosts_.end()) return;
  // Not from inside the host's own call chain: the stop completion already came through the
  // event queue, and the host is finished, so it goes now.
  std::unique_ptr<HostHandle> finished = std::move(*it);
  hosts_.erase(it);
  finished.reset();
}

bool RemoteDesktopService::isWaitingForStop() {
  if (stoppingServer_ == nullptr || !stoppingSince_) return false;
  const std::chrono::duration<double> elapsed = deps_.clock() - *stoppingSince_;
  if (elapsed.count() < kStopPatienceSeconds) return true;
  log(LogEntry::Level::warning, QStringLiteral("远程桌面的监听端口迟迟没有放开，不再等待"));
  // The abandoned host stays owned until its completion comes; it is not touched again.
  stoppingServer_ = nullptr;
  stoppingSince_.reset();
  return false;
}

bool RemoteDesktopService::isRetryDue() {
  if (status_.kind != HostStatus::Kind::failed || !faultedAt_) return true;
  const int index = std::clamp(consecutiveFaults_ - 1, 0, 3);
  const int delay = kBackOffSeconds[index];
  const std::chrono::duration<double> since = deps_.clock() - *faultedAt_;
  if (since.count() < delay) return false;
  log(LogEntry::Level::info, QStringLiteral("远程桌面主机已故障 ") + QString::number(delay) +
                                 QStringLiteral(" 秒，自动重试第 ") +
                                 QString::number(consecutiveFaults_) + QStringLiteral(" 次"));
  return true;
}

// ---- host reports --------------------------------------------------------------------------

void RemoteDesktopService::applyStatus(HostHandle* from, const HostStatus& report) {
  // A host that is no longer current (stopped, failed and retired, or abandoned) still reports
  // until it has stopped. Its "stopped" would replace "failed" right after every failure and so
  // defeat the back-off; the service publishes its own "stopped" when it stops a host anyway.
  if (from != server_) return;
  publishStatus(report);
  switch (report.kind) {
    case HostStatus::Kind::listening:
      consecutiveFaults_ = 0;
      faultedAt_.reset();
      break;
    case HostStatus::Kind::failed: {
      publishError(fromUtf8(report.text));
      consecutiveFaults_ += 1;
      faultedAt_ = deps_.clock();
      retireServer();  // arms the wake-up for the back-off as well
      break;
    }
    case HostStatus::Kind::stopped:
    case HostStatus::Kind::starting:
      break;
  }
}

void RemoteDesktopService::applyClients(HostHandle* from,
                                        const std::vector<ConnectedClient>& clients) {
  // A retired host's last (empty) list still empties the page after a failure, but never
  // overwrites the list of a newer host.
  if (from != server_ && server_ != nullptr) return;
  publishViewers(clients);
}

void RemoteDesktopService::applyStats(HostHandle* from, const StreamStats& stats) {
  if (from != server_ && server_ != nullptr) return;
  publishStats(stats);
}

// ---- captions ------------------------------------------------------------------------------

std::optional<QString> RemoteDesktopService::bindAddress() const {
  if (settings_.remoteDesktopOverlayOnly() && network_) return network_->overlayAddress();
  return std::nullopt;
}

QString RemoteDesktopService::statusText() const {
  switch (status_.kind) {
    case HostStatus::Kind::listening:
      if (!viewers_.empty()) return QStringLiteral("正在被远程控制");
      return display_.screen() ? QStringLiteral("正在等待连接") : QStringLiteral("无法共享屏幕");
    case HostStatus::Kind::failed:
      return QStringLiteral("无法启动");
    case HostStatus::Kind::starting:
      return QStringLiteral("正在启动");
    case HostStatus::Kind::stopped:
      if (!stoppedReason_) return QStringLiteral("未开启");
      if (*stoppedReason_ == kRebindText) return QStringLiteral("正在重启");
      return QStringLiteral("等待组网连接");
  }
  return QStringLiteral("未开启");
}

std::optional<QString> RemoteDesktopService::statusDetail() const {
  switch (status_.kind) {
    case HostStatus::Kind::listening: {
      if (!viewers_.empty()) {
        QStringList entries;
        for (const ConnectedClient& viewer : viewers_) {
          entries << fromUtf8(viewer.name) + QStringLiteral("（") + fromUtf8(viewer.endpoint) +
                         QStringLiteral("）");
        }
        return entries.join(QStringLiteral("、"));
      }
      QString where;
      if (const auto address = bindAddress()) where = *address;
      else if (settings_.remoteDesktopOverlayOnly()) where = QStringLiteral("连上组网后显示");
      else where = QStringLiteral("本机所有网卡");
      const QString listening = withoutSpacesBetweenChinese(
          QStringLiteral("监听 ") + where + QStringLiteral(" 的 ") +
          QString::number(TavrelleProtocol::defaultPort) + QStringLiteral(" 端口，"));
      if (!display_.screen()) return listening + QStringLiteral("但对方连进来会被拒绝，看不到画面。");
      if (!hasInputPermission_) {
        return listening + QStringLiteral("等对方连进来。对方只能看画面，控制不了鼠标键盘。");
      }
      return listening + QStringLiteral("等对方连进来。");
    }
    case HostStatus::Kind::failed:
      return fromUtf8(status_.text);
    case HostStatus::Kind::stopped:
      return stoppedReason_;
    case HostStatus::Kind::starting:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- PIN -----------------------------------------------------------------------------------

bool RemoteDesktopService::hasValidFixedPin() const {
  return isValidPin(settings_.remoteDesktopPin().toStdString());
}

QString RemoteDesktopService::newSessionPin() {
  sessionPin_ = QString::fromStdString(deps_.randomPin());
  return *sessionPin_;
}

QString RemoteDesktopService::currentPin() {
  if (hasValidFixedPin()) return settings_.remoteDesktopPin();
  if (!sessionPin_) newSessionPin();
  return *sessionPin_;
}

void RemoteDesktopService::setPin(const QString& pin) { publishPin(pin); }

void RemoteDesktopService::copyPin() { deps_.copyText(pin_); }

void RemoteDesktopService::regeneratePin() {
  if (settings_.remoteDesktopEnabled()) {
    publishError(QStringLiteral("远程桌面正在运行，停止后才能更换 PIN。"));
    return;
  }
  if (hasValidFixedPin()) {
    publishError(QStringLiteral("当前使用固定 PIN，取消固定后才能随机更换。"));
    return;
  }
  publishError(std::nullopt);
  publishPin(newSessionPin());
}

void RemoteDesktopService::saveFixedPin() {
  const std::string typed = pin_.toStdString();
  const std::string candidate(trimSpacesAndTabs(typed));
  if (!isValidPin(candidate)) {
    publishError(QStringLiteral("PIN 必须是 6 位数字。"));
    return;
  }
  if (settings_.remoteDesktopEnabled()) {
    publishError(QStringLiteral("远程桌面正在运行，停止后才能更改 PIN。"));
    publishPin(currentPin());
    return;
  }
  publishError(std::nullopt);
  const QString saved = QString::fromStdString(candidate);
  publishPin(saved);
  settings_.setRemoteDesktopPin(saved);
  requestRestart();
}

void RemoteDesktopService::setPinFixed(bool fixed) {
  publishError(std::nullopt);
  if (fixed) {
    publishPin(currentPin());
    return;
  }
  settings_.setRemoteDesktopPin(QString());
  publishPin(newSessionPin());
}

// ---- permissions ---------------------------------------------------------------------------

// A display that is named but does not answer is told apart from none at all, as the sentence
// under the rows does.
std::optional<QString> RemoteDesktopService::noServerState() const {
  switch (display_.session) {
    case DisplayCheck::Session::wayland: return QStringLiteral("Wayland 会话不支持");
    case DisplayCheck::Session::none:
      return display_.display.empty() ? QStringLiteral("没有 X 显示") : QStringLiteral("连不上 X 显示");
    case DisplayCheck::Session::x11: break;
  }
  return std::nullopt;
}

QString RemoteDesktopService::screenPermissionState() const {
  if (auto state = noServerState()) return *state;
  if (!display_.readable) return QStringLiteral("X 服务器不支持");
  return display_.sharedMemory ? QStringLiteral("可用") : QStringLiteral("可用（无 MIT-SHM，较慢）");
}

QString RemoteDesktopService::inputPermissionState() const {
  if (hasInputPermission_) return QStringLiteral("可用");
  return noServerState().value_or(QStringLiteral("缺少 XTEST"));
}

std::optional<QString> RemoteDesktopService::permissionWarning() const {
  const QString display = QString::fromStdString(display_.display);
  if (!display_.screen()) {
    switch (display_.session) {
      case DisplayCheck::Session::wayland:
        return QStringLiteral("这是 Wayland 会话，本程序只能在 X11 会话里共享屏幕，对方连进来会被拒绝。"
                              "请注销，在登录界面选择 X11（Xorg）会话后再打开本程序。");
      case DisplayCheck::Session::none:
        if (display.isEmpty()) {
          return QStringLiteral("没有设置 X 显示（DISPLAY），对方连进来会被拒绝。请在 X11 桌面会话里打开本程序。");
        }
        return QStringLiteral("连不上 X 显示 ") + display +
               QStringLiteral("，对方连进来会被拒绝。请在登录的 X11 桌面里打开本程序，或等显示恢复后点「重新检测」。");
      case DisplayCheck::Session::x11:
        return QStringLiteral("X 显示 ") + display +
               QStringLiteral(" 不能截屏（需要 DAMAGE、XFIXES 扩展和 24 位色），对方连进来会被拒绝。"
                              "请换用支持它们的 X 服务器后重新登录。");
    }
  }
  if (!hasInputPermission_) {
    return QStringLiteral("X 服务器没有 XTEST 扩展，对方能看到画面，但鼠标键盘控制不了。"
                          "请在 X 服务器的设置里启用 XTEST 后重新登录。");
  }
  return std::nullopt;
}

bool RemoteDesktopService::canRecheck() const {
  // What permissionWarning() tells of: something missing.
  if (display_.screen() && hasInputPermission_) return false;
  return display_.session != DisplayCheck::Session::wayland && !display_.display.empty();
}

void RemoteDesktopService::requestPermissions() { lookAtDisplay(true); }

void RemoteDesktopService::lookAtDisplay(bool asked) {
  recheckAsked_ = recheckAsked_ || asked;
  if (checkInFlight_) return;  // its answer serves this request too
  checkInFlight_ = true;
  // The permissions are shared with the worker, so a look outlives a service that goes meanwhile;
  // its answer is then dropped.
  auto answer = onMainThread(this, [](RemoteDesktopService* self, DisplayCheck found) { self->displayLooked(found); });
  QThreadPool::globalInstance()->start(
      [permissions = deps_.permissions, answer]() mutable { answer(permissions->check()); });
}

void RemoteDesktopService::displayLooked(const DisplayCheck& found) {
  checkInFlight_ = false;
  const bool asked = std::exchange(recheckAsked_, false);
  const bool same = found == display_;
  display_ = found;
  hasInputPermission_ = found.input();
  if (asked) {
    recheckNote_.reset();
    if (same) {
      recheckNote_ = QStringLiteral("已重新检测（") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                     QStringLiteral("），结果没有变化。");
    }
    log(LogEntry::Level::info,
        QStringLiteral("远程桌面重新检测：") +
            permissionWarning().value_or(QStringLiteral("能共享屏幕，也能接受鼠标键盘控制。")));
  }
  emit changed();
}

void RemoteDesktopService::refreshInputPermission() {
  // Outside an X11 session there is no server to post input to.
  const bool granted = display_.session == DisplayCheck::Session::x11 && deps_.permissions->inputPermission();
  if (granted == hasInputPermission_) return;
  hasInputPermission_ = granted;
  emit changed();
}

void RemoteDesktopService::setPermissionsWatched(bool watched) {
  if (watched == permissionTimer_.isActive()) return;
  if (!watched) {
    permissionTimer_.stop();
    return;
  }
  refreshInputPermission();
  permissionTimer_.start();
}

// ---- publishing ----------------------------------------------------------------------------

void RemoteDesktopService::publishStatus(HostStatus status) {
  status_ = std::move(status);
  emit changed();
}

void RemoteDesktopService::publishViewers(std::vector<ConnectedClient> viewers) {
  viewers_ = std::move(viewers);
  emit changed();
}

void RemoteDesktopService::publishStats(StreamStats stats) {
  stats_ = stats;
  emit changed();
}

void RemoteDesktopService::publishPin(const QString& pin) {
  pin_ = pin;
  emit changed();
}

void RemoteDesktopService::publishError(std::optional<QString> message) {
  errorMessage_ = std::move(message);
  emit changed();
}

void RemoteDesktopService::setStoppedReason(std::optional<QString> reason) {
  if (reason == stoppedReason_) return;
  stoppedReason_ = std::move(reason);
  emit changed();
}

void RemoteDesktopService::log(LogEntry::Level level, const QString& text) {
  deps_.log(level, text);
}

}  // namespace veltrune::rd
