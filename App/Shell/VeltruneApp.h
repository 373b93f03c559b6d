#pragma once
// The top of the desktop program: the main window and the tray icon with its panel over the
// program's models, the start-up task, the one quit and the one logout, the hand-off of opened
// URLs and the reaction to an expired login.
//
// Threads: main thread only.

#include <QObject>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QSystemTrayIcon;

namespace veltrune {

class AlertPresenter;
class ApiBridge;
class MainWindow;
class ProgramModels;
class ProgramScreens;
class TrayPopup;

class VeltruneApp : public QObject {
  Q_OBJECT
 public:
  struct Options {
    // Whether a tray (a StatusNotifier host or an XEmbed tray) is there to show the icon in; none
    // means no tray. Asked at most once: before the window only for a launch that may start
    // hidden, otherwise once the window has drawn itself, since the answer may wait on a session
    // bus that is slow or has first to be started.
    std::function<bool()> trayAvailable;
    // Shows the program's alerts; required.
    std::unique_ptr<AlertPresenter> presenter;
  };

  // `models` and `bridge` (whose sessionExpired ends the login) live as long as this object.
  VeltruneApp(ProgramModels& models, ApiBridge& bridge, Options options, QObject* parent = nullptr);
  ~VeltruneApp() override;

  // Decides whether this launch hides the program: only a launch that is not the default one
  // (--autostart, the launch at login) with the start-minimized setting on, and only where a
  // tray icon is shown, since without one a hidden program could not be reached.
  void handleLaunch(bool isDefaultLaunch);
  // Builds the screens and the window and shows the window unless the launch hid the program.
  // The tray icon and the start-up task follow once the window has drawn itself for the first
  // time (or at once, queued, when the program starts hidden), so neither holds the window back.
  void start();

  // The start-up task; its body runs once per process (later calls do nothing more).
  void startUp();
  // An expired login while one is held: the one logout, the window brought forward, an alert.
  void handleSessionExpired();
  // A URL of the program's scheme, opened by the desktop or handed over by a second process.
  void handleOpenURL(const QUrl& url);
  // Shows the main window and brings it to the front.
  void showMainWindow();
  // Hides every visible main window (the tray stays).
  void closeMainWindows();
  // The program's one quit: the quit shortcut, the tray menu, the tray panel, the account menu and
  // SIGTERM all end here. Windows close without being kept open by the no-tray rule.
  void quit();
  // The program's one logout, for the account menu (see ProgramModels::logout).
  void logout();

  bool startedHidden() const { return startedHidden_; }
  bool startUpDone() const { return startUpDone_; }
  bool trayShown() const { return tray_ != nullptr; }
  MainWindow* mainWindow() const { return window_; }
  TrayPopup* trayPopup() const { return popup_; }
  QMenu* trayMenu() const { return trayMenu_; }
  ProgramModels& models() { return models_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The tray icon where there is a tray, then the start-up task; once.
  void afterFirstShow();
  bool trayAvailable();
  void createTray();
  bool allowClose();

  ProgramModels& models_;
  ApiBridge& bridge_;
  Options options_;
  ProgramScreens* screens_ = nullptr;
  bool startedHidden_ = false;
  bool startUpDone_ = false;
  bool quitting_ = false;
  std::optional<bool> trayAvailable_;  // the answer of options_.trayAvailable, once asked
  bool afterFirstShowDone_ = false;
  // Runs afterFirstShow when no first paint is seen (a window manager that keeps it unmapped).
  QTimer firstShowFallback_;
  MainWindow* window_ = nullptr;  // owned here (deleted in the destructor)
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  TrayPopup* popup_ = nullptr;
};

}  // namespace veltrune
