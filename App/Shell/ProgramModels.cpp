#include "App/Shell/ProgramModels.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QPointer>

#include "App/Core/AppLog.h"
#include "App/Core/DeviceIdentity.h"
#include "App/Core/LogStore.h"
#include "App/Core/Notifications.h"
#include "App/Network/DaemonProfileControl.h"
#include "App/RemoteDesktop/CodecLog.h"
#include "App/RemoteDesktop/RemoteAppLog.h"
#include "Platform/Desktop/XdgOpener.h"

namespace veltrune {
namespace {

LogEntry::Level entryLevel(network::StoreLevel level) {
  switch (level) {
    case network::StoreLevel::debug: return LogEntry::Level::debug;
    case network::StoreLevel::info: return LogEntry::Level::info;
    case network::StoreLevel::warning: return LogEntry::Level::warning;
    case network::StoreLevel::error: return LogEntry::Level::error;
  }
  return LogEntry::Level::info;
}

// The local run names the socket of a daemon it started by hand.
QString handStartedDaemonSocket() { return qEnvironmentVariable("VELTRUNE_CONTROL_SOCKET"); }

std::unique_ptr<network::ProfileControl> daemonControl() {
  network::DaemonProfileControlOptions options;
  const QString socket = handStartedDaemonSocket();
  if (!socket.isEmpty()) options.socketPath = socket.toStdString();
  return std::make_unique<network::DaemonProfileControl>(options);
}

std::unique_ptr<network::ServiceManager> daemonStarter() {
  const QString socket = handStartedDaemonSocket();
  if (socket.isEmpty()) return std::make_unique<network::SystemdServiceManager>();
  return std::make_unique<network::SocketDaemonManager>(socket);
}

// The log, the log store and the device identity behind the network model.
network::NetworkServices networkServices(api::APIClient& client, network::ProfileControl& profiles,
                                         network::TcpProber& prober, AppSettings& settings) {
  network::NetworkServices services;
  services.api = &client;
  services.profiles = &profiles;
  services.prober = &prober;
  services.log = [](network::StoreLevel level, const std::string& text) { appLog(entryLevel(level), text); };
  services.appendTunnelRecord = [](network::StoreLevel level, const std::string& message, double seconds) {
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

// The network model as the remote-desktop service reads it: its two signals become one.
class HostNetwork final : public rd::HostNetworkState {
 public:
  explicit HostNetwork(network::NetworkModel& model) : model_(&model) {
    connect(&model, &network::NetworkModel::statusChanged, this, &HostNetworkState::changed);
    connect(&model, &network::NetworkModel::overlayAddressChanged, this, &HostNetworkState::changed);
  }
  bool isConnected() const override { return model_ && model_->isConnected(); }
  std::optional<QString> overlayAddress() const override {
    return model_ ? model_->overlayAddress() : std::nullopt;
  }

 private:
  QPointer<network::NetworkModel> model_;
};

class HostLogin final : public rd::HostLoginState {
 public:
  explicit HostLogin(AppModel& app) : app_(&app) {
    connect(&app, &AppModel::loginDataChanged, this, &HostLoginState::changed);
  }
  bool isLoggedIn() const override { return app_ && app_->isLoggedIn(); }

 private:
  QPointer<AppModel> app_;
};

fileshare::FileShareServer::Options shareOptions(fileshare::FileShareServer::Options options,
                                                 const AppSettings& settings, const api::APIClient& client) {
  if (options.siteUrl.empty()) options.siteUrl = client.webAddresses().website;
  // Off every page: serves loopback connections too, for trying the share on one machine.
  options.allowLoopback = options.allowLoopback || settings.fileShareAllowLoopback();
  return options;
}

SsoService::UrlOpener browserOpener(SsoService::UrlOpener opener, desktop::DesktopOpener& desktop) {
  if (opener) return opener;
  // Only https addresses from the server reach a browser (the service checks this too); the
  // desktop's opener says whether a browser took it, so the panel can offer the link to copy.
  return [&desktop](const QUrl& url, SsoService::OpenDone done) {
    if (url.scheme() != QLatin1String("https")) {
      if (done) done(false);
      return;
    }
    desktop.open(url, std::move(done));
  };
}

rd::RemoteDesktopService::Dependencies withAppLogs(rd::RemoteDesktopService::Dependencies dependencies) {
  rd::routeRemoteLogToAppLog();
  // The codec libraries' messages (viewer and host alike) go into the same log, at a bounded rate.
  rd::installCodecLog();
  return dependencies;
}

}  // namespace

ProgramModels::ProgramModels(AppSettings& settings, api::APIClient& client, Seams seams)
    : settings(settings),
      client(client),
      desktop_(seams.desktop ? std::move(seams.desktop) : std::make_unique<desktop::XdgOpener>()),
      profiles_(seams.profiles ? std::move(seams.profiles) : daemonControl()),
      logins(settings, client, seams.now ? seams.now : LoginManager::Clock(LoginManager::systemNow)),
      app(logins, settings, client),
      // The installer owns the manager (neither has a parent).
      installer((seams.services ? std::move(seams.services) : daemonStarter()).release()),
      network(networkServices(client, *profiles_, prober, settings), seams.networkTimings),
      sso(settings, client, browserOpener(std::move(seams.openUrl), *desktop_),
          seams.now ? seams.now : SsoService::Clock(LoginManager::systemNow)),
      shareContext(settings),
      share(shareOptions(std::move(seams.fileShare), settings, client)),
      remoteDesktop(settings, withAppLogs(std::move(seams.remoteDesktop))) {
  // The unit's state is asked again whenever the program becomes active.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(gui, &QGuiApplication::applicationStateChanged, &installer, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) installer.refreshStatus();
    });
  }
  // The control client keeps trying the daemon's socket: when a daemon answers, maybe started
  // after the user dismissed the password prompt, the installer looks again and the waiting
  // automatic connect goes ahead, whether or not a window was ever shown.
  installer.followDaemon(*profiles_);
  // What the help sheet's button ran into reaches the logs page too, not only the journal.
  installer.setLog([](network::StoreLevel level, const std::string& text) { appLog(entryLevel(level), text); });
  QObject::connect(&app, &AppModel::loginDataChanged, &network, [this] {
    if (app.isLoggedIn()) network.loginCompleted();
  });
  // The tunnel's log records are asked of the daemon only while the logs page shows them.
  QObject::connect(&app, &AppModel::pageChanged, &network,
                   [this](AppPage page) { network.setTunnelLogsWanted(page == AppPage::logs); });
  network.setTunnelLogsWanted(app.page() == AppPage::logs);
  sso.setModels(&app, &network, [this] { network.autoConnect(); });
  // The share serves only the overlay address, so it follows the tunnel's: cleared when the
  // tunnel loses it, and until then the share serves nobody.
  auto followAddress = [this] { shareContext.setOverlayAddress(network.overlayAddress().value_or(QString())); };
  QObject::connect(&network, &network::NetworkModel::overlayAddressChanged, &shareContext, followAddress);
  followAddress();
}

ProgramModels::~ProgramModels() = default;

void ProgramModels::startServices() {
  if (servicesStarted_) return;
  servicesStarted_ = true;
  installer.activate();
  requestNotificationPermission();
  shareContext.setLoginHeld(app.isLoggedIn());
  QObject::connect(&app, &AppModel::loginDataChanged, &shareContext,
                   [this] { shareContext.setLoginHeld(app.isLoggedIn()); });
  share.attach(&shareContext);
  hostNetwork_ = std::make_unique<HostNetwork>(network);
  hostLogin_ = std::make_unique<HostLogin>(app);
  remoteDesktop.attach(hostNetwork_.get(), hostLogin_.get());
  if (app.isLoggedIn()) network.autoConnectWhenReady(installer);
}

void ProgramModels::logout() {
  network.cancelAutoConnect();
  network.disconnect();
  network.resetAccountState();
  app.logout();
}

}  // namespace veltrune
