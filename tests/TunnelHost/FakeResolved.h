/*
 * Three helpers that a test stacks in order: the private bus starts first, the fake service then
 * connects to its address, and the environment variable is switched so that code opening the
 * system bus lands there too. The fake answers on a thread of its own, while the test thread reads
 * the recorded calls and sets how many to refuse; a mutex guards the record and atomics carry the
 * two flags. Failures to start do not throw: they show as an empty address or as ready() being
 * false, which a test has to check.
 */
#pragma once
// A private dbus-daemon with a fake org.freedesktop.resolve1 on it, and the system bus of this
// process pointed there, for tests of the DNS takeover without a real resolved.

#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltrune::testing {

// A private dbus-daemon that starts nothing on demand (the tests' bus configuration), on a socket
// file (an abstract socket would not be reachable from inside a test's network namespace); its
// address, or empty when none can be started.
class PrivateBus {
 public:
  // The child's standard output is the pipe, and the daemon prints its address there once it
  // listens, so reading that line also waits for the bus to be up. If the exec fails, the child
  // leaves with _exit, which skips the exit handlers and stream buffers copied from the test
  // process.
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--config-file=" VELTRUNE_TEST_BUS_CONFIG, "--nofork", "--print-address=1",
               "--address=unix:dir=/tmp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    std::string line;
    // The line may arrive in pieces. The parent has closed its own write end, so a child that dies
    // gives end of file here instead of blocking the read for good.
    while (line.find('\n') == std::string::npos) {
      const auto n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Only a complete line counts; a cut-off one leaves the address empty.
    if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
  }
  ~PrivateBus() {
    // The check matters: with pid_ still at -1, kill would signal every process this one may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// Serves org.freedesktop.resolve1.Manager's link calls and records them as text.
class FakeResolved {
 public:
  explicit FakeResolved(const std::string& address) {
    if (sd_bus_new(&bus_) < 0) return;
    sd_bus_set_address(bus_, address.c_str());
    // Makes the connection greet a message bus and get a unique name, without which it could not
    // request a well-known one.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    // Static because sd-bus keeps using the table after registration. The signature "ia(iay)"
    // reads as an interface index, then an array of address family and address bytes.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", &FakeResolved::setLinkDns, 0),
        SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", &FakeResolved::setLinkDomains, 0),
        SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", &FakeResolved::setLinkDefaultRoute, 0),
        SD_BUS_METHOD("RevertLink", "i", "", &FakeResolved::revertLink, 0),
        SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", vtable, this) < 0) return;
    // The name is taken only after the object is registered, so a client that can see the name
    // also finds the methods.
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ready_ = true;
    // From here on only this thread uses bus_, as an sd-bus connection is not made for concurrent
    // use; the destructor joins it before closing the bus.
    thread_ = std::thread([this] {
      while (!stopping_) {
        // A positive result means something was handled and more may be queued, so waiting starts
        // only when the queue is dry. The wait is 100,000 microseconds, so stopping_ is noticed
        // within about 100 ms.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 100'000);
      }
    });
  }
  ~FakeResolved() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  // The next `count` calls are refused with AccessDenied (and not recorded).
  void refuseNext(int count) { refuse_ = count; }
  std::vector<std::string> calls() {
    // A copy is returned, as the bus thread may append at any moment.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // True when this call is to be refused; the refusal is sent.
  static bool refused(sd_bus_message* m, void* self) {
    auto* fake = static_cast<FakeResolved*>(self);
    if (fake->refuse_ <= 0) return false;
    // After refuseNext(2), two calls of whatever method get the error and the third is recorded
    // again.
    --fake->refuse_;
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "refused by the test");
    return true;
  }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  static int setLinkDns(sd_bus_message* m, void* self, sd_bus_error*) {
    // The error reply has already gone out, and returning 1 tells sd-bus that the call is dealt
    // with.
    if (refused(m, self)) return 1;
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string text = "SetLinkDNS " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering returns 0 at the end of the array, which ends the loop.
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      // Points into the message, so it is valid only while the message is and is not freed here.
      const void* bytes = nullptr;
      size_t size = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &size);
      const auto* b = static_cast<const std::uint8_t*>(bytes);
      text += " " + std::to_string(family) + ":";
      for (size_t i = 0; i < size; ++i) text += (i ? "." : "") + std::to_string(b[i]);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(self)->record(text);
    return sd_bus_reply_method_return(m, "");
  }
  // A routing-only domain gets a "~" in front: ("corp", true) is recorded as " ~corp" and ("corp",
  // false) as " corp".
  static int setLinkDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    if (refused(m, self)) return 1;
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string text = "SetLinkDomains " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* domain = nullptr;
    // An int, since sd-bus stores a D-Bus boolean as an int; a bool would be written past its end.
    int routingOnly = 0;
    while (sd_bus_message_read(m, "(sb)", &domain, &routingOnly) > 0) text += std::string(" ") + (routingOnly ? "~" : "") + domain;
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(self)->record(text);
    return sd_bus_reply_method_return(m, "");
  }
  static int setLinkDefaultRoute(sd_bus_message* m, void* self, sd_bus_error*) {
    if (refused(m, self)) return 1;
    int ifindex = 0, enabled = 0;
    sd_bus_message_read(m, "ib", &ifindex, &enabled);
    static_cast<FakeResolved*>(self)->record("SetLinkDefaultRoute " + std::to_string(ifindex) + (enabled ? " true" : " false"));
    return sd_bus_reply_method_return(m, "");
  }
  static int revertLink(sd_bus_message* m, void* self, sd_bus_error*) {
    if (refused(m, self)) return 1;
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    static_cast<FakeResolved*>(self)->record("RevertLink " + std::to_string(ifindex));
    return sd_bus_reply_method_return(m, "");
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> refuse_{0};
  std::thread thread_;
  std::mutex mutex_;
  // Guarded by mutex_, in the order the calls were served.
  std::vector<std::string> calls_;
};

// Points the system bus of this process at `address` for the test's lifetime.
class SystemBusAddress {
 public:
  // The old value is copied because the pointer from getenv may not survive setenv. The change is
  // process-wide and affects only connections opened after it.
  explicit SystemBusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  // A variable that was not set before is removed again rather than left empty.
  ~SystemBusAddress() {
    if (old_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace veltrune::testing
