#include "App/Network/NetworkWiring.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QGuiApplication>

#include "App/Core/AppLog.h"
#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Core/DeviceIdentity.h"
#include "App/Core/LogStore.h"
#include "App/Network/DaemonProfileControl.h"
#include "App/Network/SystemExtensionInstaller.h"

namespace veltrune::network {
namespace {

LogEntry::Level entryLevel(StoreLevel level) {
  switch (level) {
    case StoreLevel::debug: return LogEntry::Level::debug;
    case StoreLevel::info: return LogEntry::Level::info;
    case StoreLevel::warning: return LogEntry::Level::warning;
    case StoreLevel::error: return LogEntry::Level::error;
  }
  return LogEntry::Level::info;
}

class InstallerAdapter : public ExtensionInstallerControl {
 public:
  explicit InstallerAdapter(ServiceManager* services) : installer_(services) {
    // The design asks the unit's state whenever the program becomes active.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &installer_, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) installer_.refreshStatus();
    });
  }
  QObject* model() override { return &installer_; }
  void activate() override { installer_.activate(); }
  SystemExtensionInstaller& installer() { return installer_; }

 private:
  SystemExtensionInstaller installer_;
};

class NetworkAdapter : public NetworkControl {
 public:
  NetworkAdapter(api::APIClient& api, AppSettings& settings, SystemExtensionInstaller* installer)
      : profiles_(options()),
        model_(programServices(api, profiles_, prober_, settings)),
        installer_(installer) {
    // The control client keeps trying the daemon's socket: when a daemon answers, maybe started
    // after the user dismissed the password prompt, the installer looks again and the waiting
    // auto-connect goes ahead, whether or not a window was ever shown.
    if (installer_) installer_->followDaemon(profiles_);
  }
  QObject* model() override { return &model_; }
  void autoConnectWhenReady() override {
    if (installer_) model_.autoConnectWhenReady(*installer_);
    else model_.autoConnect();
  }
  void autoConnect() override { model_.autoConnect(); }
  void cancelAutoConnect() override { model_.cancelAutoConnect(); }
  void disconnect() override { model_.disconnect(); }
  void resetAccountState() override { model_.resetAccountState(); }

 private:
  static DaemonProfileControlOptions options() {
    DaemonProfileControlOptions o;
    const auto path = qEnvironmentVariable("VELTRUNE_CONTROL_SOCKET");
    if (!path.isEmpty()) o.socketPath = path.toStdString();
    return o;
  }
  DaemonProfileControl profiles_;
  TcpProber prober_;
  NetworkModel model_;
  SystemExtensionInstaller* installer_;
};

}  // namespace

NetworkServices programServices(api::APIClient& api, ProfileControl& profiles, TcpProber& prober,
                                AppSettings& settings) {
  NetworkServices services;
  services.api = &api;
  services.profiles = &profiles;
  services.prober = &prober;
  services.log = [](StoreLevel level, const std::string& text) { appLog(entryLevel(level), text); };
  services.appendTunnelRecord = [](StoreLevel level, const std::string& message, double seconds) {
    // The daemon redacted the message already; the store keeps it as it came.
    LogStore::shared().append(entryLevel(level), QString::fromStdString(message),
                              QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000.0)));
  };
  services.deviceName = [] { return DidManager::deviceName().toStdString(); };
  services.deviceUUID = [&settings] { return DidManager::deviceUUID(settings).toStdString(); };
  services.platformDisplayName = [](const std::string& platform) {
    return platformDisplayName(QString::fromStdString(platform)).toStdString();
  };
  return services;
}

void addNetworkModels(ProgramModels& models, api::APIClient& api, AppSettings& settings) {
  // A daemon named by its socket was started by hand (the local run), not by systemd.
  const auto socketPath = qEnvironmentVariable("VELTRUNE_CONTROL_SOCKET");
  auto installer = std::make_unique<InstallerAdapter>(
      socketPath.isEmpty() ? static_cast<ServiceManager*>(new SystemdServiceManager)
                           : new SocketDaemonManager(socketPath));
  auto* installerModel = &installer->installer();
  models.installer = std::move(installer);
  auto network = std::make_unique<NetworkAdapter>(api, settings, installerModel);
  if (AppModel* app = models.app.get()) {
    auto* model = qobject_cast<NetworkModel*>(network->model());
    QObject::connect(app, &AppModel::loginDataChanged, model, [app, model] {
      if (app->isLoggedIn()) model->loginCompleted();
    });
  }
  models.network = std::move(network);
}

}  // namespace veltrune::network
