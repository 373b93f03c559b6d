#pragma once
// The top of the desktop program: the five long-lived models, the main window and the tray icon
// with its panel, the start-up task that wires the services together once per process, the hand-
// off of opened URLs, and the reaction to an expired login.
//
// Threads: main thread only.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>

#include "App/Core/ProgramModels.h"

class QAction;
class QSystemTrayIcon;
class QMenu;
class QWidget;

namespace veltrune {

class AlertPresenter;
class ApiBridge;
class AppSettings;
class MainWindow;
class SsoService;
class TrayPopup;

namespace api {
class APIClient;
}

class VeltruneApp : public QObject {
  Q_OBJECT
 public:
  // The screens (App/Screens): the main window's two root views, the tray panel's content and
  // actions put in front of the tray menu's items. A missing one keeps its placeholder.
  struct Views {
    QWidget* loginView = nullptr;
    QWidget* mainView = nullptr;
    QWidget* trayPanel = nullptr;
    QList<QAction*> trayActions;
  };

  struct Options {
    // Whether a tray (a StatusNotifier host or an XEmbed tray) is there to show the icon in.
    bool trayAvailable = false;
    // Shows the session-expiry alert; required.
    std::unique_ptr<AlertPresenter> presenter;
    // Builds the screens once the models are held (from start()); unset: the placeholders.
    std::function<Views(VeltruneApp&)> views;
    // Single sign-on; URLs of the program's scheme go here. May be missing (then URLs are only
    // announced through urlOpened()).
    SsoService* sso = nullptr;
  };

  // `models.app` is required; the other models may be missing. Everything passed in lives as
  // long as the application object.
  VeltruneApp(AppSettings& settings, api::APIClient& client, ApiBridge& bridge,
              ProgramModels models, Options options, QObject* parent = nullptr);
  ~VeltruneApp() override;

  // Decides whether this launch hides the program: only a launch that is not the default one
  // (--autostart, the launch at login) with the start-minimized setting on, and only where a
  // tray icon is shown, since without one a hidden program could not be reached.
  void handleLaunch(bool isDefaultLaunch);
  // Builds the window and the tray icon, shows the window unless the launch hid the program and
  // queues the start-up task.
  void start();

  // The start-up task; its body runs once per process (later calls do nothing more).
  void startUp();
  // An expired login while one is held: disconnect, log out, bring the window forward, alert.
  void handleSessionExpired();
  // A URL of the program's scheme, opened by the desktop or handed over by a second process.
  void handleOpenURL(const QUrl& url);
  // Shows the main window and brings it to the front.
  void showMainWindow();
  // Hides every visible main window (the tray stays).
  void closeMainWindows();
  // Quits the program (the quit action, the tray's quit, SIGTERM). Windows close without being
  // kept open by the no-tray rule.
  void quit();

  bool startedHidden() const { return startedHidden_; }
  bool startUpDone() const { return startUpDone_; }
  bool trayShown() const { return tray_ != nullptr; }
  MainWindow* mainWindow() const { return window_; }
  TrayPopup* trayPopup() const { return popup_; }
  ProgramModels& models() { return models_; }

 signals:
  // A URL of the program's scheme arrived (single sign-on listens here).
  void urlOpened(const QUrl& url);

 private:
  void createTray();
  bool allowClose();

  AppSettings& settings_;
  api::APIClient& client_;
  ApiBridge& bridge_;
  ProgramModels models_;
  Options options_;
  Views views_;
  bool startedHidden_ = false;
  bool startUpDone_ = false;
  bool quitting_ = false;
  MainWindow* window_ = nullptr;  // owned here (deleted in the destructor)
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* trayMenu_ = nullptr;
  TrayPopup* popup_ = nullptr;
};

}  // namespace veltrune
