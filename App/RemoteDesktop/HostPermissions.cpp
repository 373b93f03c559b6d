#include "App/RemoteDesktop/HostPermissions.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "Platform/Capture/X11ScreenCapturer.h"
#include "Shared/DescriptorLimit.h"

namespace veltrune::rd {
namespace {

struct Connection {
  explicit Connection(const char* display) : c(xcb_connect(display, nullptr)) {}
  ~Connection() { xcb_disconnect(c); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return c != nullptr && xcb_connection_has_error(c) == 0; }
  xcb_connection_t* c;
};

// One pixel of the root window through a shared-memory segment, the way the capturer reads the
// screen. Remote displays (ssh -X) open but cannot share memory with us.
bool readOnePixelThroughShm(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
  if (ext == nullptr || !ext->present) return false;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen == nullptr) return false;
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

// Whether the server of `display` has XTEST; nothing when the display cannot be opened.
std::optional<bool> queryXTest(const char* display) {
  Connection connection(display);
  if (!connection.ok()) return std::nullopt;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection.c, &xcb_test_id);
  return ext != nullptr && ext->present;
}

class X11HostPermissions final : public HostPermissions {
 public:
  explicit X11HostPermissions(std::function<void(const QString&)> log) : log_(std::move(log)) {}

  bool screenPermission() override {
    return x11ScreenCaptureWorks(nullptr, X11CaptureOptions::fromEnvironment().waylandSession);
  }
  bool requestScreenPermission() override { return screenPermission(); }
  // Asked every 2 s by the service: the X server is asked once per display, since an extension
  // cannot come or go on a running server. A display that cannot be opened is asked again.
  bool inputPermission() override {
    const char* display = std::getenv("DISPLAY");
    const std::string name = display != nullptr ? display : "";
    if (const auto known = xtestByDisplay_.find(name); known != xtestByDisplay_.end()) return known->second;
    const auto answer = queryXTest(display);
    if (answer) xtestByDisplay_.emplace(name, *answer);
    return answer.value_or(false);
  }
  void promptInputPermission() override {}

  void openPrivacyPane(const QString& anchor) override {
    if (!log_) return;
    if (anchor == QLatin1String("Privacy_ScreenCapture")) {
      log_(QStringLiteral("屏幕录制在本机无需单独授权：需要登录 X11 会话（不是 Wayland），"
                          "并且 X 服务器支持 MIT-SHM 共享内存"));
    } else if (anchor == QLatin1String("Privacy_Accessibility")) {
      log_(QStringLiteral("远程控制在本机无需单独授权：需要 X 服务器启用 XTEST 扩展"));
    }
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
  std::function<void(const QString&)> log_;
  std::map<std::string, bool> xtestByDisplay_;
};

}  // namespace

bool x11ScreenCaptureWorks(const char* display, bool waylandSession) {
  if (waylandSession) return false;
  Connection connection(display);
  return connection.ok() && readOnePixelThroughShm(connection.c);
}

bool x11HasXTest(const char* display) { return queryXTest(display).value_or(false); }

std::shared_ptr<HostPermissions> makeX11HostPermissions(std::function<void(const QString&)> log) {
  return std::make_shared<X11HostPermissions>(std::move(log));
}

}  // namespace veltrune::rd
