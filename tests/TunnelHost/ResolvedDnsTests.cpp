// ResolvedDns against a fake resolve1 service on a private bus that the test starts, and against
// no bus at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Tunnel/ResolvedDns.h"

namespace veltrune::platform {
namespace {

// A private dbus-daemon; its address, or empty when none can be started.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char buffer[512];
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const auto n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (auto end = line.find('\n'); end != std::string::npos) address_ = line.substr(0, end);
  }
  ~PrivateBus() {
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
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", &FakeResolved::setLinkDns, 0),
        SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", &FakeResolved::setLinkDomains, 0),
        SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", &FakeResolved::setLinkDefaultRoute, 0),
        SD_BUS_METHOD("RevertLink", "i", "", &FakeResolved::revertLink, 0),
        SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", vtable, this) < 0) return;
    if (sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) return;
    ready_ = true;
    thread_ = std::thread([this] {
      while (!stopping_) {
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
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  static int setLinkDns(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string text = "SetLinkDNS " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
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
  static int setLinkDomains(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string text = "SetLinkDomains " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* domain = nullptr;
    int routingOnly = 0;
    while (sd_bus_message_read(m, "(sb)", &domain, &routingOnly) > 0) text += std::string(" ") + (routingOnly ? "~" : "") + domain;
    sd_bus_message_exit_container(m);
    static_cast<FakeResolved*>(self)->record(text);
    return sd_bus_reply_method_return(m, "");
  }
  static int setLinkDefaultRoute(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0, enabled = 0;
    sd_bus_message_read(m, "ib", &ifindex, &enabled);
    static_cast<FakeResolved*>(self)->record("SetLinkDefaultRoute " + std::to_string(ifindex) + (enabled ? " true" : " false"));
    return sd_bus_reply_method_return(m, "");
  }
  static int revertLink(sd_bus_message* m, void* self, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    static_cast<FakeResolved*>(self)->record("RevertLink " + std::to_string(ifindex));
    return sd_bus_reply_method_return(m, "");
  }

  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Points the system bus of this process at `address` for the test's lifetime.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (old_) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", old_->c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> old_;
};

TEST(ResolvedDns, SetsServersAndRoutingOnlyDomainsAndRevertsTheLink) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon is not available";
  FakeResolved resolved(bus.address());
  ASSERT_TRUE(resolved.ready());
  SystemBusAddress system(bus.address());

  std::vector<std::string> warnings;
  ResolvedDns dns([&](const std::string& line) { warnings.push_back(line); });
  DNSSettings settings;
  settings.servers = {"10.66.0.1", "not-an-address"};
  settings.matchDomains = {"corp.example", "", "lab.example"};
  EXPECT_TRUE(dns.apply(7, settings));
  dns.revert(7);
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{"SetLinkDNS 7 2:10.66.0.1", "SetLinkDomains 7 ~corp.example ~lab.example",
                                                        "SetLinkDefaultRoute 7 false", "RevertLink 7"}));
  EXPECT_TRUE(warnings.empty());
}

TEST(ResolvedDns, WithoutABusWarnsOnceAndGivesUpQuietly) {
  SystemBusAddress system("unix:path=/nonexistent/packetmoor-test-bus");
  std::vector<std::string> warnings;
  ResolvedDns dns([&](const std::string& line) { warnings.push_back(line); });
  DNSSettings settings{{"10.66.0.1"}, {"corp.example"}, false};
  EXPECT_FALSE(dns.apply(7, settings));
  EXPECT_FALSE(dns.apply(7, settings));
  dns.revert(7);
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace veltrune::platform
