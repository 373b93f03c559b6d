// The injector's rules against a recording sink: coordinates, buttons, click counting, wheel
// notches with remainders, keys through the Linux table, modifiers following the reported set,
// and releasing everything.
#include <gtest/gtest.h>

#include "App/RemoteDesktop/InputInjector.h"
#include "Platform/Input/FakeInputSink.h"

namespace veltrune::rd {
namespace {

using Events = std::vector<std::string>;

// Each test sends events through the real injector and compares the text lines left in the sink,
// so the order of output is checked along with its content.
class InjectorTest : public ::testing::Test {
 protected:
  InjectorTest() {
    auto owned = std::make_unique<FakeInputSink>();
    // The raw pointer is taken before ownership moves into the injector, and it stays usable only
    // as long as the injector lives.
    sink = owned.get();
    // The clock lambda reads the fixture's now, so a test passes time by adding to it and never
    // sleeps.
    injector = std::make_unique<InputInjector>(DisplayRect{0, 0, 1440, 900}, std::move(owned), [this] { return now; });
  }
  // Empties the log as it reads it, so an expectation covers only what was sent since the previous
  // take(). State inside the injector, such as held keys and wheel remainders, carries on.
  Events take() { return std::exchange(sink->events, {}); }
  template <typename T>
  void send(T event) {
    injector->inject(InputEvent{event});
  }

  double now = 100;
  FakeInputSink* sink;
  std::unique_ptr<InputInjector> injector;
};

TEST_F(InjectorTest, PointsAreClampedIntoTheDisplay) {
  EXPECT_EQ(injector->screenPoint(0.5f, 0.5f), (ScreenPoint{720, 450}));
  // Clamping the fractions to 1 and 0 gives x = 1440, one past the last pixel. The move event sent
  // below for the same point must stop at 1439.
  EXPECT_EQ(injector->screenPoint(1.3f, -0.2f), (ScreenPoint{1440, 0}));
  InputInjector secondary(DisplayRect{1440, -200, 1920, 1080}, std::make_unique<FakeInputSink>());
  EXPECT_EQ(secondary.screenPoint(0, 0), (ScreenPoint{1440, -200}));
  send(MouseMove{0.5f, 0.5f});
  send(MouseMove{1.3f, -0.2f});
  EXPECT_EQ(take(), (Events{"move 720 450", "move 1439 0"})) << "the far edge is the last pixel";
}

TEST_F(InjectorTest, ButtonsUseXNumbersAndDragsAreMovesWithTheButtonHeld) {
  send(MouseDown{MouseButton::left, 0.5f, 0.5f});
  send(MouseMove{0.6f, 0.5f});
  send(MouseUp{MouseButton::left, 0.6f, 0.5f});
  send(MouseDown{MouseButton::right, 0, 0});
  send(MouseUp{MouseButton::right, 0, 0});
  send(MouseDown{MouseButton::middle, 0, 0});
  send(MouseUp{MouseButton::middle, 0, 0});
  // The position is still sent, which is why the expected list ends in a move with no button line
  // after it.
  send(MouseUp{MouseButton::middle, 0, 0});  // not held: no stray release
  EXPECT_EQ(take(), (Events{"move 720 450", "button 1 down", "move 864 450", "move 864 450", "button 1 up",
                            "move 0 0", "button 3 down", "move 0 0", "button 3 up", "move 0 0", "button 2 down",
                            "move 0 0", "button 2 up", "move 0 0"}));
}

TEST_F(InjectorTest, ClickCountingFollowsTimeDistanceAndButton) {
  auto press = [&](MouseButton b, float x) {
    send(MouseDown{b, x, 0.5f});
    send(MouseUp{b, x, 0.5f});
    return injector->lastClickCount();
  };
  EXPECT_EQ(press(MouseButton::left, 0.5f), 1);
  now += 0.3;
  // Two pixels away and 0.3 later still continues the series.
  EXPECT_EQ(press(MouseButton::left, 0.5f + 2.0f / 1440), 2);
  now += 0.3;
  EXPECT_EQ(press(MouseButton::left, 0.5f), 3);
  // A gap of 0.5 starts again at 1 where 0.3 did not, so the limit lies between them.
  now += 0.5;
  EXPECT_EQ(press(MouseButton::left, 0.5f), 1);
  // Same place and same time as the last left press, so only the change of button resets the
  // count.
  EXPECT_EQ(press(MouseButton::right, 0.5f), 1);
  now += 0.1;
  // 0.1 of the width is 144 pixels. The gap of 0.1 is short enough, leaving distance as the only
  // reason for the reset.
  EXPECT_EQ(press(MouseButton::right, 0.6f), 1) << "too far away";
}

TEST_F(InjectorTest, WheelAmountsBecomeNotchesWithTheRestKept) {
  send(Scroll{0, 0, 0, 30});    // one notch of a wheel: up
  send(Scroll{0, 0, 0, -60});   // two down
  send(Scroll{0, 0, 0, 3.7f});  // precise deltas: 3 pixels...
  EXPECT_EQ(take(), (Events{"move 0 0", "button 4 down", "button 4 up", "move 0 0", "button 5 down", "button 5 up",
                            "button 5 down", "button 5 up", "move 0 0"}));
  // The remainder has to survive across separate events, since no single one of these reaches 30.
  for (int i = 0; i < 9; ++i) send(Scroll{0, 0, 0, 3.7f});  // ...30 in all
  Events events = take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "button 4 down"), 1);
  send(Scroll{0, 0, 45, 0});   // left: one notch, 15 left over
  // Had the 15 been kept, the sum would be -5 here and -15 after the next event, giving no notch.
  // Starting from zero gives -20, then -30.
  send(Scroll{0, 0, -20, 0});  // turning back drops the rest: nothing yet
  send(Scroll{0, 0, -10, 0});  // right: one notch
  EXPECT_EQ(take(), (Events{"move 0 0", "button 6 down", "button 6 up", "move 0 0", "move 0 0", "button 7 down",
                            "button 7 up"}));
}

