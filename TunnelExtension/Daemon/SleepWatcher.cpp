#include "TunnelExtension/Daemon/SleepWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace veltrune::daemon {

namespace {

int onPrepareForSleep(sd_bus_message* message, void* watcher, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) >= 0) static_cast<SleepWatcher*>(watcher)->notify(sleeping != 0);
  return 0;
}

// How long poll() may sleep before sd-bus has a time-out of its own to handle (-1: none).
int timeoutMs(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1'000'000 + std::uint64_t(now.tv_nsec) / 1000;
  if (until <= nowUs) return 0;
  return int(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 24 * 3600 * 1000));
}

}  // namespace

SleepWatcher::SleepWatcher(std::function<void(bool)> onSleep) : onSleep_(std::move(onSleep)) {
  if (sd_bus_open_system(&bus_) < 0) {
    bus_ = nullptr;
    return;
  }
  if (sd_bus_match_signal(bus_, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                          "org.freedesktop.login1.Manager", "PrepareForSleep", &onPrepareForSleep, this) < 0) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    return;
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_ < 0) {
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    return;
  }
  thread_ = std::thread([this] {
    while (!stopping_) {
      int rc = sd_bus_process(bus_, nullptr);
      if (rc < 0) return;
      if (rc > 0) continue;
      // Sleeps until the bus has something for us, its own time-out is due, or the destructor
      // asks to stop: the daemon's idle hours cost no wake-ups here.
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stop_, POLLIN, 0}};
      ::poll(fds, 2, timeoutMs(bus_));
    }
  });
}

SleepWatcher::~SleepWatcher() {
  stopping_ = true;
  if (stop_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_ >= 0) ::close(stop_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

}  // namespace veltrune::daemon
