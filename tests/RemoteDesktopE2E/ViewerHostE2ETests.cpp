// Our viewer against our host on one machine: the host serves a private Xvfb with the system's
// own parts (X11 capture, libx264, XTest); the viewer window runs on Qt's offscreen platform and
// connects over loopback with the PIN. What is drawn on the host's screen must appear in the
// viewer's decoded picture, a click and a key in the viewer must reach a window there, and a key
// held when the viewer stops taking keys must not stay down on the host.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <memory>

#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/RemoteScreenView.h"
#include "App/RemoteDesktop/RemoteViewerController.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/Support/QtChild.h"

namespace veltrune::rd {
namespace {

using test::processEventsUntil;
using Kind = ViewerSession::State::Kind;

// How long a test waits for something that must happen; only a broken path takes it.
// Twice the usual bound: two programs' worth of work on one display, under load.
constexpr std::chrono::milliseconds kPatience = 2 * veltrune::testing::mustHappenWithin();

// A host serving a private Xvfb with a probe window that has the input focus, and our viewer
// window connected to it.
class ViewerHostE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.name().empty());
    xvfb.becomeTheSession();
    x = std::make_unique<veltrune::test::XDrawing>(xvfb.name());
    probe = x->window(0, 0, 320, 240, 0x000000,
                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                          XCB_EVENT_MASK_KEY_RELEASE);
    xcb_set_input_focus(x->connection(), XCB_INPUT_FOCUS_POINTER_ROOT, probe, XCB_CURRENT_TIME);
    x->window(100, 80, 60, 40, 0x00ff00);  // a green box the viewer must show
    x->sync();

    HostSettings settings;
    settings.port = 0;
    settings.pin = "246810";
    settings.bindAddress = "127.0.0.1";
    host = std::make_unique<HostServer>(settings);
    host->onStatusChange = [this](const HostStatus& s) { statuses.push_back(s); };
    host->onViewerConnected = [this](const std::string& name) { connected.push_back(name); };
    host->onViewerDisconnected = [this](const std::string& name) { gone.push_back(name); };
    host->start();
    ASSERT_TRUE(
        processEventsUntil([&] { return !statuses.empty() && statuses.back().kind == HostStatus::Kind::listening; }));

    viewer.setPort(statuses.back().port);
    viewer.setSessionSetup([](ViewerSession& s) {
      s.setDeviceName(QStringLiteral("e2e viewer"));
      // The input counters are reported and reset once per statistics interval: none ends while
      // a test reads them.
      ViewerSession::Timing timing;
      timing.statsIntervalMs = static_cast<int>(10 * kPatience.count());
      s.setTiming(timing);
    });
    viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("246810"), QStringLiteral("host"));
    ASSERT_TRUE(
        processEventsUntil([&] { return viewer.session() && viewer.session()->state().kind == Kind::connected; }, kPatience))
        << (viewer.session() ? viewer.session()->state().reason.toStdString() : "");
    screen = viewer.window()->findChild<RemoteScreenView*>(QStringLiteral("remoteScreen"));
    ASSERT_NE(screen, nullptr);
    // The host injects input once its capture runs, which the first picture shows.
    ASSERT_TRUE(processEventsUntil([&] { return !viewer.session()->renderer().image().isNull(); }, kPatience));
  }

  void TearDown() override {
    viewer.close();
    if (!host) return;
    bool stopped = false;
    host->stop([&] { stopped = true; });
    EXPECT_TRUE(processEventsUntil([&] { return stopped; }, kPatience));
  }

  void key(QEvent::Type type, int qtKey, quint32 xKeycode, Qt::KeyboardModifiers modifiers = {}) {
    QKeyEvent e(type, qtKey, modifiers, xKeycode, 0, 0, QString());
    QApplication::sendEvent(screen, &e);
  }

  // The key events (press or release, X keycode) the probe receives while the viewer's event
  // loop runs: until `expected` have come, then for `quietMs` more, so that any beyond them show.
  std::vector<std::pair<bool, int>> probeKeys(std::size_t expected, int quietMs) {
    std::vector<std::pair<bool, int>> out;
    const auto take = [&] {
      x->waitForEvent(
          [&](const xcb_generic_event_t* e) {
            const int type = e->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
              out.emplace_back(type == XCB_KEY_PRESS, reinterpret_cast<const xcb_key_press_event_t*>(e)->detail);
            return false;
          },
          std::chrono::milliseconds(2));
    };
    processEventsUntil(
        [&] {
          take();
          return out.size() >= expected;
        },
        kPatience);
    processEventsUntil(
        [&] {
          take();
          return false;
        },
        std::chrono::milliseconds(quietMs));
    return out;
  }

  // A held key repeats only after a minute (the longest delay X takes): a loaded machine may take
  // seconds between a press and its release, which must not show as repeats. A key left down
  // still shows, as a release that never comes.
  veltrune::test::Xvfb xvfb{"320x240x24", {"-ardelay", "60000"}};
  std::unique_ptr<veltrune::test::XDrawing> x;
  xcb_window_t probe = 0;
  std::vector<HostStatus> statuses;
  std::vector<std::string> connected;
  std::vector<std::string> gone;
  std::unique_ptr<HostServer> host;
  RemoteViewerController viewer;
  RemoteScreenView* screen = nullptr;
};

