#include "App/Shell/ProgramScreens.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "App/Core/LogStore.h"
#include "App/RemoteDesktop/RemoteViewerController.h"
#include "App/Screens/Models/PagesContext.h"
#include "App/Screens/Pages/InstallPages.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Screens/Window/TrayPanel.h"
#include "App/Shell/ProgramModels.h"

namespace veltrune {

ProgramScreens::ProgramScreens(ProgramModels& models, ShellActions actions, QObject* parent)
    : QObject(parent),
      app_(models.app, std::move(actions.logout)),
      sso_(models.sso),
      network_(models.network),
      installer_(models.installer),
      remoteDesktop_(models.remoteDesktop),
      fileShare_(models.share, models.shareContext),
      account_(models.client),
      desktop_(models.desktopOpener(), std::move(actions.showMainWindow), std::move(actions.quit)),
      teamNav_(models.client),
      siteChecks_(models.prober, &network_),
      launchAtLogin_(LaunchAtLogin::forCurrentUser()),
      connect_(QStringLiteral("连接")) {
  screens::style::applyApplicationFont();
  api::APIClient& client = models.client;
  screens::ScreenContext& ctx = context_;
  ctx.app = &app_;
  ctx.sso = &sso_;
  ctx.network = &network_;
  ctx.installer = &installer_;
  ctx.remoteDesktop = &remoteDesktop_;
  ctx.fileShare = &fileShare_;
  ctx.settings = &models.settings;
  ctx.api = &account_;
  ctx.desktop = &desktop_;
  // The password reset lives on the deployment's console (api.json "consoleURL").
  ctx.consoleBaseUrl = QString::fromStdString(client.webAddresses().console);
  ctx.openViewer = [](const QString& host, const QString& pin, const QString& name) {
    rd::RemoteViewerController::shared().open(host, pin, name);
  };
  // The viewer's failure panel shows the page kit's warning sign, as the screens do.
  rd::RemoteViewerController::shared().setFailureSymbol([] {
    return new screens::SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 34, screens::ColorRole::orange);
  });

  screens::PagesContext pages;
  pages.logStore = &LogStore::shared();
  pages.teamNav = &teamNav_;
  pages.launchAtLogin = &launchAtLogin_;
  pages.siteChecks = &siteChecks_;
  // The site sheet and the diagnosis probe through the program's one prober, so its cap holds
  // for the whole program.
  pages.makeDiagnosis = [&client, &prober = models.prober, network = &network_](QObject* owner) -> screens::DiagnosisPort* {
    return new screens::DiagnosisAdapter(client, prober, network, owner);
  };
  pages.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  // The deployment's addresses (api.json or its environment variables); unset, the links open
  // nothing.
  const api::WebAddresses& web = client.webAddresses();
  pages.addresses.website = QString::fromStdString(web.website);
  pages.addresses.console = ctx.consoleBaseUrl;
  pages.addresses.support = QString::fromStdString(web.support);
  const QString version = QCoreApplication::applicationVersion();
  pages.appVersion = version.isEmpty() ? QStringLiteral("--") : version;
  screens::installPages(ctx, pages);

  QObject::connect(&connect_, &QAction::triggered, this, [this] { screens::trayToggleConnection(context_); });
  QObject::connect(&network_, &screens::NetworkPort::stateChanged, this, &ProgramScreens::refreshConnectAction);
  QObject::connect(&app_, &screens::AppModelPort::loginChanged, this, &ProgramScreens::refreshConnectAction);
  refreshConnectAction();
}

ProgramScreens::~ProgramScreens() = default;

void ProgramScreens::refreshConnectAction() {
  connect_.setText(network_.isConnected() ? QStringLiteral("断开") : QStringLiteral("连接"));
  connect_.setVisible(app_.hasLogin());
  connect_.setEnabled(network_.canToggleConnection());
}

}  // namespace veltrune
