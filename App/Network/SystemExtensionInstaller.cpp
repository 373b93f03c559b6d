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
  if (failure.name == QLatin1String("org.freedesktop.systemd1.NoSuchUnit") ||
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
  setState({Kind::activating, {}});
  services_->enableAndStart([this](std::optional<ServiceFailure> failure) { onActivationFinished(failure); });
}

void SystemExtensionInstaller::onActivationFinished(std::optional<ServiceFailure> failure) {
  if (!failure) {
    sysexLog(LogLevel::info, QStringLiteral("隧道扩展已激活"));
    setState({Kind::activated, {}});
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
    } else {
      setState({Kind::idle, {}});
    }
    return;
  }
  pendingFailure_.reset();
  const bool running = unit->activeState == QLatin1String("active") || unit->activeState == QLatin1String("reloading");
  if (running) {
    setState({Kind::activated, {}});
    submitUpgradeOnce();
  } else {
    setState({Kind::disabled, {}});
  }
  if (jumpAfterApproval_ && state_.kind != Kind::activated) {
    jumpAfterApproval_ = false;
    openExtensionSettings();
  }
}

void SystemExtensionInstaller::submitUpgradeOnce() {
  // The package manager replaces the daemon's binary; there is nothing to submit here, and the
  // flag only records that the one check of the run was made.
  hasSubmittedUpgrade_ = true;
}

void SystemExtensionInstaller::openExtensionSettings() {
  services_->enableAndStart([this](std::optional<ServiceFailure> failure) {
    if (!failure) {
      setState({Kind::activated, {}});
      return;
    }
    sysexLog(LogLevel::error, QStringLiteral("隧道扩展激活失败：%1").arg(failure->message));
  });
}

}  // namespace veltrune::network
