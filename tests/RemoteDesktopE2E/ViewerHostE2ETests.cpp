// Our viewer against our host on one machine: the host serves a private Xvfb with the system's
// own parts (X11 capture, libx264, XTest); the viewer window runs on Qt's offscreen platform and
// connects over loopback with the PIN. What is drawn on the host's screen must appear in the
// viewer's decoded picture, and a click and a key in the viewer must reach a window there.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/RemoteScreenView.h"
#include "App/RemoteDesktop/RemoteViewerWindow.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktop/RawPeer.h"

namespace veltrune::rd {
namespace {

using test::waitUntil;
using Kind = ClientSession::State::Kind;

TEST(ViewerHostE2E, ViewerShowsTheHostScreenAndItsInputReachesIt) {
  veltrune::test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty());
  xvfb.becomeTheSession();
  veltrune::test::XDrawing x(xvfb.name());
  const xcb_window_t probe = x.window(0, 0, 320, 240, 0x000000,
                                     XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                         XCB_EVENT_MASK_KEY_PRESS);
  xcb_set_input_focus(x.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, probe, XCB_CURRENT_TIME);
  x.window(100, 80, 60, 40, 0x00ff00);  // a green box the viewer must show
  x.sync();

  HostSettings settings;
  settings.port = 0;
  settings.pin = "246810";
  settings.bindAddress = "127.0.0.1";
  std::vector<HostStatus> statuses;
  std::vector<std::string> connected;
  HostServer host(settings);
  host.onStatusChange = [&](const HostStatus& s) { statuses.push_back(s); };
  host.onViewerConnected = [&](const std::string& name) { connected.push_back(name); };
  host.start();
  ASSERT_TRUE(waitUntil([&] { return !statuses.empty() && statuses.back().kind == HostStatus::Kind::listening; }));

  RemoteViewerWindow viewer;
  viewer.setPort(statuses.back().port);
  viewer.setSessionSetup([](ClientSession& s) { s.setDeviceName(QStringLiteral("e2e viewer")); });
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("246810"), QStringLiteral("host"));
  ASSERT_TRUE(waitUntil([&] { return viewer.session() && viewer.session()->state().kind == Kind::connected; }, 10000))
      << (viewer.session() ? viewer.session()->state().reason.toStdString() : "");
  ASSERT_TRUE(viewer.session()->remoteScreen().has_value());
  EXPECT_EQ(viewer.session()->remoteScreen()->pixelWidth, 320u);
  EXPECT_EQ(viewer.session()->remoteScreen()->pixelHeight, 240u);
  EXPECT_TRUE(waitUntil([&] { return connected == std::vector<std::string>{"e2e viewer"}; }));

  // The decoded picture shows the green box on black.
  const VideoRenderer& renderer = viewer.session()->renderer();
  ASSERT_TRUE(waitUntil([&] { return !renderer.image().isNull(); }, 10000));
  ASSERT_EQ(renderer.image().size(), QSize(320, 240));
  const QColor box = renderer.image().pixelColor(130, 100);
  EXPECT_GT(box.green(), 200);
  EXPECT_LT(box.red(), 60);
  EXPECT_LT(box.blue(), 60);
  const QColor outside = renderer.image().pixelColor(40, 200);
  EXPECT_LT(outside.green(), 40);

  // A click in the view at the remote point (40, 200) reaches the probe window there.
  auto* screen = viewer.window()->findChild<RemoteScreenView*>(QStringLiteral("remoteScreen"));
  ASSERT_NE(screen, nullptr);
  const QRectF r = screen->videoRect();
  const QPointF at(r.left() + r.width() * (40.5 / 320.0), r.top() + r.height() * (200.5 / 240.0));
  QMouseEvent press(QEvent::MouseButtonPress, at, screen->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(screen, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, screen->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(screen, &release);
  int clickX = -1, clickY = -1;
  const bool clicked = waitUntil([&] {
    return x.waitForEvent(
        [&](const xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
          auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
          clickX = b->event_x;
          clickY = b->event_y;
          return b->detail == 1;
        },
        std::chrono::milliseconds(2));
  });
  EXPECT_TRUE(clicked);
  EXPECT_NEAR(clickX, 40, 2);
  EXPECT_NEAR(clickY, 200, 2);
  EXPECT_EQ(viewer.session()->inputHealth().sent, 2);

  // A key pressed in the view (by its X keycode) is typed on the host: the z key, keycode 52.
  QKeyEvent keyDown(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, 52, 0, 0, QStringLiteral("z"));
  QApplication::sendEvent(screen, &keyDown);
  QKeyEvent keyUp(QEvent::KeyRelease, Qt::Key_Z, Qt::NoModifier, 52, 0, 0, QStringLiteral("z"));
  QApplication::sendEvent(screen, &keyUp);
  const bool typed = waitUntil([&] {
    return x.waitForEvent(
        [&](const xcb_generic_event_t* e) {
          return (e->response_type & 0x7f) == XCB_KEY_PRESS &&
                 reinterpret_cast<const xcb_key_press_event_t*>(e)->detail == 52;
        },
        std::chrono::milliseconds(2));
  });
  EXPECT_TRUE(typed);

  // Closing the viewer says goodbye; the host lets the viewer go.
  std::vector<std::string> gone;
  host.onViewerDisconnected = [&](const std::string& name) { gone.push_back(name); };
  viewer.close();
  EXPECT_TRUE(waitUntil([&] { return !gone.empty(); }));

  bool stopped = false;
  host.stop([&] { stopped = true; });
  EXPECT_TRUE(waitUntil([&] { return stopped; }));
}

}  // namespace
}  // namespace veltrune::rd
