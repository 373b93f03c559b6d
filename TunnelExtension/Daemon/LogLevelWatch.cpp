#include "TunnelExtension/Daemon/LogLevelWatch.h"

#include <asio/post.hpp>

#include "Shared/TunnelLog.h"

namespace veltrune::daemon {

LogLevel applyConfiguredLevel() {
  const LogLevel level = TunnelLog::reloadConfiguredLevel();
  TunnelLog::setMinimumLevel(level);
  return level;
}

LogLevelWatch::LogLevelWatch(asio::io_context& io) : watch_(TunnelLog::sharedSettingsPath()), descriptor_(io) {
  if (!watch_.active()) {
    TunnelLog::info(TunnelLog::Category::log,
                    "warning: the shared settings file cannot be watched (no inotify); send SIGHUP after changing it");
    return;
  }
  descriptor_.assign(watch_.descriptor());
  // A change between the start's first read and the watch is not lost.
  asio::post(io, [this] {
    applyConfiguredLevel();
    doWait();
  });
}

LogLevelWatch::~LogLevelWatch() {
  // The watch owns the descriptor; Asio only borrowed it.
  if (descriptor_.is_open()) (void)descriptor_.release();
}

void LogLevelWatch::doWait() {
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         [this](const std::error_code& error) { onReadable(error); });
}

void LogLevelWatch::onReadable(const std::error_code& error) {
  if (error) return;  // cancelled: the daemon is stopping
  if (watch_.takeChanges()) applyConfiguredLevel();
  doWait();
}

}  // namespace veltrune::daemon
