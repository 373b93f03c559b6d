#include "Platform/Tunnel/ResolvedDns.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>

#include "Platform/Tunnel/RouteNetlink.h"

namespace veltrune::platform {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr std::uint64_t kCallTimeoutUsec = 3'000'000;

struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

Message newCall(sd_bus* bus, const char* method) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, kService, kPath, kManager, method) < 0) return nullptr;
  return Message(m);
}

struct CallResult {
  std::string error;         // empty on success; never holds the request's contents
  bool noService = false;    // nobody owns resolved's name on this bus
  bool busGone = false;      // the connection to the bus itself broke
};

CallResult call(sd_bus* bus, sd_bus_message* m) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int rc = sd_bus_call(bus, m, kCallTimeoutUsec, &error, &reply);
  CallResult result;
  if (rc < 0) {
    result.error = error.message ? error.message : std::strerror(-rc);
    result.noService = sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                       sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    result.busGone = !sd_bus_error_is_set(&error) && (rc == -ENOTCONN || rc == -ECONNRESET || rc == -EPIPE);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return result;
}

}  // namespace

ResolvedDns::~ResolvedDns() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

void ResolvedDns::unavailable(const std::string& why) {
  if (unavailable_) return;
  unavailable_ = true;
  if (unavailableNotice_) unavailableNotice_("systemd-resolved is not reachable, tunnel DNS not applied: " + why);
}

bool ResolvedDns::ensureBus() {
  if (unavailable_) return false;
  if (bus_) return true;
  if (int rc = sd_bus_open_system(&bus_); rc < 0) {
    bus_ = nullptr;
    unavailable(std::string("no system bus (") + std::strerror(-rc) + ")");
    return false;
  }
  return true;
}

// Only a missing bus or a missing resolved turns the takeover off for good; a refused call is
// reported and the next apply or revert tries again, on a fresh connection if the bus broke.
bool ResolvedDns::failed(const std::string& what, const CallResultView& result) {
  if (result.noService) {
    unavailable(result.error);
  } else {
    if (result.busGone && bus_) {
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
    if (warn_) warn_("systemd-resolved refused " + what + ": " + result.error);
  }
  return false;
}

bool ResolvedDns::apply(int ifindex, const DNSSettings& dns) {
  if (!ensureBus()) return false;

  auto servers = newCall(bus_, "SetLinkDNS");
  if (!servers) return false;
  sd_bus_message_append(servers.get(), "i", ifindex);
  sd_bus_message_open_container(servers.get(), 'a', "(iay)");
  for (const auto& server : dns.servers) {
    const auto address = parseIpv4(server);
    if (!address) continue;  // only IPv4 servers reach the tunnel
    const std::uint32_t network = htonl(*address);
    sd_bus_message_open_container(servers.get(), 'r', "iay");
    sd_bus_message_append(servers.get(), "i", AF_INET);
    sd_bus_message_append_array(servers.get(), 'y', &network, sizeof network);
    sd_bus_message_close_container(servers.get());
  }
  sd_bus_message_close_container(servers.get());
  if (auto result = call(bus_, servers.get()); !result.error.empty())
    return failed("the tunnel's DNS servers", {result.error, result.noService, result.busGone});

  auto domains = newCall(bus_, "SetLinkDomains");
  if (!domains) return false;
  sd_bus_message_append(domains.get(), "i", ifindex);
  sd_bus_message_open_container(domains.get(), 'a', "(sb)");
  // Routing-only: names under these domains go to the tunnel's server, and the domains are
  // never appended to single-label names.
  for (const auto& domain : dns.matchDomains)
    if (!domain.empty()) sd_bus_message_append(domains.get(), "(sb)", domain.c_str(), 1);
  sd_bus_message_close_container(domains.get());
  if (auto result = call(bus_, domains.get()); !result.error.empty())
    return failed("the tunnel's DNS domains", {result.error, result.noService, result.busGone});

  auto defaultRoute = newCall(bus_, "SetLinkDefaultRoute");
  if (!defaultRoute) return false;
  sd_bus_message_append(defaultRoute.get(), "ib", ifindex, 0);
  // Older resolved versions lack this call; the domains alone already keep other names away.
  call(bus_, defaultRoute.get());
  return true;
}

void ResolvedDns::revert(int ifindex) {
  if (!ensureBus()) return;
  if (auto m = newCall(bus_, "RevertLink")) {
    sd_bus_message_append(m.get(), "i", ifindex);
    if (auto result = call(bus_, m.get()); !result.error.empty())
      failed("to give the tunnel's DNS back", {result.error, result.noService, result.busGone});
  }
}

}  // namespace veltrune::platform