TEST_F(ViewerHostE2E, ViewerShowsTheHostScreenAndItsInputReachesIt) {
  ASSERT_TRUE(viewer.session()->remoteScreen().has_value());
  EXPECT_EQ(viewer.session()->remoteScreen()->pixelWidth, 320u);
  EXPECT_EQ(viewer.session()->remoteScreen()->pixelHeight, 240u);
  EXPECT_TRUE(processEventsUntil([&] { return connected == std::vector<std::string>{"e2e viewer"}; }, kPatience));

  // The decoded picture shows the green box on black.
  const VideoRenderer& renderer = viewer.session()->renderer();
  ASSERT_EQ(renderer.image().size(), QSize(320, 240));
  const QColor box = renderer.image().pixelColor(130, 100);
  EXPECT_GT(box.green(), 200);
  EXPECT_LT(box.red(), 60);
  EXPECT_LT(box.blue(), 60);
  const QColor outside = renderer.image().pixelColor(40, 200);
  EXPECT_LT(outside.green(), 40);

  // A click in the view at the remote point (40, 200) reaches the probe window there.
  const QRectF r = screen->videoRect();
  const QPointF at(r.left() + r.width() * (40.5 / 320.0), r.top() + r.height() * (200.5 / 240.0));
  QMouseEvent press(QEvent::MouseButtonPress, at, screen->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(screen, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, screen->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(screen, &release);
  int clickX = -1, clickY = -1;
  const bool clicked = processEventsUntil([&] {
    return x->waitForEvent(
        [&](const xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
          auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
          clickX = b->event_x;
          clickY = b->event_y;
          return b->detail == 1;
        },
        std::chrono::milliseconds(2));
  }, kPatience);
  EXPECT_TRUE(clicked);
  EXPECT_NEAR(clickX, 40, 2);
  EXPECT_NEAR(clickY, 200, 2);
  EXPECT_EQ(viewer.session()->inputHealth().sent, 2);

  // A key pressed in the view (by its X keycode) is typed on the host: the z key, keycode 52.
  key(QEvent::KeyPress, Qt::Key_Z, 52);
  key(QEvent::KeyRelease, Qt::Key_Z, 52);
  const bool typed = processEventsUntil([&] {
    return x->waitForEvent(
        [&](const xcb_generic_event_t* e) {
          return (e->response_type & 0x7f) == XCB_KEY_PRESS &&
                 reinterpret_cast<const xcb_key_press_event_t*>(e)->detail == 52;
        },
        std::chrono::milliseconds(2));
  }, kPatience);
  EXPECT_TRUE(typed);

  // Closing the viewer says goodbye; the host lets the viewer go.
  viewer.close();
  EXPECT_TRUE(processEventsUntil([&] { return !gone.empty(); }, kPatience));
}

// A key held down on the host's X server stays down until it is released. When the viewer stops
// taking keys (it loses the focus, or control is switched off) the key goes up on the host at
// once: one press, one release, and nothing after it.
enum class StopTakingKeys { focusLoss, controlSwitchedOff };

class HeldKeyE2E : public ViewerHostE2E, public ::testing::WithParamInterface<StopTakingKeys> {};

TEST_P(HeldKeyE2E, IsReleasedOnTheHostWithoutRepeats) {
  ASSERT_TRUE(processEventsUntil([&] { return screen->hasFocus(); }, kPatience));
  QWidget front;
  key(QEvent::KeyPress, Qt::Key_A, 38);
  if (GetParam() == StopTakingKeys::focusLoss) {
    front.show();
    front.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&front, veltrune::testing::kMustHappenWithinMs));
  } else {
    ::veltrune::testing::child<QCheckBox>(viewer.window(), QStringLiteral("allowControl"))->setChecked(false);
  }
  // A key still down has no release; 2 s more would show any key event beyond the two.
  const auto keys = probeKeys(2, 2000);
  const std::vector<std::pair<bool, int>> expected = {{true, 38}, {false, 38}};
  EXPECT_EQ(keys, expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, HeldKeyE2E,
                         ::testing::Values(StopTakingKeys::focusLoss, StopTakingKeys::controlSwitchedOff),
                         [](const auto& info) {
                           return std::string(info.param == StopTakingKeys::focusLoss ? "FocusLoss"
                                                                                      : "ControlSwitchedOff");
                         });

// AltGr (Right Alt, X keycode 108) reaches the host as Right Alt, so the host's layout gives its
// third-level characters ("@" is AltGr+Q on a German layout).
TEST_F(ViewerHostE2E, AltGrArrivesAsRightAlt) {
  key(QEvent::KeyPress, Qt::Key_AltGr, 108, Qt::GroupSwitchModifier);
  key(QEvent::KeyPress, Qt::Key_Q, 24, Qt::GroupSwitchModifier);
  key(QEvent::KeyRelease, Qt::Key_Q, 24, Qt::GroupSwitchModifier);
  key(QEvent::KeyRelease, Qt::Key_AltGr, 108, Qt::GroupSwitchModifier);
  const auto keys = probeKeys(4, 1500);
  const std::vector<std::pair<bool, int>> expected = {{true, 108}, {true, 24}, {false, 24}, {false, 108}};
  EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace veltrune::rd
