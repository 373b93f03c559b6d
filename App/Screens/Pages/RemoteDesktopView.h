#pragma once
// The "远程桌面" page: the host's switch, status, address, PIN and permissions, and below them a
// small form that opens the viewer on another member's screen. It holds no host logic: it shows
// the service's published state (through its port), binds its switches to the settings and calls
// the service.
//
// Switching the host on or off, or changing the listening scope, while the page is shown requests
// a restart of the host at once (not when the page is first shown). While the page is on screen
// the service keeps asking for the input permission, so a change shows in its row. The
// permission block says what this machine lacks and what to do; its button checks again where
// a new look could find something else. The connect form's texts are view state: a page built
// anew starts with both empty.
//
// Threads: main thread only. What the context points to must outlive the page.

#include <QWidget>

#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Style/Widgets.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace veltrune::screens {

// The colour of the host's state, for the page's dot and the tray's caption: green listening
// (orange while nobody could see the screen), red failed, orange starting or stopped for a
// reason, the secondary style stopped for none.
ColorRole remoteStatusRole(RemoteDesktopPort::HostStatus status, bool hasStoppedReason, bool screenShared);

class RemoteDesktopView : public QWidget {
  Q_OBJECT

 public:
  // Needs remoteDesktop, settings and openViewer of `context`.
  explicit RemoteDesktopView(const ScreenContext& context, QWidget* parent = nullptr);

  // The connect button's action: trims spaces and tabs off both texts and opens the viewer,
  // named after the address exactly as typed.
  void connectToPeer();

  // The dot's colour for the current host status.
  ColorRole statusRole() const;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void refresh();
  void onSettingChanged(int key);
  QWidget* buildHostCard();
  QWidget* buildConnectCard();
  QWidget* permissionRow(bool screen);

  ScreenContext ctx_;
  RemoteDesktopPort& remote_;
  AppSettings& settings_;

  Switch* hostSwitch_ = nullptr;
  StatusDot* statusDot_ = nullptr;
  TextLabel* statusCaption_ = nullptr;
  TextLabel* statusDetail_ = nullptr;
  QLabel* addressValue_ = nullptr;
  QLineEdit* pinField_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* copyButton_ = nullptr;
  QPushButton* regenerateButton_ = nullptr;
  CheckBox* fixedToggle_ = nullptr;
  CheckBox* overlayToggle_ = nullptr;
  SymbolView* screenIcon_ = nullptr;
  TextLabel* screenState_ = nullptr;
  SymbolView* inputIcon_ = nullptr;
  TextLabel* inputState_ = nullptr;
  QWidget* warningRow_ = nullptr;
  TextLabel* warningText_ = nullptr;
  QPushButton* recheckButton_ = nullptr;
  TextLabel* recheckNote_ = nullptr;
  QWidget* errorRow_ = nullptr;
  TextLabel* errorText_ = nullptr;
  QLineEdit* peerAddress_ = nullptr;
  QLineEdit* peerPin_ = nullptr;
  QPushButton* connectButton_ = nullptr;
};

}  // namespace veltrune::screens
