// The remote screen view under Qt's offscreen platform: the video rectangle and normalised
// points, the picture converted to the size shown, mouse, wheel and keys (by native scan code),
// focus loss and the control switch.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "App/RemoteDesktop/ViewerSession.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/RemoteScreenView.h"
#include "App/RemoteDesktop/VideoRenderer.h"
#include "tests/RemoteDesktop/H264TestStream.h"
#include "tests/RemoteDesktop/RawPeer.h"
#include "tests/Support/Wait.h"

namespace veltrune::rd {
namespace {

using namespace veltrune::rd::test;

// One aspect-fit case: a view size, a stream size and the rectangle the picture should fill, in
// view coordinates.
struct RectCase {
  const char* name;
  QSizeF bounds;
  QSizeF video;
  QRectF rect;
};

class VideoRectTest : public ::testing::TestWithParam<RectCase> {};

// The smaller of the two ratios sets the scale and the space left over is split evenly. For Wide,
// min(1000/2000, 1000/1000) = 0.5 gives 1000x500, and the spare 500 rows become bars of 250 above
// and below. A video size of 0x0 gives the whole view, so there is a usable rectangle before the
// first format arrives.
TEST_P(VideoRectTest, AspectFit) {
  EXPECT_EQ(RemoteScreenView::videoRect(GetParam().bounds, GetParam().video), GetParam().rect);
}

INSTANTIATE_TEST_SUITE_P(
    Rects, VideoRectTest,
    ::testing::Values(RectCase{"Wide", {1000, 1000}, {2000, 1000}, {0, 250, 1000, 500}},
                      RectCase{"Tall", {1000, 500}, {1000, 1000}, {250, 0, 500, 500}},
                      RectCase{"Same", {1920, 1080}, {1920, 1080}, {0, 0, 1920, 1080}},
                      RectCase{"NoVideoYet", {800, 600}, {0, 0}, {0, 0, 800, 600}},
                      RectCase{"ZeroView", {0, 0}, {1920, 1080}, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A point in view coordinates and the fraction of the picture it should map to, with 0,0 at the
// top left and 1,1 at the bottom right.
struct PointCase {
  const char* name;
  QPointF point;
  QPointF expected;
};

class NormaliseTest : public ::testing::TestWithParam<PointCase> {};

// The offset from the rectangle's corner is divided by its size, then clamped to 0..1. QuarterLeft
// gives 250/1000 = 0.25 and (375-250)/500 = 0.25; BarAbove gives (100-250)/500 = -0.3, which
// becomes 0. A click on a bar therefore lands on the picture's nearest edge.
TEST_P(NormaliseTest, TopLeftIsOrigin) {
  const QRectF r(0, 250, 1000, 500);  // 2000 x 1000 video in a 1000 x 1000 view
  EXPECT_EQ(RemoteScreenView::normalise(GetParam().point, r), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Points, NormaliseTest,
    ::testing::Values(PointCase{"TopEdge", {500, 250}, {0.5, 0.0}}, PointCase{"BottomEdge", {500, 750}, {0.5, 1.0}},
                      PointCase{"Centre", {500, 500}, {0.5, 0.5}}, PointCase{"BarAbove", {500, 100}, {0.5, 0.0}},
                      PointCase{"BarBelow", {500, 900}, {0.5, 1.0}}, PointCase{"LeftOfView", {-20, 375}, {0.0, 0.25}},
                      PointCase{"QuarterLeft", {250, 375}, {0.25, 0.25}}),
    [](const auto& info) { return std::string(info.param.name); });

// There is no size to divide by here, so the result has to be a plain origin and not an infinity
// or NaN.
TEST(Normalise, EmptyRectGivesOrigin) {
  EXPECT_EQ(RemoteScreenView::normalise({10, 10}, QRectF(0, 0, 0, 0)), QPointF(0, 0));
}

// The video and target rectangles are in logical view coordinates, while the image size is in
// device pixels; dpr is the ratio between the two.
struct TargetCase {
  const char* name;
  QRectF video;
  QSize image;
  qreal dpr;
  QRectF target;
};

class PictureTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(PictureTargetTest, ConvertedPicturesAreDrawnPixelForPixel) {
  EXPECT_EQ(RemoteScreenView::pictureTarget(GetParam().video, GetParam().image, GetParam().dpr), GetParam().target);
}

// A picture counts as converted when its size equals the rectangle's size times dpr, rounded. Its
// corner then snaps to a device pixel: for FractionalDpr 10.3 * 1.25 = 12.875 rounds to 13, and 13
// / 1.25 = 10.4, with a width of 400 / 1.25 = 320. RoundedDown shows the image's own height of 225
// winning over 224.6. A ratio of 0 cannot be divided by, so that case returns the rectangle
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Targets, PictureTargetTest,
    ::testing::Values(
        // Converted for the rectangle: from the nearest device pixel, at the picture's own size.
        TargetCase{"Letterboxed", {0, 37.5, 400, 225}, {400, 225}, 1.0, {0, 38, 400, 225}},
        TargetCase{"RoundedDown", {0, 37.5, 400, 224.6}, {400, 225}, 1.0, {0, 38, 400, 225}},
        TargetCase{"Hidpi", {10.25, 0, 200, 150}, {400, 300}, 2.0, {10.5, 0, 200, 150}},
        TargetCase{"FractionalDpr", {10.3, 0, 320, 240}, {400, 300}, 1.25, {10.4, 0, 320, 240}},
        // Not converted for it (a smaller stream, or a picture from before a resize): scaled.
        TargetCase{"SmallerStream", {0, 0, 400, 300}, {320, 240}, 1.0, {0, 0, 400, 300}},
        TargetCase{"OldPicture", {0, 0, 400, 300}, {640, 480}, 1.0, {0, 0, 400, 300}},
        TargetCase{"NoRatio", {0, 0, 400, 300}, {400, 300}, 0.0, {0, 0, 400, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

// Shows a real view above a line edit, which exists to take the focus away. Input goes in through
// key() and mouse(), and what the view makes of it is read back from the events list and the
// health counters.
class ScreenViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(400, 340);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    view = new RemoteScreenView(renderer);
    // The fixed 400x300 makes the expected fractions easy to work out while there is no video:
    // (100, 75) is (0.25, 0.25).
    view->setFixedSize(400, 300);
    other = new QLineEdit;
    layout->addWidget(view);
    layout->addWidget(other);
    view->setHealth(&health);
    view->onInput = [this](const InputEvent& e) { events.push_back(e); };
    window.show();
    window.activateWindow();
    // The window has to be active before the view can get the keyboard focus, and the view acts on
    // both states. A failed wait here ends the test before its body runs.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window, veltrune::testing::kMustHappenWithinMs));
    view->setFocus();
    ASSERT_TRUE(processEventsUntil([&] { return view->hasFocus(); }));
  }

  // The scan code is an X keycode, and the native virtual key and modifiers are left at 0.
  // sendEvent delivers before it returns, so a test can check the events straight after the call.
  void key(QEvent::Type type, int qtKey, quint32 scanCode, Qt::KeyboardModifiers mods = {}, bool repeat = false) {
    QKeyEvent e(type, qtKey, mods, scanCode, 0, 0, QString(), repeat);
    QApplication::sendEvent(view, &e);
  }
  // Qt reports the buttons still held after the event, so a release passes none while a press
  // passes its own button. A move made with NoButton is a plain hover; a drag needs an event built
  // by hand.
  void mouse(QEvent::Type type, Qt::MouseButton button, QPointF at) {
    QMouseEvent e(type, at, view->mapToGlobal(at), button, type == QEvent::MouseButtonRelease ? Qt::NoButton : button,
                  Qt::NoModifier);
    QApplication::sendEvent(view, &e);
  }

  // Declared before the window: the view still reports a focus loss while the window goes.
  std::vector<InputEvent> events;
  // The view uses the renderer and the counters, so both are declared before the window as well:
  // members go in reverse order, and the window deletes the view as its child.
  VideoRenderer renderer;
  InputHealth health;
  QWidget window;
  RemoteScreenView* view = nullptr;
  QLineEdit* other = nullptr;
};

// The back button has no counterpart among the expected events and arrives as a middle press.
// Presses and releases share one counter, so four presses and one release make 5.
TEST_F(ScreenViewTest, ButtonsAndMovesAtNormalisedPoints) {
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, {100, 75});
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {100, 75});
  mouse(QEvent::MouseButtonPress, Qt::RightButton, {200, 150});
  mouse(QEvent::MouseButtonPress, Qt::MiddleButton, {400, 300});
  mouse(QEvent::MouseButtonPress, Qt::BackButton, {0, 0});
  mouse(QEvent::MouseMove, Qt::NoButton, {300, 225});
  const std::vector<InputEvent> expected = {
      {MouseDown{MouseButton::left, 0.25f, 0.25f}},   {MouseUp{MouseButton::left, 0.25f, 0.25f}},
      {MouseDown{MouseButton::right, 0.5f, 0.5f}},    {MouseDown{MouseButton::middle, 1.0f, 1.0f}},
      {MouseDown{MouseButton::middle, 0.0f, 0.0f}},   {MouseMove{0.75f, 0.75f}}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(health.buttons, 5);
  EXPECT_EQ(health.moves, 1);
}

// A stream larger than the view is converted to the size the view shows it at, not kept at its
// own; clicks still map to the remote picture where it is drawn, and a smaller view gets the
// picture again at its size without waiting for a new frame.
TEST_F(ScreenViewTest, LargerStreamIsConvertedToTheSizeShown) {
  // Red, blue / green, white quadrants; 16:9 in the 400x300 view: drawn at (0, 37.5, 400, 225).
  const H264Stream s =
      makeQuadrantH264Stream(640, 360, 1, {{81, 90, 240}, {41, 240, 110}, {145, 54, 34}, {235, 128, 128}});
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(renderer.setFormat(s.sps, s.pps, 640, 360));
  renderer.enqueue(s.frames[0], 0);
  ASSERT_TRUE(processEventsUntil([&] { return !renderer.image().isNull(); }));
  // The scale is min(400/640, 300/360) = 0.625, so the picture is 400x225 while videoSize() still
  // reports the stream's 640x360.
  EXPECT_EQ(renderer.image().size(), QSize(400, 225));
  EXPECT_EQ(renderer.videoSize(), QSizeF(640, 360));

  // Each probe is the centre of a quadrant. The picture starts at y 37.5, so view y 93.75 is
  // (93.75 - 37.5) / 225 = 0.25 of the remote picture. The colour fields are flags: 1 expects a
  // bright channel, 0 a dark one.
  struct Probe {
    QPointF at;  // view coordinates
    QPointF remote;
    int red, green, blue;  // > 200 or < 60
  };
  const QImage shown = view->grab().toImage();
  for (const Probe& p : {Probe{{100, 93.75}, {0.25, 0.25}, 1, 0, 0}, Probe{{300, 93.75}, {0.75, 0.25}, 0, 0, 1},
                         Probe{{100, 206.25}, {0.25, 0.75}, 0, 1, 0}, Probe{{300, 206.25}, {0.75, 0.75}, 1, 1, 1}}) {
    events.clear();
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, p.at);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (InputEvent{MouseDown{MouseButton::left, float(p.remote.x()), float(p.remote.y())}}));
    const QColor c = shown.pixelColor(p.at.toPoint());
    for (const auto& [value, high] : {std::pair{c.red(), p.red}, {c.green(), p.green}, {c.blue(), p.blue}}) {
      if (high) EXPECT_GT(value, 200) << "at " << p.at.x() << "," << p.at.y();
      else EXPECT_LT(value, 60) << "at " << p.at.x() << "," << p.at.y();
    }
  }

  // At 200 wide the scale is 200/640 = 0.3125, and 360 * 0.3125 = 112.5 rounds to 113 rows. The
  // decoded count staying at 1 shows that the new size was made from the frame already decoded.
  view->setFixedSize(200, 300);
  EXPECT_TRUE(processEventsUntil([&] { return renderer.image().size() == QSize(200, 113); }))
      << renderer.image().width() << "x" << renderer.image().height();
  EXPECT_EQ(renderer.framesDecoded(), 1u);
}

// One notch is an angle delta of 120 and becomes 30 units of scroll. When the event also has a
// pixel delta, that is sent as it is and the angle is ignored, hence -3 and 5 in the second event.
TEST_F(ScreenViewTest, WheelNotchesAndPixels) {
  QWheelEvent notch({200, 150}, view->mapToGlobal(QPointF(200, 150)), QPoint(), QPoint(0, 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view, &notch);
  QWheelEvent pixels({200, 150}, view->mapToGlobal(QPointF(200, 150)), QPoint(-3, 5), QPoint(-24, 40), Qt::NoButton,
                     Qt::NoModifier, Qt::ScrollUpdate, false);
  QApplication::sendEvent(view, &pixels);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (InputEvent{Scroll{0.5f, 0.5f, 0.0f, 30.0f}}));
  EXPECT_EQ(events[1], (InputEvent{Scroll{0.5f, 0.5f, -3.0f, 5.0f}}));
}

// Scan codes become USB HID usages: 54 is C (6) and 23 is Tab (43). Qt's modifiers leave out a
// modifier key on its own press and still include it on its release, so the view has to correct
// for the key itself. Of the eight events the repeated release and the unmapped key are dropped
// without being counted, which leaves 6.
TEST_F(ScreenViewTest, KeysByScanCode) {
  key(QEvent::KeyPress, Qt::Key_Control, 37);                                // Control_L
  key(QEvent::KeyPress, Qt::Key_C, 54, Qt::ControlModifier);                 // c
  key(QEvent::KeyPress, Qt::Key_C, 54, Qt::ControlModifier, true);           // held: repeat
  key(QEvent::KeyRelease, Qt::Key_C, 54, Qt::ControlModifier, true);         // X's repeat pair
  key(QEvent::KeyRelease, Qt::Key_C, 54, Qt::ControlModifier);
  key(QEvent::KeyRelease, Qt::Key_Control, 37, Qt::ControlModifier);
  key(QEvent::KeyPress, Qt::Key_SysReq, 8 + 99);                            // no row: dropped
  key(QEvent::KeyPress, Qt::Key_Tab, 23);
  const KeyModifiers ctrl{KeyModifiers::control};
  const std::vector<InputEvent> expected = {{FlagsChanged{ctrl}},     {KeyDown{6, ctrl, false}},
                                            {KeyDown{6, ctrl, true}}, {KeyUp{6, ctrl}},
                                            {FlagsChanged{{}}},       {KeyDown{43, {}, false}}};
  EXPECT_EQ(events, expected);
  EXPECT_TRUE(view->hasFocus());  // Tab went to the remote machine, not to the next widget
  EXPECT_EQ(health.keys, 6);
}

// Accepting a ShortcutOverride makes Qt deliver the combination as an ordinary key press instead
// of running a local shortcut. With control off, Ctrl+C is left to the local application too.
TEST_F(ScreenViewTest, ShortcutsGoToTheRemoteExceptCtrlQAndCtrlW) {
  QKeyEvent copy(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier, 54, 0, 0);
  QApplication::sendEvent(view, &copy);
  EXPECT_TRUE(copy.isAccepted());
  QKeyEvent quit(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, 24, 0, 0);
  // A QKeyEvent starts out accepted, so it is cleared first; the check then shows that the view
  // left it alone.
  quit.ignore();
  QApplication::sendEvent(view, &quit);
  EXPECT_FALSE(quit.isAccepted());
  view->setControlEnabled(false);
  QKeyEvent off(QEvent::ShortcutOverride, Qt::Key_C, Qt::ControlModifier, 54, 0, 0);
  off.ignore();
  QApplication::sendEvent(view, &off);
  EXPECT_FALSE(off.isAccepted());
}

// Blocked input still raises its own counter and adds one to blocked, so the three events here
// give blocked 3 while nothing reaches onInput.
TEST_F(ScreenViewTest, ControlOffOnlyCounts) {
  view->setControlEnabled(false);
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});
  key(QEvent::KeyPress, Qt::Key_A, 38);
  mouse(QEvent::MouseMove, Qt::NoButton, {20, 20});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(health.buttons, 1);
  EXPECT_EQ(health.keys, 1);
  EXPECT_EQ(health.moves, 1);
  EXPECT_EQ(health.blocked, 3);
}

TEST_F(ScreenViewTest, FocusLossReleasesModifiersEvenWithControlOff) {
  key(QEvent::KeyPress, Qt::Key_Shift, 50);
  view->setControlEnabled(false);
  const int keys = health.keys;
  other->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return other->hasFocus(); }));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (InputEvent{FlagsChanged{KeyModifiers{0}}}));
  // Releases the view makes up itself are not user input, so they change neither the key count nor
  // the blocked count.
  EXPECT_EQ(health.keys, keys);
  EXPECT_EQ(health.blocked, 0);
}

