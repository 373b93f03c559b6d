/*
 * Injects pointer, button and key events into an X display as XTest requests on one xcb
 * connection, which the sink owns and closes. The factory opens the connection, finds the root
 * window of its screen and checks for the extension before handing it over. Events may sit in
 * xcb's output buffer until flush().
 */
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

#include "Platform/Capture/X11Connection.h"
#include "Platform/Capture/X11ScreenCapturer.h"
#include "Platform/Input/InputSink.h"

namespace veltrune {

namespace {

class XTestInputSink final : public InputSink {
 public:
  XTestInputSink(xcb_connection_t* conn, xcb_window_t root) : conn_(conn), root_(root) {}
  ~XTestInputSink() override { xcb_disconnect(conn_); }

  void movePointer(int x, int y) override {
    // The zero detail makes the motion absolute: x and y are a position in the root window, not an
    // offset.
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), 0);
  }
  void button(int button, bool down) override {
    // The button travels as one byte; unchecked, 257 would be cast to 1, the left button.
    if (button < 1 || button > 255) return;
    xcb_test_fake_input(conn_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<uint8_t>(button),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  void key(uint16_t code, bool down) override {
    // Code 30 becomes key code 38, and 247 is the last code that passes.
    const int keycode = code + 8;
    if (keycode > 255) return;  // X key codes stop at 255
    xcb_test_fake_input(conn_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(keycode),
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  std::optional<ScreenPoint> pointerPosition() override {
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
    if (reply == nullptr) return std::nullopt;
    ScreenPoint point{double(reply->root_x), double(reply->root_y)};
    std::free(reply);
    return point;
  }
  void flush() override { xcb_flush(conn_); }

 private:
  xcb_connection_t* conn_;
  xcb_window_t root_;
};

}  // namespace

std::unique_ptr<InputSink> makeXTestInputSink(const std::string& display) {
  // Bounded: the host's control thread makes it, and the host's stop waits for that thread.
  X11Connection connection = X11Connection::open(display);
  if (!connection.isOpen()) return nullptr;
  xcb_connection_t* conn = connection.get();
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Running out of screens leaves rem at 0, which the next line refuses before it.data is read.
  for (int i = 0; it.rem > 0 && i < connection.screenNumber(); ++i) xcb_screen_next(&it);
  if (!hasX11Extension(conn, &xcb_test_id) || it.rem == 0) return nullptr;
  return std::make_unique<XTestInputSink>(connection.release(), it.data->root);
}

}  // namespace veltrune
