#include "App/Network/SystemExtensionInstaller.h"

#include "Shared/TunnelLog.h"

namespace veltrune::network {
namespace {

void sysexLog(LogLevel level, const QString& text) { TunnelLog::writeSystemLog(level, "sysex", text.toStdString()); }

bool isAuthorizationError(const QString& name) {
  return name == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
         name == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
}

}  // namespace

SystemExtensionInstaller::SystemExtensionInstaller(ServiceManager* services, QObject* parent)
    : QObject(parent), services_(services) {
  if (services_ && !services_->parent()) services_->setParent(this);
}

void SystemExtensionInstaller::setState(State state) {
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged(state_);
}

QString SystemExtensionInstaller::failureMessage(const ServiceFailure& failure) {
  if (failure.name == QLatin1String(kNoSuchUnitError) ||
      failure.name == QLatin1String("org.freedesktop.DBus.Error.FileNotFound"))
    return QStringLiteral("程序包里没有找到隧道扩展，请重新安装。");
  if (failure.name == QLatin1String("org.freedesktop.systemd1.JobCanceled")) return QStringLiteral("激活请求被取消了。");
  if (failure.name == QLatin1String("org.freedesktop.systemd1.TransactionIsDestructive"))
    return QStringLiteral("激活请求被后一次请求取代了。");
  if (isAuthorizationError(failure.name)) return QStringLiteral("需要在系统认证窗口里允许启动隧道服务 packetmoor.service。");
  return failure.message.isEmpty() ? failure.name : failure.message;
}

void SystemExtensionInstaller::activate() {
  if (state_.kind == Kind::activating) return;
  startFailure_.reset();
  setState({Kind::activating, {}});
  bringUp([this](std::optional<ServiceFailure> failure) { onActivationFinished(failure); });
}

void SystemExtensionInstaller::bringUp(ServiceManager::Done done) {
  services_->queryUnit([this, done](std::optional<UnitState> unit, std::optional<ServiceFailure> failure) {
    if (failure) return done(failure);
    // What systemd would answer to an enable or a start, without asking the user first.
    if (!unit) return done(ServiceFailure{QString::fromLatin1(kNoSuchUnitError), QStringLiteral("packetmoor.service 未安装")});
    if (unit->isMasked()) {
      return done(ServiceFailure{QString::fromLatin1(kUnitMaskedError),
                                 QStringLiteral("packetmoor.service 已被管理员屏蔽（masked）")});
    }
    const bool start = unit->needsStarting();
    auto startIfNeeded = [this, start, done] {
      if (!start) return done(std::nullopt);
      services_->startUnit(done);
    };
    if (!unit->needsEnabling()) return startIfNeeded();
    services_->enableUnit([startIfNeeded, done](std::optional<ServiceFailure> failure) {
      if (failure) return done(failure);
      startIfNeeded();
    });
  });
}

void SystemExtensionInstaller::onActivationFinished(std::optional<ServiceFailure> failure) {
  if (!failure) {
    sysexLog(LogLevel::info, QStringLiteral("隧道扩展已激活"));
    becomeActivated();
    return;
  }
  if (isAuthorizationError(failure->name) && !jumpAfterApproval_) {
    // polkit said no (no agent, or the user must allow it): wait for the user like the design's
    // approval prompt, and ask once more on the next status reply that is not running.
    sysexLog(LogLevel::info, QStringLiteral("等待用户在系统设置里批准隧道扩展"));
    setState({Kind::needsApproval, {}});
    jumpAfterApproval_ = true;
    return;
  }
  sysexLog(LogLevel::error, QStringLiteral("隧道扩展激活失败：%1").arg(failure->message));
  pendingFailure_ = failureMessage(*failure);
  setState({Kind::idle, {}});
  refreshStatus();
}

void SystemExtensionInstaller::daemonAnswered(bool programReplaced) {
  programReplaced_ = programReplaced;
  refreshStatus();
}

void SystemExtensionInstaller::followDaemon(ProfileControl& profiles) {
  connect(&profiles, &ProfileControl::daemonAnswered, this,
          [this, &profiles] { daemonAnswered(profiles.daemonFacts().programReplaced); });
}

void SystemExtensionInstaller::refreshStatus() {
  if (state_.kind == Kind::activating) return;
  services_->queryUnit([this](std::optional<UnitState> unit, std::optional<ServiceFailure> failure) {
    onProperties(unit, failure);
  });
}

void SystemExtensionInstaller::onProperties(std::optional<UnitState> unit, std::optional<ServiceFailure> failure) {
  if (failure) {
    // No answer about the unit at all (no system bus, systemd gone): a clear failed state.
    pendingFailure_.reset();
    setState({Kind::failed, failureMessage(*failure)});
    return;
  }
  if (!unit) {
    if (pendingFailure_) {
      setState({Kind::failed, *pendingFailure_});
      pendingFailure_.reset();
    } else if (startFailure_) {
      setState({Kind::failed, *startFailure_});
    } else {
      setState({Kind::idle, {}});
    }
    return;
  }
  pendingFailure_.reset();
  if (unit->isRunning()) {
    becomeActivated();
  } else if (startFailure_) {
    // What the user's own try answered stays in view (the sheet) until something changes it.
    setState({Kind::failed, *startFailure_});
  } else {
    setState({Kind::disabled, {}});
  }
  if (jumpAfterApproval_ && state_.kind != Kind::activated) {
    jumpAfterApproval_ = false;
    askAgain();
  }
}

void SystemExtensionInstaller::becomeActivated() {
  startFailure_.reset();
  setState({Kind::activated, {}});
  submitUpgradeOnce();
}

void SystemExtensionInstaller::submitUpgradeOnce() {
  // The package manager replaces the program file; the running daemon keeps the old one until it
  // restarts. Only the daemon can tell (its /proc/self/exe), and it says so when it answers.
  if (hasSubmittedUpgrade_ || !programReplaced_ || state_.kind != Kind::activated) return;
  hasSubmittedUpgrade_ = true;
  sysexLog(LogLevel::info, QStringLiteral("提交扩展升级请求"));
  services_->tryRestartUnit([this](std::optional<ServiceFailure> failure) {
    if (failure) {
      // The running version keeps working.
      sysexLog(LogLevel::error, QStringLiteral("隧道扩展换版本失败：%1").arg(failure->message));
      return;
    }
    sysexLog(LogLevel::info, QStringLiteral("隧道扩展已换成本次安装包里的版本"));
    setState({Kind::activated, {}});
  });
}

void SystemExtensionInstaller::askAgain() {
  bringUp([this](std::optional<ServiceFailure> failure) {
    if (!failure) {
      becomeActivated();
      return;
    }
    sysexLog(LogLevel::error, QStringLiteral("隧道扩展激活失败：%1").arg(failure->message));
  });
}

void SystemExtensionInstaller::openExtensionSettings() {
  bringUp([this](std::optional<ServiceFailure> failure) {
    if (!failure) {
      becomeActivated();
      return;
    }
    const QString line = QStringLiteral("隧道扩展激活失败：%1").arg(failure->message);
    sysexLog(LogLevel::error, line);
    if (log_) log_(StoreLevel::error, line.toStdString());
    startFailure_ = failureMessage(*failure);
    setState({Kind::failed, *startFailure_});
  });
}

}  // namespace veltrune::network
