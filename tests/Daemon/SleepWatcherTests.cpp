// logind's sleep signal on a private bus standing in for the system bus: the watcher reports it,
// sleeps in between without waking by itself, and stops at once.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "TunnelExtension/Daemon/SleepWatcher.h"
#include "tests/Support/Wait.h"

namespace veltrune::daemon {
namespace {

// A dbus-daemon of this test that starts nothing on demand (the tests' bus configuration), killed
// (by its process id) when the object goes away.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 3);
      execlp("dbus-daemon", "dbus-daemon", "--config-file=" VELTRUNE_TEST_BUS_CONFIG, "--nofork", "--print-address=3",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c;
    const int patience = static_cast<int>(veltrune::testing::mustHappenWithin().count());
    while (pid_ > 0 && poll(&p, 1, patience) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

std::set<long> threads() {
  std::set<long> out;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') out.insert(std::atol(entry->d_name));
    }
    closedir(dir);
  }
  return out;
}

long wakeUps(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// A client of the private bus that owns logind's name, so its signals pass the watcher's match.
class Logind {
 public:
  explicit Logind(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
  }
  ~Logind() { sd_bus_flush_close_unref(bus_); }
  bool ok() const { return ok_; }
  void prepareForSleep(bool sleeping) {
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       int(sleeping));
    sd_bus_flush(bus_);
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
};

TEST(SleepWatcher, ReportsSleepAndWakeAndOtherwiseSleepsItself) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

  std::atomic<int> sleeps{0}, wakes{0};
  const auto before = threads();
  auto watcher = std::make_unique<SleepWatcher>([&](bool sleeping) { ++(sleeping ? sleeps : wakes); });
  ASSERT_TRUE(watcher->active());
  long tid = 0;
  for (long t : threads()) {
    if (!before.count(t)) tid = t;
  }
  ASSERT_NE(tid, 0);

  Logind logind(bus.address());
  ASSERT_TRUE(logind.ok());
  logind.prepareForSleep(true);
  logind.prepareForSleep(false);
  EXPECT_TRUE(veltrune::testing::waitUntil([&] { return sleeps > 0 && wakes > 0; }));
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(wakes, 1);

  // Nothing on the bus: the watcher's thread does not wake by itself. (A quiet period: a thread
  // that woke on a timer would wake in it however loaded the machine, the more so the longer
  // load keeps it from sleeping.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long idle = wakeUps(tid);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_LE(wakeUps(tid) - idle, 1) << "the watcher woke with nothing on the bus";

  // It sleeps with no time-out of its own, so only being woken ends it: a stop that did not wake
  // it would never return.
  auto stopped = std::async(std::launch::async, [&] { watcher.reset(); });
  ASSERT_EQ(stopped.wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready) << "the watcher did not stop";
  if (saved != nullptr) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", restore.c_str(), 1);
  else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace veltrune::daemon
