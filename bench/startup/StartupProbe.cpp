// Times a program from exec to its first window on screen, on the X display it is given (a
// private Xvfb, from run.sh): when the window is mapped and when the program first draws into it
// (the first damage to the window after its mapping). At that moment it also reads the program's
// resident size and how many shared objects it has mapped, then ends it (SIGTERM).
//
// Usage: startup_probe PROGRAM [ARGS...]
// Prints one line: "mapped_ms=… painted_ms=… rss_mib=… libraries=… xshm=…"; exits 1 when no window
// came within 20 s. xshm counts the X shared-memory segments the program has mapped at that paint
// (0 when its repaints go through the X socket).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Distinct shared objects in the process's memory map.
std::size_t libraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> seen;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) seen.insert(path);
  }
  return seen.size();
}

// X shared-memory segments in the process's memory map: the X server's memfd or a System V one.
std::size_t xShmSegments(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t n = 0;
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/memfd:xorg") != std::string::npos || line.find("/SYSV") != std::string::npos) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "startup_probe: no X display\n");
    return 1;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
  if (damageExt == nullptr || !damageExt->present) {
    std::fprintf(stderr, "startup_probe: the X server has no DAMAGE\n");
    return 1;
  }
  const std::uint8_t damageNotify = damageExt->first_event + XCB_DAMAGE_NOTIFY;
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the mask is in place

  // How long the first paint may take: 20 s, or STARTUP_PROBE_WAIT_S (a test on a loaded machine).
  double waitMs = 20'000;
  if (const char* wait = std::getenv("STARTUP_PROBE_WAIT_S"); wait != nullptr && std::atof(wait) > 0) waitMs = std::atof(wait) * 1000;

  const auto t0 = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // Its output would mix with ours; what it says does not matter here.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(argv[1], argv + 1);
    _exit(127);
  }

  std::set<xcb_window_t> watched;  // the program's top-level windows, each with a damage object
  xcb_window_t shown = XCB_NONE;
  double mappedMs = -1, paintedMs = -1;
  long rss = -1;
  std::size_t libs = 0;
  std::size_t xshm = 0;
  pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
  while (paintedMs < 0 && msSince(t0) < waitMs) {
    xcb_generic_event_t* event = xcb_poll_for_event(c);
    if (event == nullptr) {
      if (xcb_connection_has_error(c)) break;
      poll(&fd, 1, 100);
      continue;
    }
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_CREATE_NOTIFY) {
      const auto* e = reinterpret_cast<xcb_create_notify_event_t*>(event);
      if (!e->override_redirect && e->parent == root) {
        xcb_damage_create(c, xcb_generate_id(c), e->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        xcb_flush(c);
        watched.insert(e->window);
      }
    } else if (type == XCB_MAP_NOTIFY) {
      const auto* e = reinterpret_cast<xcb_map_notify_event_t*>(event);
      if (shown == XCB_NONE && watched.count(e->window) != 0) {
        shown = e->window;
        mappedMs = msSince(t0);
      }
    } else if (type == damageNotify) {
      const auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(event);
      if (shown != XCB_NONE && e->drawable == shown) {
        paintedMs = msSince(t0);
        rss = rssKiB(child);
        libs = libraries(child);
        xshm = xShmSegments(child);
      }
    }
    free(event);
  }
  kill(child, SIGTERM);
  for (int i = 0; i < 100 && waitpid(child, nullptr, WNOHANG) == 0; ++i) usleep(20'000);
  if (waitpid(child, nullptr, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  xcb_disconnect(c);
  if (paintedMs < 0) {
    std::fprintf(stderr, "startup_probe: %s showed no window within %g s\n", argv[1], waitMs / 1000);
    return 1;
  }
  std::printf("mapped_ms=%.1f painted_ms=%.1f rss_mib=%.1f libraries=%zu xshm=%zu\n", mappedMs, paintedMs,
              rss / 1024.0, libs, xshm);
  return 0;
}
