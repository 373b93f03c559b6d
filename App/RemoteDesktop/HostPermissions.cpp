#include "App/RemoteDesktop/HostPermissions.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "Platform/Capture/X11ScreenCapturer.h"

namespace veltrune::rd {
namespace {

std::string displayFromEnvironment() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr ? display : "";
}

class X11HostPermissions final : public HostPermissions {
 public:
  explicit X11HostPermissions(std::chrono::milliseconds answerLimit) : answerLimit_(answerLimit) {}

  DisplayCheck check() override {
    const DisplayCheck found = checkDisplay({}, X11CaptureOptions::fromEnvironment().waylandSession, answerLimit_);
    std::lock_guard lock(mutex_);
    if (found.session == DisplayCheck::Session::x11) xtestByDisplay_[found.display] = found.xtest;
    else xtestByDisplay_.erase(found.display);
    return found;
  }

  // Asked every 2 s by the service while the page is shown, on the main thread: the answer of the
  // last check that reached the display.
  bool inputPermission() override {
    if (X11CaptureOptions::fromEnvironment().waylandSession) return false;
    const std::string name = displayFromEnvironment();
    std::lock_guard lock(mutex_);
    const auto known = xtestByDisplay_.find(name);
    return known != xtestByDisplay_.end() && known->second;
  }

 private:
  const std::chrono::milliseconds answerLimit_;
  std::mutex mutex_;  // guards xtestByDisplay_: checks run on a worker thread
  std::map<std::string, bool> xtestByDisplay_;
};

}  // namespace

DisplayCheck checkDisplay(const std::string& display, bool waylandSession, std::chrono::milliseconds answerLimit) {
  DisplayCheck found;
  found.display = display.empty() ? displayFromEnvironment() : display;
  if (waylandSession) {
    found.session = DisplayCheck::Session::wayland;
    return found;
  }
  if (found.display.empty()) return found;
  const X11Connection connection = X11Connection::open(found.display, answerLimit);
  if (!connection.isOpen()) return found;
  xcb_prefetch_extension_data(connection.get(), &xcb_test_id);
  const X11CaptureProbe capture = probeX11Capture(connection.get(), connection.screenNumber());
  if (!capture.screen) return found;
  found.session = DisplayCheck::Session::x11;
  found.readable = capture.readable;
  found.sharedMemory = capture.sharedMemory;
  found.xtest = hasX11Extension(connection.get(), &xcb_test_id);
  return found;
}

std::shared_ptr<HostPermissions> makeX11HostPermissions(std::chrono::milliseconds answerLimit) {
  return std::make_shared<X11HostPermissions>(answerLimit);
}

}  // namespace veltrune::rd
