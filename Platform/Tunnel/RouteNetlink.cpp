/*
 * Turns each address, route, link and rule operation into a libnl request on the one route socket
 * and reduces the kernel's answer to an error text or none. connect() has to succeed first,
 * because the other operations use its socket without checking it. Add and delete build their
 * object through the same helper, so a delete names exactly what the add created. Finding an
 * address or rule already there, or the thing to delete already gone, counts as success, so setup
 * and teardown can be repeated.
 */
#include "Platform/Tunnel/RouteNetlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <netlink/addr.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <memory>

namespace veltrune::platform {

namespace {

// The release function is a template argument, so the pointers carry no extra state. The put
// functions drop one reference rather than destroy outright, so an object that another libnl
// object still refers to stays alive.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using AddrPtr = std::unique_ptr<nl_addr, Deleter<nl_addr, nl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Deleter<rtnl_link, rtnl_link_put>>;
using RtAddrPtr = std::unique_ptr<rtnl_addr, Deleter<rtnl_addr, rtnl_addr_put>>;
using RoutePtr = std::unique_ptr<rtnl_route, Deleter<rtnl_route, rtnl_route_put>>;
using RulePtr = std::unique_ptr<rtnl_rule, Deleter<rtnl_rule, rtnl_rule_put>>;
using MsgPtr = std::unique_ptr<nl_msg, Deleter<nl_msg, nlmsg_free>>;

// The codes are libnl's own negative numbers, not errno values, so strerror would give the wrong
// text.
std::string failure(const std::string& what, int code) { return what + ": " + nl_geterror(code); }

AddrPtr makeAddr(Ipv4Prefix prefix) {
  // libnl takes address bytes in network order, while Ipv4Prefix keeps them in host order.
  const std::uint32_t network = htonl(prefix.address);
  AddrPtr addr(nl_addr_build(AF_INET, &network, sizeof network));
  if (addr) nl_addr_set_prefixlen(addr.get(), prefix.prefixLength);
  return addr;
}

std::uint32_t maskOf(int prefixLength) {
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /20, 1 << 12
  // is 4096, less one is 0xfff, and inverted that gives 0xfffff000.
  return prefixLength <= 0 ? 0 : prefixLength >= 32 ? 0xffffffffu : ~((1u << (32 - prefixLength)) - 1);
}

}  // namespace

Ipv4Prefix Ipv4Prefix::masked() const { return {address & maskOf(prefixLength), prefixLength}; }

std::string Ipv4Prefix::text() const {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff) + "/" +
         std::to_string(prefixLength);
}

std::optional<int> maskPrefixLength(const std::string& mask) {
  const auto value = parseIpv4(mask);
  if (!value) return std::nullopt;
  const int length = __builtin_popcount(*value);
  if (maskOf(length) != *value) return std::nullopt;
  return length;
}

RouteNetlink::RouteNetlink() = default;

RouteNetlink::~RouteNetlink() {
  if (socket_) nl_socket_free(socket_);
}

std::optional<std::string> RouteNetlink::connect() {
  if (socket_) return std::nullopt;
  socket_ = nl_socket_alloc();
  if (!socket_) return "cannot allocate a netlink socket";
  if (int rc = nl_connect(socket_, NETLINK_ROUTE); rc < 0) {
    nl_socket_free(socket_);
    // Back to null, so that a later connect() tries again instead of taking a freed socket for a
    // connected one.
    socket_ = nullptr;
    return failure("netlink connect", rc);
  }
  return std::nullopt;
}

std::optional<int> RouteNetlink::linkIndex(const std::string& name) {
  rtnl_link* raw = nullptr;
  // Index 0 makes the lookup go by name. A failed request also ends as none, not just a missing
  // link.
  if (rtnl_link_get_kernel(socket_, 0, name.c_str(), &raw) < 0 || !raw) return std::nullopt;
  LinkPtr link(raw);
  return rtnl_link_get_ifindex(link.get());
}

std::optional<std::string> RouteNetlink::setLinkUp(int ifindex, int mtu) {
  rtnl_link* raw = nullptr;
  if (int rc = rtnl_link_get_kernel(socket_, ifindex, nullptr, &raw); rc < 0) return failure("link lookup", rc);
  LinkPtr link(raw);
  // The change object carries just what is to be altered; the link fetched above identifies the
  // device.
  LinkPtr change(rtnl_link_alloc());
  rtnl_link_set_mtu(change.get(), static_cast<unsigned>(mtu));
  rtnl_link_set_flags(change.get(), IFF_UP);
  if (int rc = rtnl_link_change(socket_, link.get(), change.get(), 0); rc < 0) return failure("link change", rc);
  return std::nullopt;
}

namespace {

// The interface address `address` on `ifindex`, as the kernel keys it.
RtAddrPtr interfaceAddress(int ifindex, Ipv4Prefix address) {
  RtAddrPtr addr(rtnl_addr_alloc());
  auto local = makeAddr(address);
  rtnl_addr_set_ifindex(addr.get(), ifindex);
  rtnl_addr_set_family(addr.get(), AF_INET);
  rtnl_addr_set_local(addr.get(), local.get());
  rtnl_addr_set_prefixlen(addr.get(), address.prefixLength);
  return addr;
}

}  // namespace

