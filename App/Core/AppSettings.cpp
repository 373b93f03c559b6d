#include "App/Core/AppSettings.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <iterator>

#include "App/Core/AppLog.h"

namespace veltrune {
namespace {

using Key = AppSettings::Key;

enum class Type { boolean, text, optionalText };

struct KeyRow {
  Key key;
  const char* storeKey;  // nullptr: not in the store
  Type type;
  bool defaultOn;  // the default of a Boolean; texts default to "", optional texts to none
};

// In the order of Key.
constexpr KeyRow kKeys[] = {
    {Key::rememberMe, "RememberMe", Type::boolean, false},
    {Key::userName, "UserName", Type::text, false},
    {Key::launchAtLogin, "LaunchAtLogin", Type::boolean, false},
    {Key::startMinimized, "StartMinimized", Type::boolean, false},
    {Key::systemNotifications, "SystemNotifications", Type::boolean, true},
    {Key::fileShareEnabled, "FileShareEnabled", Type::boolean, false},
    {Key::fileShareDirectory, "FileShareDirectory", Type::text, false},
    {Key::remoteDesktopEnabled, "RemoteDesktopEnabled", Type::boolean, false},
    {Key::remoteDesktopPin, nullptr, Type::text, false},
    {Key::remoteDesktopPinFixed, "RemoteDesktopPinFixed", Type::boolean, false},
    {Key::remoteDesktopOverlayOnly, "RemoteDesktopOverlayOnly", Type::boolean, true},
    {Key::ssoOrg, "SsoOrg", Type::text, false},
    {Key::loginEdition, "LoginEdition", Type::text, false},
    {Key::deviceUUID, "com.veltrune.deviceUUID", Type::optionalText, false},
    {Key::fileShareAllowLoopback, "FileShareAllowLoopback", Type::boolean, false},
};

constexpr bool inKeyOrder() {
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (static_cast<std::size_t>(kKeys[i].key) != i) return false;
  }
  return true;
}
static_assert(inKeyOrder(), "one row per key, in the order of Key");

const KeyRow& row(Key key) { return kKeys[static_cast<std::size_t>(key)]; }

}  // namespace

AppSettings::AppSettings(QSettings& store, keychain::Keychain& keychain, QObject* parent)
    : QObject(parent), store_(store), keychain_(keychain) {
  static_assert(std::size(kKeys) == kKeyCount, "a row for every key");
  for (const KeyRow& key : kKeys) values_[index(key.key)] = read(key.key);
  values_[index(Key::remoteDesktopPin)] = loadRemoteDesktopPin();
  store_.remove(kLegacyPassword);
}

std::unique_ptr<QSettings> AppSettings::makeDefaultStore() {
  return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                     QStringLiteral("veltrune"), QStringLiteral("veltrune"));
}

QString AppSettings::storeKey(Key key) {
  const char* name = row(key).storeKey;
  return name == nullptr ? QString() : QString::fromLatin1(name);
}

QVariant AppSettings::defaultValue(Key key) {
  switch (row(key).type) {
    case Type::boolean: return row(key).defaultOn;
    case Type::text: return QString();
    case Type::optionalText: return {};
  }
  return {};
}

QVariant AppSettings::read(Key key) const {
  const QString name = storeKey(key);
  if (name.isEmpty() || !store_.contains(name)) return defaultValue(key);
  // INI files give back every value as text: read it in the key's type.
  const QVariant stored = store_.value(name);
  if (row(key).type == Type::boolean) return stored.toBool();
  return stored.toString();
}

std::optional<QString> AppSettings::deviceUUID() const {
  const QVariant& value = values_[index(Key::deviceUUID)];
  if (!value.isValid()) return std::nullopt;
  return value.toString();
}

void AppSettings::set(Key key, const QVariant& value) {
  QVariant& field = values_[index(key)];
  const bool changedValue = field != value;
  field = value;
  store_.setValue(storeKey(key), value);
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

bool AppSettings::setRemoteDesktopPin(const QString& value) {
  QVariant& field = values_[index(Key::remoteDesktopPin)];
  const bool changedValue = field.toString() != value;
  field = value;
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
