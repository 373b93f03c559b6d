// XTest injection against a private Xvfb: a probe window sees the pointer move, the click and
// the typed key.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "Platform/Input/InputSink.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"

namespace veltrune {
namespace {

// Pointer moves, clicks and key strokes go in through the sink on one X connection and are watched
// for on another, whose window covers the whole screen. Each group of sink calls ends with a
// flush, and the wait after it takes events off the probe's queue until one matches. With no
// server to connect to, no sink is made.
constexpr uint16_t evdevA = 30;  // KEY_A

TEST(XTestInput, MovesClicksAndTypesIntoAProbeWindow) {
  test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty());
  test::XDrawing probe(xvfb.name());
  const uint32_t mask = XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
  const xcb_window_t window = probe.window(0, 0, 320, 240, 0x202020, mask);
  // Key events go to the focus window, so without this the typed key might not be reported to the
  // probe.
  xcb_set_input_focus(probe.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  probe.sync();

  std::unique_ptr<InputSink> sink = makeXTestInputSink(xvfb.name());
  ASSERT_TRUE(sink);
  sink->movePointer(50, 60);
  sink->flush();
  EXPECT_TRUE(probe.waitForEvent([](const xcb_generic_event_t* e) {
    // The top bit of response_type only marks events sent by another client, so it is masked off
    // before the type is compared.
    if ((e->response_type & 0x7f) != XCB_MOTION_NOTIFY) return false;
    auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
    return m->event_x == 50 && m->event_y == 60;
  }));
  const auto where = sink->pointerPosition();
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, (ScreenPoint{50, 60}));

  sink->button(3, true);
  sink->button(3, false);
  sink->flush();
  // waitForEvent discards events that do not match, so the waits follow the order of the input:
  // this one stops at the press and leaves the later release for the next.
  EXPECT_TRUE(probe.waitForEvent([](const xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
    auto* b = reinterpret_cast<const xcb_button_press_event_t*>(e);
    return b->detail == 3 && b->event_x == 50 && b->event_y == 60;
  }));
  EXPECT_TRUE(probe.waitForEvent([](const xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_BUTTON_RELEASE; }));

  sink->key(evdevA, true);
  sink->key(evdevA, false);
  sink->flush();
  xcb_keycode_t typed = 0;
  EXPECT_TRUE(probe.waitForEvent([&](const xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    typed = reinterpret_cast<const xcb_key_press_event_t*>(e)->detail;
    return true;
  }));
  // The key code the server received types "a" in its keymap.
  xcb_get_keyboard_mapping_reply_t* map =
      xcb_get_keyboard_mapping_reply(probe.connection(), xcb_get_keyboard_mapping(probe.connection(), typed, 1), nullptr);
  ASSERT_TRUE(map);
  EXPECT_EQ(xcb_get_keyboard_mapping_keysyms(map)[0], 0x61u);  // XK_a
  free(map);
}

TEST(XTestInput, NoDisplayGivesNoSink) { EXPECT_FALSE(makeXTestInputSink("/nonexistent/socket:7")); }

}  // namespace
}  // namespace veltrune