// Right-hand modifiers travel as their own keys, so the host can press the very key (AltGr is
// Right Alt); left-hand ones as the modifier set.
struct ModifierKeyCase {
  const char* name;
  quint32 scanCode;  // X keycode
  int qtKey;
  Qt::KeyboardModifiers qtModifiers;  // what Qt reports while the key is held
  std::uint16_t usage;                // 0: sent as flagsChanged
  std::uint64_t bit;
};

class ModifierKeyTest : public ScreenViewTest, public ::testing::WithParamInterface<ModifierKeyCase> {};

// The release still carries the modifier in Qt's state, yet the last expected event has an empty
// set: the view takes out the key being released. For AltGr that means down 230 with alt, down and
// up 4 with alt, then up 230 with none.
TEST_P(ModifierKeyTest, HeldWhileTypingA) {
  const ModifierKeyCase& c = GetParam();
  key(QEvent::KeyPress, c.qtKey, c.scanCode, c.qtModifiers);
  key(QEvent::KeyPress, Qt::Key_A, 38, c.qtModifiers);
  key(QEvent::KeyRelease, Qt::Key_A, 38, c.qtModifiers);
  key(QEvent::KeyRelease, c.qtKey, c.scanCode, c.qtModifiers);
  const KeyModifiers held{c.bit};
  std::vector<InputEvent> expected;
  if (c.usage != 0) {
    expected = {{KeyDown{c.usage, held, false}}, {KeyDown{4, held, false}}, {KeyUp{4, held}}, {KeyUp{c.usage, {}}}};
  } else {
    expected = {{FlagsChanged{held}}, {KeyDown{4, held, false}}, {KeyUp{4, held}}, {FlagsChanged{{}}}};
  }
  EXPECT_EQ(events, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ModifierKeyTest,
    ::testing::Values(
        ModifierKeyCase{"AltGr", 108, Qt::Key_AltGr, Qt::GroupSwitchModifier, 230, KeyModifiers::alt},
        ModifierKeyCase{"RightControl", 105, Qt::Key_Control, Qt::ControlModifier, 228, KeyModifiers::control},
        ModifierKeyCase{"RightShift", 62, Qt::Key_Shift, Qt::ShiftModifier, 229, KeyModifiers::shift},
        ModifierKeyCase{"RightSuper", 134, Qt::Key_Super_R, Qt::MetaModifier, 231, KeyModifiers::meta},
        ModifierKeyCase{"LeftAlt", 64, Qt::Key_Alt, Qt::AltModifier, 0, KeyModifiers::alt}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the view sent down goes up again when the view stops taking keys, or the host's X
// server repeats it until the session ends.
TEST_F(ScreenViewTest, FocusLossReleasesEveryKeySentDown) {
  key(QEvent::KeyPress, Qt::Key_AltGr, 108, Qt::GroupSwitchModifier);
  key(QEvent::KeyPress, Qt::Key_A, 38, Qt::GroupSwitchModifier);
  key(QEvent::KeyPress, Qt::Key_B, 56, Qt::GroupSwitchModifier);
  key(QEvent::KeyRelease, Qt::Key_B, 56, Qt::GroupSwitchModifier);  // already up: not released again
  const int keys = health.keys;
  events.clear();
  other->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return other->hasFocus(); }));
  // The typed key goes up before the modifier key that was pressed first, each with an empty
  // modifier set, and an empty FlagsChanged closes the sequence.
  const std::vector<InputEvent> expected = {{KeyUp{4, {}}}, {KeyUp{230, {}}}, {FlagsChanged{{}}}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(health.keys, keys);

  // Nothing is held any more: the next focus loss only releases the modifiers.
  view->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return view->hasFocus(); }));
  events.clear();
  other->setFocus();
  ASSERT_TRUE(processEventsUntil([&] { return other->hasFocus(); }));
  EXPECT_EQ(events, (std::vector<InputEvent>{{FlagsChanged{{}}}}));
}

