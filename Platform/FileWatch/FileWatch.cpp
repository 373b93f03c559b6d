#include "Platform/FileWatch/FileWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace veltrune::platform {
namespace {

// The file's own folder: everything that can change what a read of the file gives.
constexpr std::uint32_t kFolderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A folder above it: the next folder down appearing (or becoming readable), or this one going.
constexpr std::uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                          IN_ONLYDIR;
// The watch itself is gone: the folder was removed, renamed or unmounted.
constexpr std::uint32_t kWatchLost = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

FileWatch::FileWatch(std::filesystem::path file) {
  std::error_code error;
  file_ = std::filesystem::absolute(file, error).lexically_normal();
  if (error) file_ = std::move(file);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  if (!arm()) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileWatch::arm() {
  const std::filesystem::path folder = file_.parent_path();
  // A folder made between the failed try of it and the watch of its parent sends that watch no
  // event: once an ancestor is watched, a next folder that exists by then starts the walk again
  // (a few times at most, for one that exists but cannot be watched).
  bool armed = false;
  for (int walk = 0; walk < 8; ++walk) {
    std::filesystem::path candidate = folder;
    std::string below;
    while (true) {
      const bool own = candidate == folder;
      const int wd = ::inotify_add_watch(fd_, candidate.c_str(), own ? kFolderEvents : kAncestorEvents);
      if (wd >= 0) {
        // Adding a path that is watched already gives its watch back, with the new events.
        if (wd_ >= 0 && wd_ != wd) ::inotify_rm_watch(fd_, wd_);
        wd_ = wd;
        watched_ = candidate;
        next_ = own ? std::string() : below;
        break;
      }
      const std::filesystem::path up = candidate.parent_path();
      if (up == candidate || candidate.empty()) {
        candidate.clear();
        break;
      }
      below = candidate.filename().string();
      candidate = up;
    }
    if (candidate.empty()) break;
    armed = true;
    std::error_code error;
    if (next_.empty() || !std::filesystem::is_directory(candidate / next_, error)) break;
  }
  if (armed) return true;
  if (wd_ >= 0) ::inotify_rm_watch(fd_, wd_);
  wd_ = -1;
  watched_.clear();
  next_.clear();
  return false;
}

bool FileWatch::takeChanges() {
  if (fd_ < 0) return false;
  const std::string name = file_.filename().string();
  bool changed = false;
  bool rearm = false;
  alignas(inotify_event) char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EAGAIN: nothing more waits
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* eventName = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) {
        // Events were dropped: anything may have happened, the watch's own loss included.
        changed = rearm = true;
        continue;
      }
      if (event.wd != wd_) continue;  // a watch given up before
      if (event.mask & kWatchLost) {
        rearm = true;
        continue;
      }
      if (event.len == 0) continue;
      const std::string_view named(eventName, ::strnlen(eventName, event.len));
      if (next_.empty()) {
        if (named == name) changed = true;
      } else if (named == next_) {
        rearm = true;
      }
    }
  }
  if (rearm) {
    const std::filesystem::path before = watched_;
    // Moving down or up (or onto a folder made anew at the same place), the file may have come
    // or gone with its folder. With no folder left to watch, nothing more will be reported.
    if (!arm() || watched_ != before || next_.empty()) changed = true;
  }
  return changed;
}

}  // namespace veltrune::platform
