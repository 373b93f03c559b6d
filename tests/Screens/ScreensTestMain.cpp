// GoogleTest inside a QApplication. The screens' tests run on Qt's offscreen platform unless the
// caller chose one (the screenshot test runs on an Xvfb of its own through the xcb platform), with
// animations off.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <memory>

#include "App/Core/Notifications.h"
#include "App/Screens/Style/Motion.h"
#include "App/Screens/Style/Style.h"
#include "tests/Support/FakeNotifications.h"

namespace {
QtMessageHandler previous = nullptr;

// The offscreen platform warns about size hints on every top-level window; nothing to act on.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("propagateSizeHints"))) return;
  if (previous) previous(type, context, message);
  else std::fprintf(stderr, "%s\n", qPrintable(message));
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  previous = qInstallMessageHandler(quietHandler);
  QApplication app(argc, argv);
  // Desktop notifications reach no desktop from a test: none is there, unless the test runs on a
  // private bus of its own (VELTRUNE_TEST_DBUS) where a test serves them.
  if (qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS")) {
    veltrune::installNotificationPoster(veltrune::testing::unavailablePoster());
  }
  veltrune::screens::style::applyApplicationFont();
  // Changes land at once, so what a test reads and what a screenshot shows is the end state; the
  // animation tests turn motion on for themselves.
  veltrune::screens::motion::setEnabled(false);
  return RUN_ALL_TESTS();
}
