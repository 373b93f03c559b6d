#include "App/Core/DeviceIdentity.h"

#include <unistd.h>

#include <QFile>
#include <QUuid>
#include <climits>

#include "App/Core/AppSettings.h"

namespace veltrune {
namespace {

std::optional<QString> readMachineInfoPrettyName() {
  QFile file(QStringLiteral("/etc/machine-info"));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return DidManager::prettyHostNameFrom(QString::fromUtf8(file.read(64 * 1024)));
}

std::optional<QString> systemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
  return QString::fromUtf8(name);
}

// Undoes the quoting that hostnamectl writes: one pair of single or double quotes, and
// backslash escapes inside double quotes or outside quotes.
QString unquote(const QString& raw) {
  QString value = raw.trimmed();
  if (value.size() >= 2 && value.front() == QLatin1Char('\'') && value.back() == QLatin1Char('\'')) {
    return value.mid(1, value.size() - 2);
  }
  if (value.size() >= 2 && value.front() == QLatin1Char('"') && value.back() == QLatin1Char('"')) {
    value = value.mid(1, value.size() - 2);
  }
  QString result;
  for (qsizetype i = 0; i < value.size(); ++i) {
    if (value[i] == QLatin1Char('\\') && i + 1 < value.size()) ++i;
    result.append(value[i]);
  }
  return result;
}

}  // namespace

std::optional<QString> DidManager::prettyHostNameFrom(const QString& machineInfo) {
  std::optional<QString> found;
  for (const QString& line : machineInfo.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1String("PRETTY_HOSTNAME="))) {
      found = unquote(trimmed.mid(16));  // the last assignment wins, as in a shell
    }
  }
  return found;
}

QString DidManager::deviceNameFrom(const std::optional<QString>& prettyName,
                                   const std::optional<QString>& hostName) {
  if (prettyName && !prettyName->isEmpty()) return *prettyName;
  if (hostName && !hostName->isEmpty()) return *hostName;
  return QStringLiteral("Linux");
}

QString DidManager::deviceName() {
  return deviceNameFrom(readMachineInfoPrettyName(), systemHostName());
}

QString DidManager::deviceUUID(AppSettings& settings) {
  if (auto stored = settings.deviceUUID()) return *stored;
  const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  settings.setDeviceUUID(created);
  return created;
}

QString platformDisplayName(const QString& platform) {
  const QString lower = platform.toLower();
  if (lower.isEmpty()) return QStringLiteral("未知");
  static const std::pair<const char*, const char*> rows[] = {
      {"darwin", "macOS"}, {"mac", "macOS"},         {"ios", "iOS"},     {"iphone", "iOS"},
      {"ipad", "iOS"},     {"android", "Android"}, {"win", "Windows"}, {"linux", "Linux"},
  };
  for (const auto& [key, name] : rows) {
    if (lower.contains(QLatin1String(key))) return QString::fromLatin1(name);
  }
  return platform;
}

}  // namespace veltrune