// Unlike a focus loss, which sends an empty FlagsChanged even with nothing held, the switch stays
// silent unless something was sent down.
TEST_F(ScreenViewTest, SwitchingControlOffReleasesWhatWasSentDown) {
  // Nothing held: the switch itself is not reported.
  view->setControlEnabled(false);
  view->setControlEnabled(true);
  EXPECT_TRUE(events.empty());

  key(QEvent::KeyPress, Qt::Key_Shift, 50);
  key(QEvent::KeyPress, Qt::Key_A, 38, Qt::ShiftModifier);
  const int keys = health.keys;
  view->setControlEnabled(false);
  const KeyModifiers shift{KeyModifiers::shift};
  const std::vector<InputEvent> expected = {
      {FlagsChanged{shift}}, {KeyDown{4, shift, false}}, {KeyUp{4, {}}}, {FlagsChanged{{}}}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(health.keys, keys);
  EXPECT_EQ(health.blocked, 0);

  // The real release now only counts as blocked.
  key(QEvent::KeyRelease, Qt::Key_A, 38, Qt::ShiftModifier);
  EXPECT_EQ(events.size(), expected.size());
  EXPECT_EQ(health.blocked, 1);
}

// The pointer is tracked only while the viewer is the active window; a drag that started in it
// still reaches the host.
TEST_F(ScreenViewTest, MovesOverAnInactiveWindowAreNotSent) {
  QWidget front;
  front.resize(100, 100);
  front.show();
  front.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&front, veltrune::testing::kMustHappenWithinMs));
  ASSERT_FALSE(window.isActiveWindow());
  // Losing the active window also takes the focus from the view, which reports released modifiers;
  // those are cleared so that the list shows the moves alone.
  events.clear();
  const int moves = health.moves;
  for (int i = 0; i < 5; ++i) mouse(QEvent::MouseMove, Qt::NoButton, {10.0 + i, 10});
  EXPECT_TRUE(events.empty());
  // Moves over an inactive window are not counted at all, unlike moves made with control off.
  EXPECT_EQ(health.moves, moves);

  // Built by hand because a drag has no button of its own but a held left button in its state,
  // which mouse() cannot express.
  QMouseEvent drag(QEvent::MouseMove, QPointF(200, 150), view->mapToGlobal(QPointF(200, 150)), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(view, &drag);
  EXPECT_EQ(events, (std::vector<InputEvent>{{MouseMove{0.5f, 0.5f}}}));

  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, veltrune::testing::kMustHappenWithinMs));
  events.clear();
  mouse(QEvent::MouseMove, Qt::NoButton, {100, 75});
  EXPECT_EQ(events, (std::vector<InputEvent>{{MouseMove{0.25f, 0.25f}}}));
}

TEST_F(ScreenViewTest, InputReportLineAndReset) {
  std::vector<std::string> lines;
  const RemoteLogSink previous = setRemoteLogSink([&](RemoteLogLevel, const std::string& l) { lines.push_back(l); });
  mouse(QEvent::MouseMove, Qt::NoButton, {1, 1});
  mouse(QEvent::MouseMove, Qt::NoButton, {2, 2});
  key(QEvent::KeyPress, Qt::Key_A, 38);
  // Set by hand, since onInput here just records the events and sends nothing on.
  health.sent = 3;
  health.report();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "远程桌面：input: moves 2, buttons 0, keys 1, sent 3, blocked 0 | key window true, "
                      "first responder true, control true");
  // report() writes one line and then starts the counters again from zero.
  EXPECT_EQ(health.moves + health.keys + health.sent, 0);

  // Without a view nothing is reported and the counters keep counting.
  InputHealth orphan;
  orphan.moves = 5;
  orphan.report();
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(orphan.moves, 5);
  setRemoteLogSink(previous);
}

}  // namespace
}  // namespace veltrune::rd
