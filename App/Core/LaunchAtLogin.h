#pragma once
// The program's own login item: the XDG autostart entry veltrune.desktop in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), which starts the program with
// --autostart (the launch that may start hidden).
//
// The status maps the login-item states onto the entry: no entry is "not registered"; an entry
// that the desktop's settings switched off (Hidden=true or X-GNOME-Autostart-enabled=false) is
// "requires approval"; an entry whose program no longer exists is "not found"; else "enabled".
//
// Threads: main thread; every call is synchronous.

#include <QString>
#include <optional>

namespace veltrune {

class LaunchAtLogin {
 public:
  enum class Status { notRegistered, enabled, requiresApproval, notFound };

  // `autostartFolder`: where the entry lives; `executable`: the absolute path the entry starts.
  LaunchAtLogin(QString autostartFolder, QString executable);
  // The user's autostart folder (XDG_CONFIG_HOME when set and absolute, else HOME/.config) and
  // this process's executable.
  static LaunchAtLogin forCurrentUser();

  QString entryPath() const;
  QString executable() const { return executable_; }
  // The folder that holds the program; launch at login works only for an installed program
  // (see isInstalledLocation).
  QString programFolder() const;
  // An installed program lives in a bin folder (/usr/bin, /usr/local/bin, ~/.local/bin,
  // /opt/<name>/bin): the Linux counterpart of an Applications folder. A build tree or a
  // download folder is not one.
  static bool isInstalledLocation(const QString& folder);

  Status status() const;
  // Writes the entry (replacing one the desktop switched off). Fails with a sentence.
  std::optional<QString> registerItem();
  // Removes the entry; a missing entry is fine.
  std::optional<QString> unregisterItem();

  // The entry's text for `executable`.
  static QString entryText(const QString& executable);

 private:
  QString folder_;
  QString executable_;
};

}  // namespace veltrune
