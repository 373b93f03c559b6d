// GoogleTest inside a QCoreApplication, so that queued calls to the main thread can be run.
//
// With VELTRUNE_TEST_HANDOFF_SOCKET set, the binary instead plays a second program process: it
// hands VELTRUNE_TEST_HANDOFF_URL (may be empty) to the one listening there and exits 0 when it
// was taken, 3 when nobody took it.
//
// With VELTRUNE_TEST_HANDOFF_MODE=claim it plays a launch of the program instead (the socket
// "default" meaning the program's own choice): 0 when it handed its URL over, 2 when the lock's
// holder did not answer, 3 when there is no hand-off here; the running program exits 10 plus the
// number of URLs it received, once it has VELTRUNE_TEST_HANDOFF_EXPECT of them or after 5 s.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "App/Core/UrlHandoff.h"
#include "tests/Support/Wait.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsSet("VELTRUNE_TEST_HANDOFF_SOCKET")) {
    // VELTRUNE_TEST_HANDOFF_UID: play another user (needs root).
    if (const QByteArray uid = qgetenv("VELTRUNE_TEST_HANDOFF_UID"); !uid.isEmpty()) {
      const auto id = static_cast<uid_t>(uid.toUInt());
      if (::setgid(id) != 0 || ::setuid(id) != 0) return 4;
    }
    QCoreApplication app(argc, argv);
    QString socket = qEnvironmentVariable("VELTRUNE_TEST_HANDOFF_SOCKET");
    if (socket == QLatin1String("default")) socket = veltrune::UrlHandoff::defaultSocketPath();
    veltrune::UrlHandoff handoff(socket);
    const QUrl url(qEnvironmentVariable("VELTRUNE_TEST_HANDOFF_URL"));
    if (qEnvironmentVariable("VELTRUNE_TEST_HANDOFF_MODE") != QLatin1String("claim")) {
      return handoff.sendToRunning(url) ? 0 : 3;
    }
    switch (handoff.claim(url)) {
      case veltrune::UrlHandoff::Claim::handedOver: return 0;
      case veltrune::UrlHandoff::Claim::unanswered: return 2;
      case veltrune::UrlHandoff::Claim::unavailable: return 3;
      case veltrune::UrlHandoff::Claim::running: break;
    }
    int received = 0;
    const int expected = qEnvironmentVariableIntValue("VELTRUNE_TEST_HANDOFF_EXPECT");
    QEventLoop loop;
    QObject::connect(&handoff, &veltrune::UrlHandoff::urlReceived, [&] {
      if (++received >= expected) loop.quit();
    });
    QTimer::singleShot(veltrune::testing::mustHappenWithin(), &loop, &QEventLoop::quit);
    if (received < expected) loop.exec();
    return 10 + received;
  }
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
