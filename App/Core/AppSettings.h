#pragma once
// The program's settings: the user's preferences in a QSettings store (INI under the user's
// config folder) with the registered defaults kept in our own table, and the fixed
// remote-desktop PIN in the keychain. Never a secret in QSettings.
//
// Setters publish the new value and write the file at once, so that a file that cannot be written
// is noticed while the user is there (notWritten); changed(key) is emitted only when the value
// really changed.
//
// Threads: created and used on the main thread.

#include <QHash>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

#include "Platform/Keychain/Keychain.h"

namespace veltrune {

class AppSettings : public QObject {
  Q_OBJECT
 public:
  enum class Key {
    rememberMe,
    userName,
    launchAtLogin,
    startMinimized,
    systemNotifications,
    fileShareEnabled,
    fileShareDirectory,
    remoteDesktopEnabled,
    remoteDesktopPin,
    remoteDesktopPinFixed,
    remoteDesktopOverlayOnly,
  };
  Q_ENUM(Key)

  // Store keys of the values above and of the other users of the same store.
  static constexpr const char* kRememberMe = "RememberMe";
  static constexpr const char* kUserName = "UserName";
  static constexpr const char* kLaunchAtLogin = "LaunchAtLogin";
  static constexpr const char* kStartMinimized = "StartMinimized";
  static constexpr const char* kSystemNotifications = "SystemNotifications";
  static constexpr const char* kFileShareEnabled = "FileShareEnabled";
  static constexpr const char* kFileShareDirectory = "FileShareDirectory";
  static constexpr const char* kRemoteDesktopEnabled = "RemoteDesktopEnabled";
  static constexpr const char* kRemoteDesktopPinFixed = "RemoteDesktopPinFixed";
  static constexpr const char* kRemoteDesktopOverlayOnly = "RemoteDesktopOverlayOnly";
  // Written by earlier versions: moved into the keychain once, then removed.
  static constexpr const char* kLegacyRemoteDesktopPin = "RemoteDesktopPin";
  static constexpr const char* kLegacyLoginCache = "LoginCache";
  // Removed every time the settings are created; nothing reads or writes a password here.
  static constexpr const char* kLegacyPassword = "Password";

  // `store` and `keychain` must outlive the settings. Reads every value, moves a PIN left by an
  // earlier version into the keychain and removes "Password".
  AppSettings(QSettings& store, keychain::Keychain& keychain, QObject* parent = nullptr);

  // The program's one settings object: the one installed by the program's wiring, else one made
  // on first use over the default store and the system keychain, kept until exit.
  static AppSettings& shared();
  // Makes `settings` (not owned; nullptr to forget it) what shared() returns.
  static void installShared(AppSettings* settings);
  // The default store: INI file veltrune/veltrune.ini under the user's config folder.
  static std::unique_ptr<QSettings> makeDefaultStore();

  // Values used when the store holds nothing under a key: SystemNotifications and
  // RemoteDesktopOverlayOnly are true. Never written to the store.
  static const QHash<QString, QVariant>& registeredDefaults();
  // A Boolean or text under `key`, falling back to the registered default, then false / "".
  bool boolValue(const QString& key) const;
  QString stringValue(const QString& key) const;

  bool rememberMe() const { return rememberMe_; }
  QString userName() const { return userName_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  bool startMinimized() const { return startMinimized_; }
  bool systemNotifications() const { return systemNotifications_; }
  bool fileShareEnabled() const { return fileShareEnabled_; }
  QString fileShareDirectory() const { return fileShareDirectory_; }
  bool remoteDesktopEnabled() const { return remoteDesktopEnabled_; }
  QString remoteDesktopPin() const { return remoteDesktopPin_; }
  bool remoteDesktopPinFixed() const { return remoteDesktopPinFixed_; }
  bool remoteDesktopOverlayOnly() const { return remoteDesktopOverlayOnly_; }

  void setRememberMe(bool value);
  void setUserName(const QString& value);
  void setLaunchAtLogin(bool value);
  void setStartMinimized(bool value);
  void setSystemNotifications(bool value);
  void setFileShareEnabled(bool value);
  void setFileShareDirectory(const QString& value);
  void setRemoteDesktopEnabled(bool value);
  // The empty text deletes the keychain item. Returns whether the keychain took the change; the
  // published value is the new one either way.
  bool setRemoteDesktopPin(const QString& value);
  void setRemoteDesktopPinFixed(bool value);
  void setRemoteDesktopOverlayOnly(bool value);

  // The fixed PIN as stored: the keychain item, else a PIN an earlier version kept in the store,
  // which is moved into the keychain (and removed from the store only once that write worked).
  QString loadRemoteDesktopPin();

  // The keychain items of the program's service; `value` empty deletes. See Keychain.h.
  std::optional<QString> readKeychainString(std::string_view account);
  bool writeKeychainString(const QString& value, std::string_view account);

  QSettings& store() { return store_; }
  keychain::Keychain& keychain() { return keychain_; }

 signals:
  void changed(veltrune::AppSettings::Key key);
  // A write did not reach the store's file (`fileName`); the new value holds for this run only.
  // Emitted (and logged) once per run.
  void notWritten(const QString& fileName);

 private:
  void setBool(bool& field, bool value, const char* storeKey, Key key);
  void setString(QString& field, const QString& value, const char* storeKey, Key key);
  void writeThrough();

  QSettings& store_;
  keychain::Keychain& keychain_;
  bool rememberMe_ = false;
  QString userName_;
  bool launchAtLogin_ = false;
  bool startMinimized_ = false;
  bool systemNotifications_ = true;
  bool fileShareEnabled_ = false;
  QString fileShareDirectory_;
  bool remoteDesktopEnabled_ = false;
  QString remoteDesktopPin_;
  bool remoteDesktopPinFixed_ = false;
  bool remoteDesktopOverlayOnly_ = true;
  bool notWritten_ = false;
};

}  // namespace veltrune