std::optional<std::string> RouteNetlink::addAddress(int ifindex, Ipv4Prefix address) {
  RtAddrPtr addr = interfaceAddress(ifindex, address);
  // Without this flag the kernel would add a route for the address's network to the main table,
  // where marked sockets would find it and go into the tunnel.
  rtnl_addr_set_flags(addr.get(), IFA_F_NOPREFIXROUTE);
  int rc = rtnl_addr_add(socket_, addr.get(), 0);
  if (rc < 0 && rc != -NLE_EXIST) return failure("add address " + address.text(), rc);
  return std::nullopt;
}

std::optional<std::string> RouteNetlink::deleteAddress(int ifindex, Ipv4Prefix address) {
  RtAddrPtr addr = interfaceAddress(ifindex, address);
  int rc = rtnl_addr_delete(socket_, addr.get(), 0);
  if (rc < 0 && rc != -NLE_NOADDR && rc != -NLE_OBJ_NOTFOUND && rc != -NLE_NODEV)
    return failure("delete address " + address.text(), rc);
  return std::nullopt;
}

namespace {

RoutePtr makeRoute(int ifindex, std::uint32_t table, Ipv4Prefix destination) {
  RoutePtr route(rtnl_route_alloc());
  auto dst = makeAddr(destination.masked());
  rtnl_route_set_family(route.get(), AF_INET);
  rtnl_route_set_table(route.get(), table);
  rtnl_route_set_dst(route.get(), dst.get());
  rtnl_route_set_scope(route.get(), RT_SCOPE_LINK);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  rtnl_nexthop* hop = rtnl_route_nh_alloc();
  rtnl_route_nh_set_ifindex(hop, ifindex);
  rtnl_route_add_nexthop(route.get(), hop);  // the route owns the hop now
  return route;
}

}  // namespace

std::optional<std::string> RouteNetlink::addRoute(int ifindex, std::uint32_t table, Ipv4Prefix destination) {
  auto route = makeRoute(ifindex, table, destination);
  if (int rc = rtnl_route_add(socket_, route.get(), NLM_F_CREATE | NLM_F_REPLACE); rc < 0)
    return failure("add route " + destination.masked().text(), rc);
  return std::nullopt;
}

std::optional<std::string> RouteNetlink::deleteRoute(int ifindex, std::uint32_t table, Ipv4Prefix destination) {
  auto route = makeRoute(ifindex, table, destination);
  int rc = rtnl_route_delete(socket_, route.get(), 0);
  // The kernel drops a device's routes along with the device, so a missing route or device means
  // the work is already done.
  if (rc < 0 && rc != -NLE_OBJ_NOTFOUND && rc != -NLE_NODEV)
    return failure("delete route " + destination.masked().text(), rc);
  return std::nullopt;
}

namespace {

// libnl has no setter for the invert flag, so the request is built by libnl and the flag is set
// in its header before sending.
int sendRule(nl_sock* socket, const FwmarkRule& rule, bool add) {
  RulePtr r(rtnl_rule_alloc());
  rtnl_rule_set_family(r.get(), AF_INET);
  rtnl_rule_set_mark(r.get(), rule.mark);
  // All 32 bits are compared, so a packet sharing only some bits with the mark still counts as
  // unmarked.
  rtnl_rule_set_mask(r.get(), 0xffffffffu);
  rtnl_rule_set_table(r.get(), rule.table);
  rtnl_rule_set_prio(r.get(), rule.priority);
  rtnl_rule_set_action(r.get(), FR_ACT_TO_TBL);
  nl_msg* raw = nullptr;
  // NLM_F_EXCL makes the kernel report an identical rule, which addRule accepts, instead of
  // stacking a second one that a single delete would leave behind.
  int rc = add ? rtnl_rule_build_add_request(r.get(), NLM_F_CREATE | NLM_F_EXCL, &raw)
               : rtnl_rule_build_delete_request(r.get(), 0, &raw);
  if (rc < 0) return rc;
  MsgPtr msg(raw);
  auto* header = static_cast<fib_rule_hdr*>(nlmsg_data(nlmsg_hdr(msg.get())));
  // Without the inversion the rule would do the opposite: marked packets would enter the table and
  // all others would pass it by.
  header->flags |= FIB_RULE_INVERT;
  if (rc = nl_send_auto(socket, msg.get()); rc < 0) return rc;
  // Sending only proves that the request left; the kernel's verdict, such as "exists" or "not
  // found", arrives with the acknowledgment.
  return nl_wait_for_ack(socket);
}

}  // namespace

std::optional<std::string> RouteNetlink::addRule(const FwmarkRule& rule) {
  int rc = sendRule(socket_, rule, true);
  if (rc < 0 && rc != -NLE_EXIST) return failure("add fwmark rule", rc);
  return std::nullopt;
}

std::optional<std::string> RouteNetlink::deleteRule(const FwmarkRule& rule) {
  int rc = sendRule(socket_, rule, false);
  if (rc < 0 && rc != -NLE_OBJ_NOTFOUND && rc != -NLE_NOADDR) return failure("delete fwmark rule", rc);
  return std::nullopt;
}

}  // namespace veltrune::platform
