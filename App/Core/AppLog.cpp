#include "App/Core/AppLog.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <cerrno>

#include "App/Core/LogStore.h"
#include "Shared/TunnelLog.h"

namespace veltrune {
namespace {

// The journal's types: debug to debug, info to the default type, warning and error to error.
LogLevel journalLevel(LogEntry::Level level) {
  switch (level) {
    case LogEntry::Level::debug:
      return LogLevel::debug;
    case LogEntry::Level::info:
      return LogLevel::info;
    case LogEntry::Level::warning:
    case LogEntry::Level::error:
      return LogLevel::error;
  }
  return LogLevel::info;
}

void writeStdout(const std::string& line) {
  // One write per line, so lines from several threads never interleave.
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace detail {

std::string appLogLine(LogEntry::Level level, std::string_view redacted) {
  // The daemon's sinks escape the same way, so the same text reads the same in both logs.
  return "[" + levelText(level).toStdString() + "] " + TunnelLog::escapeControlCharacters(redacted) + "\n";
}

}  // namespace detail

void appLog(LogEntry::Level level, std::string_view message) {
  const std::string redacted = TunnelLog::redact(message);
  writeStdout(detail::appLogLine(level, redacted));
  TunnelLog::writeSystemLog(journalLevel(level), "app", redacted);
  auto* app = QCoreApplication::instance();
  if (app == nullptr) return;  // no main thread to keep a store on
  QMetaObject::invokeMethod(
      app,
      [level, text = QString::fromStdString(redacted)] {
        LogStore::shared().append(level, text, QDateTime::currentDateTime());
      },
      Qt::QueuedConnection);
}

void appLog(LogEntry::Level level, const QString& message) {
  appLog(level, std::string_view(message.toStdString()));
}

void appLog(LogEntry::Level level, const char* message) {
  appLog(level, std::string_view(message == nullptr ? "" : message));
}

}  // namespace veltrune
