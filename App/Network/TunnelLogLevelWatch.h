#pragma once
// The program's side of the shared settings file (TunnelLogLevel=): the file is read again when
// its watch reports a change, never on a timer, and the level kept for
// TunnelLog::configuredLevel(), which the network model's tick hands to the daemon. The watch
// covers a file that comes later, is replaced or removed, and a folder that comes later
// (Platform/FileWatch). Without inotify the level stays as read at start.
//
// Threads: main thread only.

#include <QObject>

#include "Platform/FileWatch/FileWatch.h"
#include "Shared/TunnelLog.h"

class QSocketNotifier;

namespace veltrune::network {

class TunnelLogLevelWatch : public QObject {
  Q_OBJECT
 public:
  // Watches TunnelLog::sharedSettingsPath() as it is now, then reads it, so that no change
  // between the two is missed.
  explicit TunnelLogLevelWatch(QObject* parent = nullptr);
  ~TunnelLogLevelWatch() override;

  bool active() const { return watch_.active(); }

 private:
  platform::FileWatch watch_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace veltrune::network
