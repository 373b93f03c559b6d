#pragma once
// What the packet tunnel provider asks of the system that hosts it: apply network settings to the
// tunnel interface, move packets through it, and give up the tunnel with an error. The daemon
// backs it with a TUN device (LinuxTunnelHost); tests back it with FakeTunnelHost.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Tunnel/InlineFunction.h"

namespace veltrune::platform {

using Packet = std::vector<std::uint8_t>;

// What a packet buffer kept for reuse holds at least: an Ethernet-sized packet and then some, so
// that any kept buffer takes the next packet of a tunnel of the usual MTU and a buffer never has
// to grow because it last held a short one.
inline constexpr std::size_t kPacketBufferCapacity = 2048;

// An empty packet buffer: the last of `spare`, its capacity kept, or a new one of
// kPacketBufferCapacity once none is left. Packet paths keep buffers this way so that the steady
// state allocates nothing per packet.
inline Packet takeSpareBuffer(std::vector<Packet>& spare) {
  Packet buffer;
  if (spare.empty()) {
    buffer.reserve(kPacketBufferCapacity);
    return buffer;
  }
  buffer.swap(spare.back());
  spare.pop_back();
  buffer.clear();
  return buffer;
}

struct IPv4Route {
  std::string destinationAddress;  // dotted IPv4, as given (masked by the host when applied)
  std::string subnetMask;          // dotted mask
  bool operator==(const IPv4Route&) const = default;
};

struct DNSSettings {
  std::vector<std::string> servers;
  std::vector<std::string> matchDomains;
  bool matchDomainsNoSearch = false;
  bool operator==(const DNSSettings&) const = default;
};

struct TunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::vector<std::string> addresses;    // IPv4 addresses of the interface
  std::vector<std::string> subnetMasks;  // one dotted mask per address
  std::vector<IPv4Route> includedRoutes;
  std::optional<DNSSettings> dns;
  std::optional<int> mtu;                // none: the host's default (1400)
  bool operator==(const TunnelNetworkSettings&) const = default;
};

// The packet path of the tunnel interface. Packets are whole IPv4 packets without any header.
class PacketFlow {
 public:
  // Move-only; a handler that holds its reader through a shared_ptr is armed without allocating.
  using ReadHandler = InlineFunction<void(std::vector<Packet> packets, std::vector<int> protocols)>;
  virtual ~PacketFlow() = default;

  // Delivers the next batch (at least one packet) to `handler`, once, on the host's reading
  // thread. The caller re-arms by calling readPackets again; only one read is outstanding.
  virtual void readPackets(ReadHandler handler) = 0;

  // Gives a delivered batch back once its reader is done with it, before re-arming: a flow that
  // keeps buffers reads the next batches into them (packets and both vectors), so reading
  // allocates nothing per packet and the buffers stay with the flow that fills them. Flows that
  // keep nothing drop them. Any thread.
  virtual void recyclePackets(std::vector<Packet> packets, std::vector<int> protocols) {
    (void)packets;
    (void)protocols;
  }

  // Writes packets into the interface (protocol 2 = IPv4 for each). Safe from any thread; never
  // blocks on the reading thread. Returns false when the interface is gone.
  virtual bool writePackets(const std::vector<Packet>& packets, const std::vector<int>& protocols) = 0;
};

// Why a provider gave up its tunnel: the error's domain and code, and the text shown to the user.
struct TunnelCancelError {
  std::string domain;
  int code = 0;
  std::string description;
  bool operator==(const TunnelCancelError&) const = default;
};

class TunnelHost {
 public:
  using Completion = std::function<void(std::optional<std::string> error)>;
  virtual ~TunnelHost() = default;

  // Applies `settings` to the interface (none: removes addresses, routes and DNS). Re-applying
  // changes only what differs, adding what is new before removing what went, so an address that
  // both settings route never leaves the tunnel. `completion` runs once, on a host thread, with
  // an error text or none, never before this call has returned: callers hand settings over while
  // holding the lock that keeps them in order.
  virtual void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings, Completion completion) = 0;

  // Gives up the DNS takeover alone; addresses and routes stay. This is what "clear the settings
  // first" means for a running tunnel: clearing the routes too would send overlay and site traffic
  // out in the clear until the next settings land. Runs in call order with
  // setTunnelNetworkSettings; `completion` as there.
  virtual void revertDNSSettings(Completion completion) = 0;

  virtual PacketFlow& packetFlow() = 0;

  // The provider gives up the tunnel: the host tears it down and reports the status change.
  virtual void cancelTunnelWithError(std::optional<TunnelCancelError> error) = 0;

  // The provider is getting its tunnel back (true: its relay refused the connection and it is
  // retrying) or has it again (false); the host reports the status as reasserting meanwhile.
  // Hosts that report no status ignore it.
  virtual void setReasserting(bool reasserting) { (void)reasserting; }
};

}  // namespace veltrune::platform
