/*
 * Installs a sink that passes remote-desktop log lines to the app-wide log, translating each
 * level.
 */
#include "App/RemoteDesktop/RemoteAppLog.h"

#include "App/Core/AppLog.h"
#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

void routeRemoteLogToAppLog() {
  setRemoteLogSink([](RemoteLogLevel level, const std::string& line) {
    // A level outside the four cases keeps this value, so its line is still logged, as info.
    LogEntry::Level appLevel = LogEntry::Level::info;
    switch (level) {
      case RemoteLogLevel::debug: appLevel = LogEntry::Level::debug; break;
      case RemoteLogLevel::info: appLevel = LogEntry::Level::info; break;
      case RemoteLogLevel::warning: appLevel = LogEntry::Level::warning; break;
      case RemoteLogLevel::error: appLevel = LogEntry::Level::error; break;
    }
    // The view borrows the text of `line` without copying it.
    appLog(appLevel, std::string_view(line));
  });
}

}  // namespace veltrune::rd
