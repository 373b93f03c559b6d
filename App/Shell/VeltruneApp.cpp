#include "App/Shell/VeltruneApp.h"

#include <chrono>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include "App/Core/ApiBridge.h"
#include "App/Core/AppLog.h"
#include "App/Core/ProductName.h"
#include "App/Screens/Style/OpenOrTell.h"
#include "App/Screens/Window/TrayPanel.h"
#include "App/Shell/AlertPresenter.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/ProgramModels.h"
#include "App/Shell/ProgramScreens.h"
#include "App/Shell/TrayPopup.h"

namespace veltrune {
namespace {

// How long the tray and the start-up task wait for the window's first paint at most.
constexpr std::chrono::milliseconds kFirstShowFallback{1000};

// "MenuBarIcon": drawn here, in full colour, so that no icon theme or image plugin is needed.
QIcon menuBarIcon() {
  QIcon icon;
  for (const int size : {16, 22, 24, 32, 48, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x25, 0x63, 0xEB));
    painter.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    QPen pen(Qt::white);
    pen.setWidthF(size * 0.12);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    const QPointF points[] = {{size * 0.27, size * 0.28}, {size * 0.5, size * 0.74},
                              {size * 0.73, size * 0.28}};
    painter.drawPolyline(points, 3);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

// The quit action's keys: the platform theme's standard quit key where it binds one, and Ctrl+Q
// always, since some themes bind none (qt6ct's default key scheme, Qt's offscreen platform).
QList<QKeySequence> quitKeys() {
  QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
  const QKeySequence ctrlQ(Qt::CTRL | Qt::Key_Q);
  if (!keys.contains(ctrlQ)) keys.append(ctrlQ);
  return keys;
}

}  // namespace

VeltruneApp::VeltruneApp(ProgramModels& models, ApiBridge& bridge, Options options, QObject* parent)
    : QObject(parent), models_(models), bridge_(bridge), options_(std::move(options)) {
  Q_ASSERT(options_.presenter);
  connect(&models_.sso, &SsoService::activateRequested, this, &VeltruneApp::showMainWindow);
  // The sign-on panel shows the link it could not open; a user away from the window hears of it.
  connect(&models_.sso, &SsoService::browserNotOpened, this, [this](const QUrl& link) {
    screens::tellNotOpened({link, nullptr, window_, /*signOn=*/true});
  });
  // Both matter only at the next start, when it is too late to say why: the user hears now.
  // Queued, so the alert's own event loop never runs inside the login or the setter.
  connect(&models_.app, &AppModel::loginNotCached, this, [this](const QString& message) {
    options_.presenter->showWarning(window_, QStringLiteral("登录信息没有保存"), message, QStringLiteral("确定"));
  }, Qt::QueuedConnection);
  connect(&models_.settings, &AppSettings::notWritten, this, [this](const QString& fileName) {
    options_.presenter->showWarning(
        window_, QStringLiteral("设置没有保存"),
        QStringLiteral("设置没能写入 %1，更改的设置在下次启动时不会保留。").arg(fileName), QStringLiteral("确定"));
  }, Qt::QueuedConnection);
}

VeltruneApp::~VeltruneApp() {
  delete popup_;
  delete window_;
}

void VeltruneApp::handleLaunch(bool isDefaultLaunch) {
  // The tray is asked first only when its answer decides whether a window shows.
  startedHidden_ = !isDefaultLaunch && models_.settings.startMinimized() && trayAvailable();
}

bool VeltruneApp::trayAvailable() {
  if (!trayAvailable_) trayAvailable_ = options_.trayAvailable && options_.trayAvailable();
  return *trayAvailable_;
}

void VeltruneApp::start() {
  screens_ = new ProgramScreens(models_, {[this] { showMainWindow(); }, [this] { quit(); }, [this] { logout(); }},
                                this);
  window_ = new MainWindow(screens_->context());
  window_->setCloseHandler([this] { return allowClose(); });
  auto* quitAction = new QAction(QStringLiteral("退出"), window_);
  quitAction->setObjectName(QStringLiteral("quitShortcut"));
  quitAction->setShortcuts(quitKeys());
  connect(quitAction, &QAction::triggered, this, &VeltruneApp::quit);
  window_->addAction(quitAction);

  // With a tray the program lives on after its window closes; without one, closing minimises.
  qApp->setQuitOnLastWindowClosed(false);

  if (startedHidden_) {
    // Nothing to wait for: the tray is known to be there, and the task still runs.
    QMetaObject::invokeMethod(this, &VeltruneApp::afterFirstShow, Qt::QueuedConnection);
    return;
  }
  // The window first: the tray's question to the session bus and the start-up task come after
  // its first paint has reached the screen (the queued call runs after the paint's flush).
  window_->installEventFilter(this);
  firstShowFallback_.setSingleShot(true);
  firstShowFallback_.callOnTimeout(this, &VeltruneApp::afterFirstShow);
  firstShowFallback_.start(kFirstShowFallback);
  window_->show();
}

bool VeltruneApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Paint) {
    window_->removeEventFilter(this);
    QMetaObject::invokeMethod(this, &VeltruneApp::afterFirstShow, Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, event);
}

void VeltruneApp::afterFirstShow() {
  if (afterFirstShowDone_) return;
  afterFirstShowDone_ = true;
  firstShowFallback_.stop();
  if (window_ != nullptr) window_->removeEventFilter(this);
  if (trayAvailable()) createTray();
  if (tray_ == nullptr) appLog(LogEntry::Level::debug, "没有系统托盘：关闭主窗口时最小化");
  startUp();
}

void VeltruneApp::createTray() {
  popup_ = new TrayPopup(new screens::TrayPanel(screens_->context()));

  tray_ = new QSystemTrayIcon(menuBarIcon(), this);
  tray_->setToolTip(QString::fromLatin1(kProductName));
  // Hosts that show only a menu for the icon still connect, reach the window and quit.
  trayMenu_ = new QMenu;
  trayMenu_->addAction(screens_->connectAction());
  trayMenu_->addSeparator();
  // The panel's footer names this action the same way.
  QAction* openItem = trayMenu_->addAction(QStringLiteral("打开主界面"), this, &VeltruneApp::showMainWindow);
  openItem->setObjectName(QStringLiteral("trayMenuOpen"));
  QAction* quitItem = trayMenu_->addAction(QStringLiteral("退出"), this, &VeltruneApp::quit);
  quitItem->setObjectName(QStringLiteral("trayMenuQuit"));
  connect(tray_, &QObject::destroyed, trayMenu_, &QObject::deleteLater);
  tray_->setContextMenu(trayMenu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why != QSystemTrayIcon::Trigger) return;
    if (popup_->isVisible()) {
      popup_->hide();
      return;
    }
    QRect anchor = tray_->geometry();
    if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    popup_->popUp(anchor);
  });
  tray_->show();
}

