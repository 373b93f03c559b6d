/*
 * Sets up a Linux TUN link and keeps its addresses, routes, policy rule and DNS in step with the
 * settings last asked for. open() and close() wait for their netlink work on the worker thread,
 * while settings calls and DNS reverts are posted there and report through their completions. The
 * worker's jobs share the record of what was put on the link, which apply() compares with the new
 * settings and teardown uses to take everything off. A non-null netlink_ marks the host as open;
 * without it, settings and DNS reverts are answered with an error.
 */
#include "Platform/Tunnel/LinuxTunnelHost.h"

#include <fstream>
#include <future>

#include "Platform/Tunnel/ResolvedDns.h"
#include "Platform/Tunnel/RouteNetlink.h"
#include "Platform/Tunnel/SerialWorker.h"

namespace veltrune::platform {

// Linux stores an interface name in 16 bytes with its terminator, so 15 characters are the most
// that fit. The name also becomes a directory in the sysctl path that open() builds, where a slash
// or a dot name would lead elsewhere.
bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= 16 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

LinuxTunnelHost::LinuxTunnelHost(LinuxTunnelHostOptions options, asio::io_context& io)
    : options_(std::move(options)), flow_(io), worker_(std::make_unique<SerialWorker>()) {}

// close() needs the worker for its teardown, so the worker goes second. It is dropped here rather
// than with the members because its jobs use the other fields.
LinuxTunnelHost::~LinuxTunnelHost() {
  close();
  worker_.reset();
}

void LinuxTunnelHost::warn(const std::string& line) const {
  if (options_.warn) options_.warn(line);
}

void LinuxTunnelHost::changed(const std::string& step) const {
  if (options_.afterChange) options_.afterChange(step);
}

// The job and the promise are captured by reference, which works because the caller waits here. It
// must not be called on the worker itself, which would wait for its own job; so a completion,
// which runs there, must not call open() or close().
void LinuxTunnelHost::runOnWorker(std::function<void()> job) {
  std::promise<void> done;
  worker_->post([&] {
    job();
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<std::string> LinuxTunnelHost::open() {
  if (!validInterfaceName(options_.interfaceName)) return "invalid interface name";
  // Opening an open host succeeds and changes nothing.
  if (flow_.isOpen()) return std::nullopt;
  if (auto error = flow_.open(options_.interfaceName)) return error;

  std::optional<std::string> result;
  runOnWorker([&] {
    netlink_ = std::make_unique<RouteNetlink>();
    if (options_.useResolved && !resolved_) resolved_ = std::make_unique<ResolvedDns>(options_.warn, options_.notice);
    // Each early return leaves its error in `result`, and the close() after the job undoes the
    // steps that were reached.
    if ((result = netlink_->connect())) return;
    const auto index = netlink_->linkIndex(flow_.name());
    if (!index) {
      result = "the TUN device has no link";
      return;
    }
    ifindex_ = *index;
    // IPv6 off: the tunnel carries IPv4 only, and an IPv6 address on the link would attract
    // traffic that would be dropped.
    const auto sysctl = options_.procSysRoot + "/net/ipv6/conf/" + flow_.name() + "/disable_ipv6";
    // Best effort: when the file cannot be opened, opening the tunnel goes on without it.
    if (std::ofstream file(sysctl); file) file << "1\n";
    mtu_ = options_.defaultMtu;
    if ((result = netlink_->setLinkUp(ifindex_, mtu_))) return;
    if ((result = netlink_->addRule({options_.fwmark, options_.routeTable, options_.rulePriority}))) return;
    // Set only once the rule is in, so teardown after an earlier failure does not try to delete a
    // rule this host never added.
    ruleAdded_ = true;
  });
  if (result) close();
  return result;
}

void LinuxTunnelHost::close() {
  // Teardown comes before the device is closed, since its deletions address the link by an index
  // that is gone with the device.
  runOnWorker([this] { teardownOnWorker(); });
  flow_.close();  // the device vanishes with its descriptor
}

// Does nothing when netlink_ is already gone, so close() may be repeated. A failed deletion is
// only warned about, and the remaining entries are still taken off.
void LinuxTunnelHost::teardownOnWorker() {
  if (!netlink_) return;
  revertDNS();
  for (const auto& route : routes_)
    if (auto error = netlink_->deleteRoute(ifindex_, options_.routeTable, route)) warn(*error);
  routes_.clear();
  for (const auto& address : addresses_)
    if (auto error = netlink_->deleteAddress(ifindex_, address)) warn(*error);
  addresses_.clear();
  if (ruleAdded_) {
    if (auto error = netlink_->deleteRule({options_.fwmark, options_.routeTable, options_.rulePriority})) warn(*error);
    ruleAdded_ = false;
  }
  netlink_.reset();
  ifindex_ = 0;
}

void LinuxTunnelHost::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings, Completion completion) {
  worker_->post([this, settings = std::move(settings), completion = std::move(completion)] {
    auto error = apply(settings);
    if (completion) completion(std::move(error));
  });
}

void LinuxTunnelHost::revertDNSSettings(Completion completion) {
  worker_->post([this, completion = std::move(completion)] {
    std::optional<std::string> error;
    if (!netlink_) error = "the tunnel interface is not open";
    else revertDNS();
    if (completion) completion(std::move(error));
  });
}

void LinuxTunnelHost::revertDNS() {
  // The flag makes a repeated revert do nothing, and DNS that was never applied is not reverted.
  if (!dnsApplied_ || !resolved_) return;
  resolved_->revert(ifindex_);
  dnsApplied_ = false;
  changed("revert DNS");
}

// Brings the link from its recorded state to the wanted one, changing only the differences in MTU,
// addresses and routes. No settings means empty sets and the default MTU, which removes every
// address and route. The records are updated after each successful step, so when one fails
// partway, the next call continues from what is really on the link.
std::optional<std::string> LinuxTunnelHost::apply(const std::optional<TunnelNetworkSettings>& settings) {
  if (!netlink_) return "the tunnel interface is not open";

  // Everything is checked before anything changes, so refused settings leave the link as it was.
  std::set<Ipv4Prefix> addresses;
  std::set<Ipv4Prefix> routes;
  int mtu = options_.defaultMtu;
  if (settings) {
    if (settings->addresses.size() != settings->subnetMasks.size()) return "every address needs one subnet mask";
    for (std::size_t i = 0; i < settings->addresses.size(); ++i) {
      const auto address = parseIpv4(settings->addresses[i]);
      const auto length = maskPrefixLength(settings->subnetMasks[i]);
      if (!address || !length) return "invalid address " + settings->addresses[i] + "/" + settings->subnetMasks[i];
      addresses.insert({*address, *length});
      routes.insert(Ipv4Prefix{*address, *length}.masked());
    }
    for (const auto& route : settings->includedRoutes) {
      const auto destination = parseIpv4(route.destinationAddress);
      const auto length = maskPrefixLength(route.subnetMask);
      if (!destination || !length) return "invalid route " + route.destinationAddress + "/" + route.subnetMask;
      routes.insert(Ipv4Prefix{*destination, *length}.masked());
    }
    if (settings->mtu) {
      if (*settings->mtu < 576 || *settings->mtu > 65535) return "invalid MTU " + std::to_string(*settings->mtu);
      mtu = *settings->mtu;
    }
  }

  if (mtu != mtu_) {
    if (auto error = netlink_->setLinkUp(ifindex_, mtu)) return error;
    // Recorded only after success, so a failed MTU change is tried again by the next call.
    mtu_ = mtu;
  }
  // New addresses and routes go in before the old ones go out: a site that only changes its
  // prefix, or stays, is routed into the tunnel at every moment in between.
  for (const auto& address : addresses) {
    if (addresses_.count(address)) continue;
    if (auto error = netlink_->addAddress(ifindex_, address)) return error;
    addresses_.insert(address);
    changed("add address " + address.text());
  }
  for (const auto& route : routes) {
    if (routes_.count(route)) continue;
    if (auto error = netlink_->addRoute(ifindex_, options_.routeTable, route)) return error;
    routes_.insert(route);
    changed("add route " + route.text());
  }
  // With old routes A and B and wanted routes B and C, C has been added by now, B is skipped here
  // and A is deleted.
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (routes.count(*it)) {
      ++it;
      continue;
    }
    if (auto error = netlink_->deleteRoute(ifindex_, options_.routeTable, *it)) return error;
    changed("delete route " + it->text());
    it = routes_.erase(it);
  }
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    if (addresses.count(*it)) {
      ++it;
      continue;
    }
    if (auto error = netlink_->deleteAddress(ifindex_, *it)) return error;
    // The text is read before the erase, which invalidates the iterator and returns the next one.
    changed("delete address " + it->text());
    it = addresses_.erase(it);
  }

  if (resolved_) {
    // DNS is not compared with the previous settings but applied again on each call. Settings
    // without servers, or no settings, give back what was applied earlier.
    if (settings && settings->dns && !settings->dns->servers.empty()) {
      // Even a refused apply may have changed part of the link: it is given back on revert.
      resolved_->apply(ifindex_, *settings->dns);
      dnsApplied_ = true;
      changed("apply DNS");
    } else {
      revertDNS();
    }
  }
  return std::nullopt;
}

// Only warns; the link and its settings stay as they are.
void LinuxTunnelHost::cancelTunnelWithError(std::optional<TunnelCancelError> error) {
  warn("a tunnel cancel without its run was ignored" + (error ? ": " + error->description : std::string()));
}

}  // namespace veltrune::platform
