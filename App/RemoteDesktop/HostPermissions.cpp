#include "App/RemoteDesktop/HostPermissions.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "Platform/Capture/X11ScreenCapturer.h"

namespace veltrune::rd {
namespace {

struct Connection {
  explicit Connection(const char* display) : c(xcb_connect(display, &screenNumber)) {}
  ~Connection() { xcb_disconnect(c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return c != nullptr && xcb_connection_has_error(c) == 0; }
  int screenNumber = 0;
  xcb_connection_t* c;
};

bool hasExtension(xcb_connection_t* c, xcb_extension_t* id) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, id);
  return ext != nullptr && ext->present;
}

std::string displayFromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

class X11HostPermissions final : public HostPermissions {
 public:
  DisplayCheck check() override {
    const DisplayCheck found = checkDisplay({}, X11CaptureOptions::fromEnvironment().waylandSession);
    if (found.session == DisplayCheck::Session::x11) xtestByDisplay_[found.display] = found.xtest;
    else xtestByDisplay_.erase(found.display);
    return found;
  }

  // Asked every 2 s by the service while the page is shown: a server is asked once per display;
  // a display that cannot be opened is asked again.
  bool inputPermission() override {
    if (X11CaptureOptions::fromEnvironment().waylandSession) return false;
    const std::string name = displayFromEnvironment();
    if (const auto known = xtestByDisplay_.find(name); known != xtestByDisplay_.end()) return known->second;
    if (name.empty()) return false;
    Connection connection(name.c_str());
    if (!connection.ok()) return false;
    const bool xtest = hasExtension(connection.c, &xcb_test_id);
    xtestByDisplay_.emplace(name, xtest);
    return xtest;
  }

 private:
  std::map<std::string, bool> xtestByDisplay_;
};

}  // namespace

DisplayCheck checkDisplay(const std::string& display, bool waylandSession) {
  DisplayCheck found;
  found.display = display.empty() ? displayFromEnvironment() : display;
  if (waylandSession) {
    found.session = DisplayCheck::Session::wayland;
    return found;
  }
  if (found.display.empty()) return found;
  Connection connection(found.display.c_str());
  if (!connection.ok()) return found;
  xcb_prefetch_extension_data(connection.c, &xcb_test_id);
  const X11CaptureProbe capture = probeX11Capture(connection.c, connection.screenNumber);
  if (!capture.screen) return found;
  found.session = DisplayCheck::Session::x11;
  found.readable = capture.readable;
  found.sharedMemory = capture.sharedMemory;
  found.xtest = hasExtension(connection.c, &xcb_test_id);
  return found;
}

std::shared_ptr<HostPermissions> makeX11HostPermissions() { return std::make_shared<X11HostPermissions>(); }

}  // namespace veltrune::rd
