#pragma once
// The daemon's tunnel host: a TUN device, its address and routes through rtnetlink, per-link DNS
// through systemd-resolved, and an fwmark rule that keeps the daemon's own marked sockets (relay,
// gateway, HTTPS) out of the tunnel. Tunnel routes live in their own table T, and the rule
// "not fwmark M lookup T" sends every unmarked packet through T first.
//
// Lifecycle: open() before the provider starts, close() after it stopped. Network work runs on
// the host's own worker thread, in call order; completions run there too. The packet flow is
// read on a thread that runs the io_context given at construction.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Platform/Tunnel/RouteNetlink.h"
#include "Platform/Tunnel/TunPacketFlow.h"
#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::platform {


class ResolvedDns;
class SerialWorker;

struct LinuxTunnelHostOptions {
  std::string interfaceName = "vtun0";  // letters, digits, '-', '_' and '.'; below 16 bytes
  int defaultMtu = 1400;
  std::uint32_t fwmark = 0x7674;  // the daemon's own sockets carry this SO_MARK
  std::uint32_t routeTable = 0x7674;
  std::uint32_t rulePriority = 5300;
  bool useResolved = true;
  std::string procSysRoot = "/proc/sys";
  // Errors of the host (one line each); the daemon writes them to its log.
  std::function<void(const std::string&)> warn;
  // What the host works around (no systemd-resolved: no tunnel DNS), once each; the daemon logs
  // them as warnings, not errors.
  std::function<void(const std::string&)> notice;
  // Called on the worker thread after each single change to the routes, addresses or DNS of the
  // link, naming it (tests look at the routing between the steps of a change).
  std::function<void(const std::string& step)> afterChange;
};

// Whether `name` is acceptable as a TUN interface name (it also names a /proc path).
bool validInterfaceName(const std::string& name);

class LinuxTunnelHost : public TunnelHost {
 public:
  // `io` carries the packet flow's reads and outlives the host.
  LinuxTunnelHost(LinuxTunnelHostOptions options, asio::io_context& io);
  ~LinuxTunnelHost() override;  // close()

  // Creates the device (MTU defaultMtu, up, IPv6 off) and adds the fwmark rule. Error text on
  // failure, with everything it began undone. Blocks; not from the worker thread.
  std::optional<std::string> open();
  // Reverts the resolved link, removes routes, addresses and the rule, and closes the device.
  // Idempotent; blocks until done. Not from the worker thread or the read handler.
  void close();
  bool isOpen() const { return flow_.isOpen(); }
  const LinuxTunnelHostOptions& options() const { return options_; }

  void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings, Completion completion) override;
  void revertDNSSettings(Completion completion) override;
  PacketFlow& packetFlow() override { return flow_; }
  // The daemon's provider reports a cancel with the run it belongs to, past this host (a cancel
  // without its run could stop a newer run); one that reaches the host is only logged.
  void cancelTunnelWithError(std::optional<TunnelCancelError> error) override;

 private:
  std::optional<std::string> apply(const std::optional<TunnelNetworkSettings>& settings);
  void revertDNS();  // worker thread
  void teardownOnWorker();
  void runOnWorker(std::function<void()> job);  // blocks until the job ran
  void warn(const std::string& line) const;
  void changed(const std::string& step) const;

  LinuxTunnelHostOptions options_;
  TunPacketFlow flow_;
  // Touched only on the worker thread:
  std::unique_ptr<RouteNetlink> netlink_;
  std::unique_ptr<ResolvedDns> resolved_;
  int ifindex_ = 0;
  bool ruleAdded_ = false;
  bool dnsApplied_ = false;
  int mtu_ = 0;
  std::set<Ipv4Prefix> addresses_;
  std::set<Ipv4Prefix> routes_;
  std::unique_ptr<SerialWorker> worker_;  // last: joined first
};

}  // namespace veltrune::platform
