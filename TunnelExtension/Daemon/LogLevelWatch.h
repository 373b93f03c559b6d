#pragma once
// The daemon's side of the shared settings file (TunnelLogLevel=): when the file's watch reports a
// change, the level is read again (TunnelLog::reloadConfiguredLevel) and put in force with
// TunnelLog::setMinimumLevel, which logs the change. The program may still set another level
// through the "level:" message; the last word wins. Where the watch cannot see a change (no
// inotify, a file that is a link to another folder), SIGHUP does the same (main).
//
// Threads: made on any thread; the watch runs on the I/O thread of `io`. Destroy it only once
// that thread has stopped running `io`.

// A standard header before Asio: whether Asio allocates with aligned_alloc depends on what
// libstdc++ has declared by then, and every file of the process must agree.
#include <system_error>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "Platform/FileWatch/FileWatch.h"
#include "Shared/TunnelLog.h"

namespace veltrune::daemon {

// Reads the file again and applies its level; returns it. For the watch and for SIGHUP.
LogLevel applyConfiguredLevel();

class LogLevelWatch {
 public:
  // Watches TunnelLog::sharedSettingsPath() as it is now and starts waiting on `io`.
  explicit LogLevelWatch(asio::io_context& io);
  ~LogLevelWatch();
  LogLevelWatch(const LogLevelWatch&) = delete;
  LogLevelWatch& operator=(const LogLevelWatch&) = delete;

  bool active() const { return watch_.active(); }

 private:
  void doWait();
  void onReadable(const std::error_code& error);

  platform::FileWatch watch_;
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace veltrune::daemon
