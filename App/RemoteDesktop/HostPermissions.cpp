#include "App/RemoteDesktop/HostPermissions.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <map>
#include <string>

#include "Platform/Capture/X11ScreenCapturer.h"
#include "Shared/DescriptorLimit.h"

namespace veltrune::rd {
namespace {

struct Connection {
  explicit Connection(const char* display) : c(xcb_connect(display, &screenNumber)) {}
  ~Connection() { xcb_disconnect(c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return c != nullptr && xcb_connection_has_error(c) == 0; }
  // The screen the display's name points at, as the capture takes it.
  const xcb_screen_t* screen() const {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; it.rem > 0 && i < screenNumber; ++i) xcb_screen_next(&it);
    return it.rem > 0 ? it.data : nullptr;
  }
  int screenNumber = 0;
  xcb_connection_t* c;
};

bool hasExtension(xcb_connection_t* c, xcb_extension_t* id) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, id);
  return ext != nullptr && ext->present;
}

// What the capture asks of the server before it reads a picture: 32-bit pixels in the order it
// converts, a screen of at least 24 bits, and DAMAGE and XFIXES answering.
bool captureCanRead(xcb_connection_t* c, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  bool formatOk = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) formatOk = f.data->bits_per_pixel == 32;
  }
  if (!formatOk || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST || screen->root_depth < 24) return false;
  if (!hasExtension(c, &xcb_damage_id) || !hasExtension(c, &xcb_xfixes_id)) return false;
  xcb_xfixes_query_version_reply_t* fixes =
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr);
  xcb_damage_query_version_reply_t* damage = xcb_damage_query_version_reply(
      c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr);
  const bool answered = fixes != nullptr && damage != nullptr;
  std::free(fixes);
  std::free(damage);
  return answered;
}

// One pixel of the root window through a shared-memory segment, the way the capture reads the
// screen when it can. Remote displays (ssh -X) have the extension but cannot share our memory.
bool readOnePixelThroughShm(xcb_connection_t* c, const xcb_screen_t* screen) {
  if (!hasExtension(c, &xcb_shm_id)) return false;
  const int id = ::shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* memory = ::shmat(id, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  // Not read-only: the server writes the picture into the segment.
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
  bool works = false;
  if (error == nullptr) {
    xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, screen->root, 0, 0, 1, 1, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        &error);
    works = reply != nullptr;
    std::free(reply);
    xcb_shm_detach(c, seg);
    xcb_flush(c);
  }
  std::free(error);
  ::shmdt(memory);
  ::shmctl(id, IPC_RMID, nullptr);
  return works;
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

  void relaunch() override {
    // The new instance must start after this one has gone: a second instance would hand itself
    // over to the running one and exit. A small shell waits (at most 20 s) for our process to end.
    // It takes back the soft descriptor limit the program started with, as a launch from the
    // desktop would have it (a detached start runs no code of ours in the child).
    const QString program = QCoreApplication::applicationFilePath();
    const QString pid = QString::number(::getpid());
    const rlim_t start = startDescriptorLimit();
    const QString limit = start == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(start);
    QProcess::startDetached(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("ulimit -S -n \"$2\" 2>/dev/null; "
                        "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.2; "
                        "i=$((i+1)); done; exec \"$0\""),
         program, pid, limit});
    QCoreApplication::quit();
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
  const xcb_screen_t* screen = connection.screen();
  if (screen == nullptr) return found;
  found.session = DisplayCheck::Session::x11;
  xcb_prefetch_extension_data(connection.c, &xcb_damage_id);
  xcb_prefetch_extension_data(connection.c, &xcb_xfixes_id);
  xcb_prefetch_extension_data(connection.c, &xcb_shm_id);
  xcb_prefetch_extension_data(connection.c, &xcb_test_id);
  found.readable = captureCanRead(connection.c, screen);
  found.sharedMemory = found.readable && readOnePixelThroughShm(connection.c, screen);
  found.xtest = hasExtension(connection.c, &xcb_test_id);
  return found;
}

std::shared_ptr<HostPermissions> makeX11HostPermissions() { return std::make_shared<X11HostPermissions>(); }

}  // namespace veltrune::rd
