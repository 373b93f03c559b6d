#pragma once
// The "远程桌面" page: the host's switch, status, address, PIN and permissions, and below them a
// small form that opens the viewer on another member's screen. It holds no host logic: it shows
// the service's published state, binds its switches to the settings and calls the service.
//
// Switching the host on or off, or changing the listening scope, while the page is shown requests
// a restart of the host at once (not when the page is first shown). The connect form's texts are
// view state: a page built anew starts with both empty.
//
// Threads: main thread only. The service and the settings must outlive the page.

#include <QPointer>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QAbstractButton;

namespace veltrune {
class AppSettings;
}

namespace veltrune::rd {

class RemoteDesktopService;
class HostNetworkState;

class RemoteDesktopView : public QWidget {
  Q_OBJECT

 public:
  // Opens the viewer window on `host` with `pin`, titled `name`.
  using ViewerOpener =
      std::function<void(const QString& host, const QString& pin, const QString& name)>;

  // `network` (may be null) only makes the page redraw when the overlay address changes;
  // `openViewer` defaults to the program's one viewer window (RemoteViewerController::shared()).
  RemoteDesktopView(RemoteDesktopService& remote, AppSettings& settings,
                    HostNetworkState* network = nullptr, ViewerOpener openViewer = {},
                    QWidget* parent = nullptr);

  // The restart request of the page: restartRequested, no faults, no fault time, then a step.
  void requestRestart();
  // The connect button's action: trims spaces and tabs off both texts and opens the viewer,
  // named after the address exactly as typed.
  void connectToPeer();

  // The dot's colour for the current host status.
  QColor statusColor() const;

 private:
  void refresh();
  void onSettingChanged(int key);
  QWidget* buildHostCard();
  QWidget* buildConnectCard();
  QWidget* permissionRow(bool screen);

  RemoteDesktopService& remote_;
  AppSettings& settings_;
  QPointer<HostNetworkState> network_;
  ViewerOpener openViewer_;

  QAbstractButton* hostSwitch_ = nullptr;
  QWidget* statusDot_ = nullptr;
  QLabel* statusCaption_ = nullptr;
  QLabel* statusDetail_ = nullptr;
  QLabel* addressValue_ = nullptr;
  QLineEdit* pinField_ = nullptr;
  QPushButton* saveButton_ = nullptr;
  QPushButton* copyButton_ = nullptr;
  QPushButton* regenerateButton_ = nullptr;
  QCheckBox* fixedToggle_ = nullptr;
  QCheckBox* overlayToggle_ = nullptr;
  QWidget* screenIcon_ = nullptr;
  QLabel* screenState_ = nullptr;
  QWidget* inputIcon_ = nullptr;
  QLabel* inputState_ = nullptr;
  QWidget* warningRow_ = nullptr;
  QLabel* warningText_ = nullptr;
  QWidget* relaunchRow_ = nullptr;
  QWidget* errorRow_ = nullptr;
  QLabel* errorText_ = nullptr;
  QLineEdit* peerAddress_ = nullptr;
  QLineEdit* peerPin_ = nullptr;
  QPushButton* connectButton_ = nullptr;
};

}  // namespace veltrune::rd