TEST_F(InjectorTest, KeysGoThroughTheLinuxTableWithModifiersHeldAsKeys) {
  KeyModifiers shift{KeyModifiers::shift};
  // Shift comes only from the flags here, yet key 42 must go down before key 30 for the letter to
  // be shifted.
  send(KeyDown{4, shift, false});  // A with shift
  send(KeyUp{4, shift});
  send(FlagsChanged{KeyModifiers{}});
  EXPECT_EQ(take(), (Events{"key 42 down", "key 30 down", "key 30 up", "key 42 up"}));

  send(FlagsChanged{KeyModifiers{KeyModifiers::meta}});
  send(MouseDown{MouseButton::left, 0, 0});
  send(MouseUp{MouseButton::left, 0, 0});
  send(FlagsChanged{KeyModifiers{}});
  EXPECT_EQ(take(), (Events{"key 125 down", "move 0 0", "button 1 down", "move 0 0", "button 1 up", "key 125 up"}));

  send(KeyDown{4, {}, false});
  send(KeyDown{4, {}, true});  // a repeat is another press
  send(KeyUp{4, {}});
  send(KeyDown{50, {}, false});  // a usage without a key code types nothing
  EXPECT_EQ(take(), (Events{"key 30 down", "key 30 down", "key 30 up"}));
}

TEST_F(InjectorTest, AModifierKeyOfItsOwnIsNotPressedTwice) {
  KeyModifiers control{KeyModifiers::control};
  // Both the key and its flag map to key 29, so pressing for each would give two downs. The
  // release below likewise reports key and flag together and must give one up.
  send(KeyDown{224, control, false});  // left control, reported with its own flag
  send(KeyDown{6, control, false});    // C
  send(KeyUp{6, control});
  send(KeyUp{224, {}});
  EXPECT_EQ(take(), (Events{"key 29 down", "key 46 down", "key 46 up", "key 29 up"}));
}

TEST_F(InjectorTest, CapsLockIsToggledToFollowTheReportedState) {
  send(FlagsChanged{KeyModifiers{KeyModifiers::capsLock}});
  // Caps lock is unchanged here, so only shift is pressed. A tap on every report would switch the
  // lock back off.
  send(FlagsChanged{KeyModifiers{KeyModifiers::capsLock | KeyModifiers::shift}});
  send(FlagsChanged{KeyModifiers{}});
  EXPECT_EQ(take(), (Events{"key 58 down", "key 58 up", "key 42 down", "key 42 up", "key 58 down", "key 58 up"}));
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfButtonsKeysAndModifiers) {
  send(MouseDown{MouseButton::left, 0, 0});
  send(MouseDown{MouseButton::middle, 0, 0});
  send(FlagsChanged{KeyModifiers{KeyModifiers::alt}});
  send(KeyDown{4, KeyModifiers{KeyModifiers::alt}, false});
  // Drops the presses so that the next take() holds only what releaseAll() sends.
  take();
  injector->releaseAll();
  Events events = take();
  // Sorting leaves the order of the releases open; only the set of them is checked.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{"button 1 up", "button 2 up", "key 30 up", "key 56 up"}));
  injector->releaseAll();
  EXPECT_TRUE(take().empty()) << "nothing is released twice";
}

}  // namespace
}  // namespace veltrune::rd
