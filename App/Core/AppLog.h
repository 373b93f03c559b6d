#pragma once
// The program's log function. Each call redacts the message, prints "[<level>] <message>" on
// standard output, writes the journal under category "app" and appends the entry to
// LogStore::shared() from a task on the main thread (so the entry carries the time it was
// appended there, and only after the main thread has run that task).
//
// Threads: any thread; it never waits for the main thread and never fails.

#include <QString>
#include <string_view>

#include "App/Core/LogEntry.h"

namespace veltrune {

void appLog(LogEntry::Level level, const QString& message);
void appLog(LogEntry::Level level, std::string_view message);
void appLog(LogEntry::Level level, const char* message);

namespace detail {
// The standard-output line for a redacted message: level text in brackets, a blank, the message
// with control characters escaped as the daemon's sinks escape them (C0, DEL and C1; see
// TunnelLog::escapeControlCharacters), so one entry stays one line and cannot steer a terminal,
// and a line break.
std::string appLogLine(LogEntry::Level level, std::string_view redacted);
}  // namespace detail

}  // namespace veltrune
