#pragma once
// The settings page: launch at login (the XDG autostart entry, kept in step with what the desktop
// reports), start hidden, system notifications, the tunnel daemon's state with a button to run
// its activation again, and the about block.
//
// Threads: main thread; the login-item calls are synchronous.

#include <QPointer>
#include <QWidget>
#include <optional>

#include "App/Core/AppSettings.h"
#include "App/Screens/Models/PagesContext.h"
#include "App/Screens/Models/Ports.h"

class QCheckBox;

namespace veltrune {
class LaunchAtLogin;
}

namespace veltrune::screens {

class TextLabel;

class SettingsView : public QWidget {
  Q_OBJECT
 public:
  SettingsView(AppModelPort& app, InstallerPort& installer, AppSettings& settings, LaunchAtLogin& launchAtLogin,
               DesktopActions& desktop, const PagesContext& pages, QWidget* parent = nullptr);

  // The daemon's state as one line.
  static QString extensionStatusText(InstallerPort::State state);

  // Registers or removes the login item for `on` (runs whenever the setting changes while the
  // page is shown).
  void applyLaunchAtLogin(bool on);
  // Reads the login item's status into the hint and the setting (when shown, when the program
  // becomes active, after every attempt).
  void refreshLaunchAtLogin();

  std::optional<QString> launchAtLoginHint() const { return hint_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void settingChanged(AppSettings::Key key);
  void setHint(std::optional<QString> hint);
  void refreshInstaller();
  bool inInstalledLocation() const;

  AppModelPort& app_;
  InstallerPort& installer_;
  AppSettings& settings_;
  LaunchAtLogin& launchAtLogin_;
  DesktopActions& desktop_;
  PagesContext pages_;
  std::optional<QString> hint_;
  QCheckBox* launch_;
  QCheckBox* hidden_;
  QCheckBox* notifications_;
  TextLabel* hintLabel_;
  TextLabel* extensionStatus_;
  TextLabel* extensionMessage_;
};

}  // namespace veltrune::screens
