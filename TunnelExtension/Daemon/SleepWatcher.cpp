#include "TunnelExtension/Daemon/SleepWatcher.h"

#include <systemd/sd-bus.h>

namespace veltrune::daemon {

namespace {

int onPrepareForSleep(sd_bus_message* message, void* watcher, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) >= 0) static_cast<SleepWatcher*>(watcher)->notify(sleeping != 0);
  return 0;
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
  thread_ = std::thread([this] {
    while (!stopping_) {
      int rc = sd_bus_process(bus_, nullptr);
      if (rc < 0) return;
      if (rc > 0) continue;
      sd_bus_wait(bus_, 500'000);  // bounded, so the destructor never waits long
    }
  });
}

SleepWatcher::~SleepWatcher() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

}  // namespace veltrune::daemon
