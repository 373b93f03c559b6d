// GoogleTest inside a QCoreApplication, so that queued calls to the main thread can be run.
//
// With VELTRUNE_TEST_HANDOFF_SOCKET set, the binary instead plays a second program process: it
// hands VELTRUNE_TEST_HANDOFF_URL (may be empty) to the one listening there and exits 0 when it
// was taken, 3 when nobody took it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>

#include "App/Core/UrlHandoff.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsSet("VELTRUNE_TEST_HANDOFF_SOCKET")) {
    // VELTRUNE_TEST_HANDOFF_UID: play another user (needs root).
    if (const QByteArray uid = qgetenv("VELTRUNE_TEST_HANDOFF_UID"); !uid.isEmpty()) {
      const auto id = static_cast<uid_t>(uid.toUInt());
      if (::setgid(id) != 0 || ::setuid(id) != 0) return 4;
    }
    QCoreApplication app(argc, argv);
    veltrune::UrlHandoff handoff(qEnvironmentVariable("VELTRUNE_TEST_HANDOFF_SOCKET"));
    const QUrl url(qEnvironmentVariable("VELTRUNE_TEST_HANDOFF_URL"));
    return handoff.sendToRunning(url) ? 0 : 3;
  }
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
