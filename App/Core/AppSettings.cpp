#include "App/Core/AppSettings.h"

#include <QCoreApplication>
#include <QStandardPaths>

#include "App/Core/AppLog.h"

namespace veltrune {
namespace {

AppSettings* installedSettings = nullptr;  // main thread only

}  // namespace

AppSettings::AppSettings(QSettings& store, keychain::Keychain& keychain, QObject* parent)
    : QObject(parent), store_(store), keychain_(keychain) {
  rememberMe_ = boolValue(kRememberMe);
  userName_ = stringValue(kUserName);
  launchAtLogin_ = boolValue(kLaunchAtLogin);
  startMinimized_ = boolValue(kStartMinimized);
  systemNotifications_ = boolValue(kSystemNotifications);
  fileShareEnabled_ = boolValue(kFileShareEnabled);
  fileShareDirectory_ = stringValue(kFileShareDirectory);
  remoteDesktopEnabled_ = boolValue(kRemoteDesktopEnabled);
  remoteDesktopPin_ = loadRemoteDesktopPin();
  remoteDesktopPinFixed_ = boolValue(kRemoteDesktopPinFixed);
  remoteDesktopOverlayOnly_ = boolValue(kRemoteDesktopOverlayOnly);
  store_.remove(kLegacyPassword);
}

AppSettings& AppSettings::shared() {
  if (installedSettings != nullptr) return *installedSettings;
  // Made once and kept until exit, like the store and keychain under it.
  static QSettings* const store = makeDefaultStore().release();
  static keychain::Keychain* const keychain =
      keychain::makeSystemKeychain(keychain::defaultFileKeychainFolder()).release();
  static AppSettings* const settings = new AppSettings(*store, *keychain);
  return *settings;
}

void AppSettings::installShared(AppSettings* settings) { installedSettings = settings; }

std::unique_ptr<QSettings> AppSettings::makeDefaultStore() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("veltrune"), QStringLiteral("veltrune"));
}

const QHash<QString, QVariant>& AppSettings::registeredDefaults() {
  static const QHash<QString, QVariant> defaults{
      {QString::fromLatin1(kSystemNotifications), true},
      {QString::fromLatin1(kRemoteDesktopOverlayOnly), true},
  };
  return defaults;
}

bool AppSettings::boolValue(const QString& key) const {
  const QVariant fallback = registeredDefaults().value(key, false);
  return store_.value(key, fallback).toBool();
}

QString AppSettings::stringValue(const QString& key) const {
  const QVariant fallback = registeredDefaults().value(key, QString());
  return store_.value(key, fallback).toString();
}

void AppSettings::setBool(bool& field, bool value, const char* storeKey, Key key) {
  const bool changedValue = field != value;
  field = value;
  store_.setValue(QString::fromLatin1(storeKey), value);
  writeThrough();
  if (changedValue) emit changed(key);
}

void AppSettings::setString(QString& field, const QString& value, const char* storeKey, Key key) {
  const bool changedValue = field != value;
  field = value;
  store_.setValue(QString::fromLatin1(storeKey), value);
  writeThrough();
  if (changedValue) emit changed(key);
}

void AppSettings::writeThrough() {
  // QSettings reports a file it cannot write only once it tries: try now, while the user who
  // changed the setting is there to hear about it.
  store_.sync();
  if (store_.status() == QSettings::NoError || notWritten_) return;
  notWritten_ = true;
  appLog(LogEntry::Level::warning,
         QStringLiteral("设置没能写入 %1，更改的设置在下次启动时不会保留").arg(store_.fileName()));
  emit notWritten(store_.fileName());
}

void AppSettings::setRememberMe(bool value) {
  setBool(rememberMe_, value, kRememberMe, Key::rememberMe);
}
void AppSettings::setUserName(const QString& value) {
  setString(userName_, value, kUserName, Key::userName);
}
void AppSettings::setLaunchAtLogin(bool value) {
  setBool(launchAtLogin_, value, kLaunchAtLogin, Key::launchAtLogin);
}
void AppSettings::setStartMinimized(bool value) {
  setBool(startMinimized_, value, kStartMinimized, Key::startMinimized);
}
void AppSettings::setSystemNotifications(bool value) {
  setBool(systemNotifications_, value, kSystemNotifications, Key::systemNotifications);
}
void AppSettings::setFileShareEnabled(bool value) {
  setBool(fileShareEnabled_, value, kFileShareEnabled, Key::fileShareEnabled);
}
void AppSettings::setFileShareDirectory(const QString& value) {
  setString(fileShareDirectory_, value, kFileShareDirectory, Key::fileShareDirectory);
}
void AppSettings::setRemoteDesktopEnabled(bool value) {
  setBool(remoteDesktopEnabled_, value, kRemoteDesktopEnabled, Key::remoteDesktopEnabled);
}
void AppSettings::setRemoteDesktopPinFixed(bool value) {
  setBool(remoteDesktopPinFixed_, value, kRemoteDesktopPinFixed, Key::remoteDesktopPinFixed);
}
void AppSettings::setRemoteDesktopOverlayOnly(bool value) {
  setBool(remoteDesktopOverlayOnly_, value, kRemoteDesktopOverlayOnly,
          Key::remoteDesktopOverlayOnly);
}

bool AppSettings::setRemoteDesktopPin(const QString& value) {
  const bool changedValue = remoteDesktopPin_ != value;
  remoteDesktopPin_ = value;
  if (changedValue) emit changed(Key::remoteDesktopPin);
  return writeKeychainString(value, keychain::kRemoteDesktopPinAccount);
}

QString AppSettings::loadRemoteDesktopPin() {
  if (auto pin = readKeychainString(keychain::kRemoteDesktopPinAccount)) return *pin;
  const QString legacy = store_.value(kLegacyRemoteDesktopPin).toString();
  if (legacy.isEmpty()) return {};
  // The old key goes only once the keychain holds the PIN, so a failed write loses nothing.
  if (writeKeychainString(legacy, keychain::kRemoteDesktopPinAccount)) {
    store_.remove(kLegacyRemoteDesktopPin);
  }
  return legacy;
}

std::optional<QString> AppSettings::readKeychainString(std::string_view account) {
  const auto value = keychain_.read(account);
  if (!value) return std::nullopt;
  return QString::fromStdString(*value);
}

bool AppSettings::writeKeychainString(const QString& value, std::string_view account) {
  return keychain_.write(value.toStdString(), account);
}

}  // namespace veltrune
