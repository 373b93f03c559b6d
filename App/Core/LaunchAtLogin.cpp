#include "App/Core/LaunchAtLogin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "App/Core/ProductName.h"

namespace veltrune {

namespace {

// Quoting of one Exec argument by the desktop-entry rules.
QString quotedArgument(const QString& argument) {
  static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=%");
  bool needs = argument.isEmpty();
  for (QChar c : argument) needs = needs || reserved.contains(c);
  QString out = argument;
  out.replace(QLatin1Char('%'), QStringLiteral("%%"));
  if (!needs) return out;
  QString quoted;
  for (QChar c : out) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      quoted += QLatin1Char('\\');
    quoted += c;
  }
  // The entry file's own escape rules apply on top: a backslash is written twice.
  quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
  return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The first argument of an Exec line, with both levels of quoting undone.
QString firstArgument(QString exec) {
  exec = exec.trimmed();
  exec.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
  if (!exec.startsWith(QLatin1Char('"'))) return exec.section(QLatin1Char(' '), 0, 0);
  QString out;
  for (qsizetype i = 1; i < exec.size(); ++i) {
    const QChar c = exec.at(i);
    if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
      out += exec.at(++i);
    } else if (c == QLatin1Char('"')) {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

LaunchAtLogin::LaunchAtLogin(QString autostartFolder, QString executable)
    : folder_(std::move(autostartFolder)), executable_(std::move(executable)) {}

LaunchAtLogin LaunchAtLogin::forCurrentUser() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  // The XDG base directory rules ignore a relative path.
  if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
  return LaunchAtLogin(config + QStringLiteral("/autostart"), QCoreApplication::applicationFilePath());
}

QString LaunchAtLogin::entryPath() const { return folder_ + QStringLiteral("/veltrune.desktop"); }

QString LaunchAtLogin::programFolder() const { return QFileInfo(executable_).absolutePath(); }

bool LaunchAtLogin::isInstalledLocation(const QString& folder) {
  return folder.endsWith(QStringLiteral("/bin"));
}

QString LaunchAtLogin::entryText(const QString& executable) {
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=%2\n"
             "Comment=Private network, remote desktop and file share\n"
             "Exec=%1 --autostart\n"
             "Icon=veltrune\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(quotedArgument(executable), QString::fromLatin1(kProductName));
}

LaunchAtLogin::Status LaunchAtLogin::status() const {
  QFile file(entryPath());
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return Status::notRegistered;
  // Small file of our own making; anything beyond 64 KiB is not ours to read.
  const QString text = QString::fromUtf8(file.read(64 * 1024));
  bool inEntry = false;
  bool off = false;
  QString exec;
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1Char('['))) {
      inEntry = line == QStringLiteral("[Desktop Entry]");
      continue;
    }
    if (!inEntry) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if (key == QStringLiteral("Hidden") && value == QStringLiteral("true")) off = true;
    if (key == QStringLiteral("X-GNOME-Autostart-enabled") && value == QStringLiteral("false")) off = true;
    if (key == QStringLiteral("Exec")) exec = value;
  }
  if (off) return Status::requiresApproval;
  const QFileInfo program(firstArgument(exec));
  if (!program.isAbsolute() || !program.isExecutable() || !program.isFile()) return Status::notFound;
  return Status::enabled;
}

std::optional<QString> LaunchAtLogin::registerItem() {
  if (!QDir().mkpath(folder_)) return QStringLiteral("无法创建文件夹 ") + folder_;
  QSaveFile file(entryPath());
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return file.errorString();
  file.write(entryText(executable_).toUtf8());
  if (!file.commit()) return file.errorString();
  return std::nullopt;
}

std::optional<QString> LaunchAtLogin::unregisterItem() {
  QFile file(entryPath());
  if (!file.exists()) return std::nullopt;
  if (!file.remove()) return file.errorString();
  return std::nullopt;
}

}  // namespace veltrune
