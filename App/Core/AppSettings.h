#pragma once
// The program's settings: the user's preferences and the program's own remembered values in a
// QSettings store (INI under the user's config folder), typed by Key, with their store keys and
// defaults in one table; and the fixed remote-desktop PIN in the keychain. Every key the
// program stores is read and written here. Never a secret in QSettings.
//
// Setters publish the new value and write the file at once, so that a file that cannot be written
// is noticed while the user is there (notWritten); changed(key) is emitted only when the value
// really changed.
//
// Threads: created and used on the main thread.

#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <array>
#include <memory>
#include <optional>

#include "Platform/Keychain/Keychain.h"

namespace veltrune {

class AppSettings : public QObject {
  Q_OBJECT
 public:
  // Every value the program keeps: one store key each, except remoteDesktopPin (keychain).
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
    ssoOrg,                  // the organisation identifier last used for single sign-on
    loginEdition,            // the login screen's edition, as its raw text ("personal", "team")
    deviceUUID,              // this device's identifier (DidManager), none until made
    fileShareAllowLoopback,  // on no page: the share also serves loopback, to try it on one machine
  };
  Q_ENUM(Key)

  // Written by earlier versions: moved into the keychain once, then removed.
  static constexpr const char* kLegacyRemoteDesktopPin = "RemoteDesktopPin";
  static constexpr const char* kLegacyLoginCache = "LoginCache";
  // Removed every time the settings are created; nothing reads or writes a password here.
  static constexpr const char* kLegacyPassword = "Password";

  // `store` and `keychain` must outlive the settings. Reads every value, moves a PIN left by an
  // earlier version into the keychain and removes "Password".
  AppSettings(QSettings& store, keychain::Keychain& keychain, QObject* parent = nullptr);

  // The default store: INI file veltrune/veltrune.ini under the user's config folder.
  static std::unique_ptr<QSettings> makeDefaultStore();

  // The one table of keys: where each value is stored ("" for remoteDesktopPin) and what it
  // reads as while the store holds nothing under it (SystemNotifications and
  // RemoteDesktopOverlayOnly are true; the device identifier is none; the rest false or "").
  // Defaults are never written to the store.
  static QString storeKey(Key key);
  static QVariant defaultValue(Key key);

  bool rememberMe() const { return values_[index(Key::rememberMe)].toBool(); }
  QString userName() const { return values_[index(Key::userName)].toString(); }
  bool launchAtLogin() const { return values_[index(Key::launchAtLogin)].toBool(); }
  bool startMinimized() const { return values_[index(Key::startMinimized)].toBool(); }
  bool systemNotifications() const { return values_[index(Key::systemNotifications)].toBool(); }
  bool fileShareEnabled() const { return values_[index(Key::fileShareEnabled)].toBool(); }
  QString fileShareDirectory() const { return values_[index(Key::fileShareDirectory)].toString(); }
  bool remoteDesktopEnabled() const { return values_[index(Key::remoteDesktopEnabled)].toBool(); }
  QString remoteDesktopPin() const { return values_[index(Key::remoteDesktopPin)].toString(); }
  bool remoteDesktopPinFixed() const { return values_[index(Key::remoteDesktopPinFixed)].toBool(); }
  bool remoteDesktopOverlayOnly() const { return values_[index(Key::remoteDesktopOverlayOnly)].toBool(); }
  QString ssoOrg() const { return values_[index(Key::ssoOrg)].toString(); }
  QString loginEdition() const { return values_[index(Key::loginEdition)].toString(); }
  // None while nothing is stored; a stored text, the empty one included, as it is.
  std::optional<QString> deviceUUID() const;
  bool fileShareAllowLoopback() const { return values_[index(Key::fileShareAllowLoopback)].toBool(); }

  void setRememberMe(bool value) { set(Key::rememberMe, value); }
  void setUserName(const QString& value) { set(Key::userName, value); }
  void setLaunchAtLogin(bool value) { set(Key::launchAtLogin, value); }
  void setStartMinimized(bool value) { set(Key::startMinimized, value); }
  void setSystemNotifications(bool value) { set(Key::systemNotifications, value); }
  void setFileShareEnabled(bool value) { set(Key::fileShareEnabled, value); }
  void setFileShareDirectory(const QString& value) { set(Key::fileShareDirectory, value); }
  void setRemoteDesktopEnabled(bool value) { set(Key::remoteDesktopEnabled, value); }
  // The empty text deletes the keychain item. Returns whether the keychain took the change; the
  // published value is the new one either way.
  bool setRemoteDesktopPin(const QString& value);
  void setRemoteDesktopPinFixed(bool value) { set(Key::remoteDesktopPinFixed, value); }
  void setRemoteDesktopOverlayOnly(bool value) { set(Key::remoteDesktopOverlayOnly, value); }
  void setSsoOrg(const QString& value) { set(Key::ssoOrg, value); }
  void setLoginEdition(const QString& value) { set(Key::loginEdition, value); }
  void setDeviceUUID(const QString& value) { set(Key::deviceUUID, value); }

  // The fixed PIN as stored: the keychain item, else a PIN an earlier version kept in the store,
  // which is moved into the keychain (and removed from the store only once that write worked).
  QString loadRemoteDesktopPin();

  // The keychain items of the program's service; `value` empty deletes. See Keychain.h.
  std::optional<QString> readKeychainString(std::string_view account);
  bool writeKeychainString(const QString& value, std::string_view account);

  // For the login cache's one-time move out of the store (LoginManager).
  QSettings& store() { return store_; }
  keychain::Keychain& keychain() { return keychain_; }

 signals:
  void changed(veltrune::AppSettings::Key key);
  // A write did not reach the store's file (`fileName`); the new value holds for this run only.
  // Emitted (and logged) once per run.
  void notWritten(const QString& fileName);

 private:
  static constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::fileShareAllowLoopback) + 1;
  static constexpr std::size_t index(Key key) { return static_cast<std::size_t>(key); }

  // The stored value in the key's type, else its default.
  QVariant read(Key key) const;
  // Publishes, writes the file at once and emits changed(key) if the value really changed.
  void set(Key key, const QVariant& value);
  void writeThrough();

  QSettings& store_;
  keychain::Keychain& keychain_;
  std::array<QVariant, kKeyCount> values_;  // by index(key)
  bool notWritten_ = false;
};

}  // namespace veltrune
