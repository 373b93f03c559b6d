// The remote desktop's log lines reach the program's in-app log once routed there.

#include <gtest/gtest.h>

#include "App/Core/LogStore.h"
#include "App/RemoteDesktop/RemoteAppLog.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "tests/RemoteDesktop/RawPeer.h"

namespace veltrune::rd {
namespace {

TEST(RemoteAppLog, LinesReachTheInAppLogWithTheirLevel) {
  routeRemoteLogToAppLog();
  remoteLog(RemoteLogLevel::error, "session failed: test line");
  const auto found = [] {
    for (const LogEntry& e : LogStore::shared().entries())
      if (e.message == QStringLiteral("远程桌面：session failed: test line")) return e.level == LogEntry::Level::error;
    return false;
  };
  EXPECT_TRUE(test::processEventsUntil(found));
  setRemoteLogSink({});
}

}  // namespace
}  // namespace veltrune::rd
