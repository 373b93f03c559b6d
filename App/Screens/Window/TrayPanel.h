#pragma once
// The tray icon's panel (the menu-bar extra of the design): network state at a glance, the
// connect button, this machine's overlay address, node and traffic, the two service switches and
// the way to the main window. It holds no state of its own; it reads the models and writes the
// shared settings. The shell shows it from the tray icon; where the tray delivers only menus, the
// icon's context menu carries the connect action (trayToggleConnection) besides its own items.

#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Pages/RemoteDesktopView.h"
#include "App/Screens/Style/Widgets.h"

class QAbstractButton;
class QPushButton;

namespace veltrune::screens {

class Card;
class TextLabel;

// "隧道扩展等待批准" while the installer waits for approval, else the network's status text.
QString trayStatusLine(InstallerPort::State installer, const QString& networkStatusText);
// The connect button of the panel and of the tray menu.
void trayToggleConnection(const ScreenContext& context);

class TrayPanel : public QWidget {
  Q_OBJECT
 public:
  // Needs app, network, installer, settings and desktop of `context`; a missing remoteDesktop or
  // fileShare hides its switch.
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
  StatusDot* dot_;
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
  Switch* remoteSwitch_;
  TextLabel* remoteStatus_;
  QWidget* pinRow_;
  QAbstractButton* pinButton_;
  Switch* shareSwitch_;
  bool hasServices_ = false;
  TextLabel* shareStatus_;
};

}  // namespace veltrune::screens
