#pragma once
// A plain X client for tests: coloured windows put on the screen, and the events a probe window
// receives.

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "tests/Support/Wait.h"

namespace veltrune::test {

class XDrawing {
 public:
  explicit XDrawing(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~XDrawing() { xcb_disconnect(conn_); }
  XDrawing(const XDrawing&) = delete;
  XDrawing& operator=(const XDrawing&) = delete;

  bool ok() const { return !xcb_connection_has_error(conn_); }
  xcb_connection_t* connection() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }

  // A mapped, undecorated window filled with `rgb` (0xRRGGBB). `eventMask` selects the events
  // the window reports.
  xcb_window_t window(int x, int y, int width, int height, uint32_t rgb, uint32_t eventMask = 0) {
    const xcb_window_t id = xcb_generate_id(conn_);
    const uint32_t values[] = {rgb, 1u, eventMask};  // background, override-redirect, events
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, static_cast<int16_t>(x),
                      static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(conn_, id);
    sync();
    return id;
  }
  void recolour(xcb_window_t id, uint32_t rgb) {
    xcb_change_window_attributes(conn_, id, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(conn_, 0, id, 0, 0, 0, 0);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  // Waits up to `timeout` for an event that `match` accepts; true when one came.
  bool waitForEvent(const std::function<bool(const xcb_generic_event_t*)>& match,
                    std::chrono::milliseconds timeout = veltrune::testing::mustHappenWithin()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        const bool found = match(event);
        std::free(event);
        if (found) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

}  // namespace veltrune::test
