#pragma once
// The few rtnetlink operations the tunnel host needs, over one libnl route socket. Every call is
// blocking and returns an error text or none; the socket is not thread-safe, so the owner calls
// it from one thread at a time. Addresses and networks are IPv4.

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Tunnel/Ipv4Address.h"

struct nl_sock;

namespace veltrune::platform {

struct Ipv4Prefix {
  std::uint32_t address = 0;  // host byte order
  int prefixLength = 0;
  auto operator<=>(const Ipv4Prefix&) const = default;
  // The network part only: 10.1.2.3/16 becomes 10.1.0.0/16.
  Ipv4Prefix masked() const;
  std::string text() const;  // "a.b.c.d/n"
};

// Prefix length of a contiguous dotted mask ("255.255.0.0" gives 16); none when not contiguous.
std::optional<int> maskPrefixLength(const std::string& mask);

struct FwmarkRule {
  std::uint32_t mark = 0;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
};

class RouteNetlink {
 public:
  RouteNetlink();
  ~RouteNetlink();
  RouteNetlink(const RouteNetlink&) = delete;
  RouteNetlink& operator=(const RouteNetlink&) = delete;

  std::optional<std::string> connect();

  // Interface index of `name`; none when there is no such link.
  std::optional<int> linkIndex(const std::string& name);
  std::optional<std::string> setLinkUp(int ifindex, int mtu);

  // The address is added without its prefix route: the tunnel routes live in their own table.
  std::optional<std::string> addAddress(int ifindex, Ipv4Prefix address);
  std::optional<std::string> deleteAddress(int ifindex, Ipv4Prefix address);
  // A link-scope route to `destination` (masked) through `ifindex` in `table`; adding replaces.
  std::optional<std::string> addRoute(int ifindex, std::uint32_t table, Ipv4Prefix destination);
  std::optional<std::string> deleteRoute(int ifindex, std::uint32_t table, Ipv4Prefix destination);
  // "not fwmark rule.mark lookup rule.table", so that marked sockets keep the main table.
  std::optional<std::string> addRule(const FwmarkRule& rule);
  std::optional<std::string> deleteRule(const FwmarkRule& rule);

 private:
  nl_sock* socket_ = nullptr;
};

}  // namespace veltrune::platform
