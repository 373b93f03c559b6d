#pragma once
// The tray icon's panel (the menu-bar extra of the design): network state at a glance, the
// connect button, this machine's overlay address, node and traffic, the two service switches and
// the way to the main window. It holds no state of its own; it reads the models and writes the
// shared settings. TrayController shows it from the tray icon, and where the tray delivers only
// menus, the icon's context menu carries the same actions.

#include <QMetaObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>

#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Style/Widgets.h"

class QAbstractButton;
class QMenu;
class QPushButton;

namespace veltrune::screens {

class Card;
class TextLabel;
class ToggleSwitch;

// "隧道扩展等待批准" while the installer waits for approval, else the network's status text.
QString trayStatusLine(InstallerPort::State installer, const QString& networkStatusText);
ColorRole remoteStatusRole(RemoteDesktopPort::HostStatus status, bool hasStoppedReason);
// The connect button of the panel and of the tray menu.
void trayToggleConnection(const ScreenContext& context);

class TrayPanel : public QWidget {
  Q_OBJECT
 public:
  // Needs app, network, installer, remoteDesktop, fileShare, settings and desktop of `context`.
  explicit TrayPanel(const ScreenContext& context, QWidget* parent = nullptr);

  void toggleConnection();
  void openMainWindow();
  void remoteDesktopSwitchChanged();
  void fileShareSwitchChanged();

  QPushButton* connectButton() const { return connect_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();

  ScreenContext ctx_;
  QMetaObject::Connection settingsWatch_;
  QWidget* dot_;
  TextLabel* statusLine_;
  QPushButton* connect_;
  TextLabel* loggedOut_;
  QWidget* networkCard_;
  QWidget* servicesCard_;
  TextLabel* node_;
  TextLabel* nodeType_;
  TextLabel* ipText_;
  QAbstractButton* ipCopy_;
  TextLabel* online_;
  TextLabel* download_;
  TextLabel* upload_;
  ToggleSwitch* remoteSwitch_;
  TextLabel* remoteStatus_;
  QWidget* pinRow_;
  QAbstractButton* pinButton_;
  ToggleSwitch* shareSwitch_;
  TextLabel* shareStatus_;
};

// The tray icon, where the desktop has a tray: a click opens the panel as a popup under the
// icon; the context menu holds the panel's actions. Without a tray nothing is shown and the main
// window stays the way in.
class TrayController : public QObject {
  Q_OBJECT
 public:
  explicit TrayController(const ScreenContext& context, QObject* parent = nullptr);
  ~TrayController() override;
  bool isShown() const { return icon_ != nullptr; }
  // Opens the panel as a popup at `anchor` (global coordinates).
  void showPanel(const QPoint& anchor);
  QMenu* menu() const { return menu_; }

 private:
  void refreshMenu();

  ScreenContext ctx_;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* toggle_ = nullptr;
  QPointer<TrayPanel> panel_;
};

}  // namespace veltrune::screens