void VeltruneApp::quit() {
  quitting_ = true;
  // Qt closes every window first; allowClose() lets them go now.
  QCoreApplication::quit();
}

void VeltruneApp::logout() { models_.logout(); }

bool VeltruneApp::allowClose() {
  if (quitting_ || tray_ != nullptr) {
    // The tray keeps the program reachable: closing only hides the window.
    return true;
  }
  // No tray: a hidden window could not be brought back, so it is minimised instead; the program
  // quits through its quit shortcut (or the desktop's own window menu).
  window_->showMinimized();
  return false;
}

void VeltruneApp::startUp() {
  if (startUpDone_) return;
  startUpDone_ = true;
  connect(&bridge_, &ApiBridge::sessionExpired, this, &VeltruneApp::handleSessionExpired, Qt::QueuedConnection);
  models_.startServices();
  if (startedHidden_) closeMainWindows();
}

void VeltruneApp::handleSessionExpired() {
  if (!models_.app.isLoggedIn()) return;
  appLog(LogEntry::Level::warning, "登录已失效，断开并退出登录");
  models_.logout();
  showMainWindow();
  options_.presenter->showWarning(window_, QStringLiteral("登录已失效"), QStringLiteral("网络已断开，请重新登录。"),
                                  QStringLiteral("确定"));
}

void VeltruneApp::handleOpenURL(const QUrl& url) {
  models_.sso.handle(url);
}

void VeltruneApp::showMainWindow() {
  if (window_ == nullptr) return;
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void VeltruneApp::closeMainWindows() {
  if (window_ != nullptr && window_->isVisible()) window_->hide();
}

}  // namespace veltrune
