#include "App/Screens/Wiring/ProgramScreens.h"

#include <QAction>
#include <QPointer>
#include <QVBoxLayout>

#include "App/Core/AppSettings.h"
#include "App/FileShare/FileShareProgramControl.h"
#include "App/RemoteDesktop/RemoteViewerController.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Models/ApiAccountApi.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Shell/MainView.h"
#include "App/Screens/Shell/TrayPanel.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Wiring/ModelAdapters.h"
#include "App/Screens/Wiring/PagesWiring.h"
#include "App/Screens/Wiring/ServiceAdapters.h"
#include <QSystemTrayIcon>

namespace veltrune::screens {

namespace {

// What the screens share for the life of the program.
class ScreenServices : public QObject {
 public:
  ScreenServices(api::APIClient& client, std::function<void()> showMainWindow, QObject* parent)
      : QObject(parent), api(client), desktop(std::move(showMainWindow)) {}
  ApiAccountApi api;
  QtDesktopActions desktop;
  ScreenContext context;
};

// Where the program runs without the sign-on service: the panel opens but nothing starts.
class InertSso : public SsoPort {
 public:
  using SsoPort::SsoPort;
  bool isWaiting() const override { return false; }
  void setWaiting(bool) override {}
  bool isBusy() const override { return false; }
  std::optional<QString> errorMessage() const override { return std::nullopt; }
  void clearErrorMessage() override {}
  std::optional<QString> platform() const override { return std::nullopt; }
  int tabRequests() const override { return 0; }
  QString org() const override { return org_; }
  void setOrg(const QString& org) override { org_ = org; }
  void clearPendingState() override {}
  void start(const QString&) override {}

 private:
  QString org_;
};

// One root view of the main window: its screen is built afresh each time the login state makes
// it the current one, and dropped when the state leaves it, so view state starts anew.
class FreshHost : public QWidget {
 public:
  using Make = std::function<QWidget*(QWidget*)>;
  using Shown = std::function<void(QWidget*)>;
  FreshHost(AppModelPort& app, bool whileLoggedIn, Make make, Shown shown = {})
      : app_(app), whileLoggedIn_(whileLoggedIn), make_(std::move(make)), shown_(std::move(shown)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&app_, &AppModelPort::loginChanged, this, &FreshHost::follow);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    follow();
    if (content_ && shown_) shown_(content_);
  }

 private:
  void follow() {
    const bool wanted = app_.hasLogin() == whileLoggedIn_;
    if (content_ && !wanted) {
      // The screen may be inside its own handler (a login or a logout), so it goes later.
      content_->hide();
      content_->deleteLater();
      content_ = nullptr;
    }
    // Built once the window shows this root view, so it starts from its first state there.
    if (!content_ && wanted && isVisible()) {
      content_ = make_(this);
      layout()->addWidget(content_);
      content_->show();
      if (shown_) shown_(content_);
    }
  }

  AppModelPort& app_;
  bool whileLoggedIn_;
  Make make_;
  Shown shown_;
  QPointer<QWidget> content_;
};

}  // namespace

VeltruneApp::Views makeProgramViews(ProgramModels& models, std::function<void()> showMainWindow,
                                    QObject* owner, AppSettings& settings, api::APIClient& client,
                                    SsoService* sso) {
  VeltruneApp::Views views;
  if (!models.app) return views;
  style::applyApplicationFont();

  auto* services = new ScreenServices(client, std::move(showMainWindow), owner);
  ScreenContext& ctx = services->context;
  ctx.app = new AppModelAdapter(*models.app, services);
  ctx.sso = sso ? static_cast<SsoPort*>(new SsoAdapter(*sso, services)) : new InertSso(services);
  ctx.settings = &settings;
  ctx.api = &services->api;
  ctx.desktop = &services->desktop;
  // The password reset lives on the deployment's console (api.json "consoleURL").
  ctx.consoleBaseUrl = QString::fromStdString(client.webAddresses().console);
  auto* network = models.network ? qobject_cast<network::NetworkModel*>(models.network->model()) : nullptr;
  auto* installer = models.installer ? qobject_cast<network::SystemExtensionInstaller*>(models.installer->model()) : nullptr;
  // The home page and the tray need the network model and the installer; without them the
  // program keeps the placeholders for the signed-in view.
  if (network) ctx.network = new NetworkModelAdapter(*network, services);
  if (installer) ctx.installer = new InstallerAdapter(*installer, services);
  auto* share = dynamic_cast<fileshare::FileShareProgramControl*>(models.fileShare.get());
  if (share) ctx.fileShare = new FileShareAdapter(share->server(), share->context(), services);
  auto* remote = models.remoteDesktop
                     ? qobject_cast<rd::RemoteDesktopService*>(models.remoteDesktop->model())
                     : nullptr;
  if (remote) ctx.remoteDesktop = new RemoteDesktopAdapter(*remote, services);
  ctx.openViewer = [](const QString& host, const QString& pin, const QString& name) {
    rd::RemoteViewerController::shared().open(host, pin, name);
  };

  addProgramPages(ctx, client, network ? &network->prober() : nullptr,
                  [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, services);
  const ScreenContext context = ctx;
  // The login screen has no page: the window takes the product's name again (not the title of
  // the page shown before a logout).
  views.loginView = new FreshHost(
      *ctx.app, false, [context](QWidget* parent) { return new LoginView(context, parent); },
      [](QWidget* view) { view->window()->setWindowTitle(QString::fromLatin1(style::kProductName)); });
  if (!ctx.network || !ctx.installer) return views;
  views.mainView = new FreshHost(
      *ctx.app, true,
      [context](QWidget* parent) {
        auto* view = new MainView(context, parent);
        QObject::connect(view, &MainView::titleChanged, parent,
                         [parent](const QString& title) { parent->window()->setWindowTitle(title); });
        return view;
      },
      [](QWidget* view) { view->window()->setWindowTitle(static_cast<MainView*>(view)->title()); });
  views.trayPanel = new TrayPanel(context);

  // Where the tray shows only a menu: the panel's connect button as its first item.
  auto* toggle = new QAction(QStringLiteral("连接"), services);
  QObject::connect(toggle, &QAction::triggered, services, [context] { trayToggleConnection(context); });
  auto refresh = [toggle, context] {
    toggle->setText(context.network->isConnected() ? QStringLiteral("断开") : QStringLiteral("连接"));
    toggle->setVisible(context.app->hasLogin());
    toggle->setEnabled(context.network->canToggleConnection());
  };
  QObject::connect(ctx.network, &NetworkPort::stateChanged, toggle, refresh);
  QObject::connect(ctx.app, &AppModelPort::loginChanged, toggle, refresh);
  refresh();
  views.trayActions = {toggle};
  return views;
}

}  // namespace veltrune::screens
