#pragma once
// The screens over the program's models: the ports that show them to the screens (ModelAdapters.h,
// ServiceAdapters.h), the desktop, the pages and sheets of the other areas and the autostart entry,
// gathered into the one ScreenContext that the main window, the tray panel and every page get;
// and the tray menu's connect item for trays that show only a menu.
//
// Threads: main thread only. The models outlive this object.

#include <QAction>
#include <QObject>
#include <functional>

#include "App/Core/LaunchAtLogin.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Models/ScreenContext.h"
#include "App/Shell/ModelAdapters.h"
#include "App/Shell/ServiceAdapters.h"

namespace veltrune {

class ProgramModels;

// What the screens ask of the shell itself.
struct ShellActions {
  std::function<void()> showMainWindow;
  std::function<void()> quit;    // the program's one quit
  std::function<void()> logout;  // the program's one logout
};

class ProgramScreens : public QObject {
  Q_OBJECT
 public:
  ProgramScreens(ProgramModels& models, ShellActions actions, QObject* parent = nullptr);
  ~ProgramScreens() override;

  const screens::ScreenContext& context() const { return context_; }
  // The tray panel's connect button as a menu item: "连接" or "断开", shown while logged in.
  QAction* connectAction() { return &connect_; }

 private:
  void refreshConnectAction();

  screens::AppModelAdapter app_;
  screens::SsoAdapter sso_;
  screens::NetworkModelAdapter network_;
  screens::InstallerAdapter installer_;
  screens::RemoteDesktopAdapter remoteDesktop_;
  screens::FileShareAdapter fileShare_;
  screens::ApiAccountApi account_;
  screens::QtDesktopActions desktop_;
  screens::ApiTeamNav teamNav_;
  screens::ProberChecks siteChecks_;
  LaunchAtLogin launchAtLogin_;
  screens::ScreenContext context_;
  QAction connect_;
};

}  // namespace veltrune
