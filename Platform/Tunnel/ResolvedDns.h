#pragma once
// Per-link DNS through systemd-resolved on the system bus: the tunnel's DNS servers and its match
// domains as routing-only domains ("~domain"), never the default route. Where no bus or no
// resolved answers, the first failure is reported once through `warn` and later calls return
// quietly; the tunnel works without its DNS. Blocking; one thread at a time.

#include <functional>
#include <string>

#include "Platform/Tunnel/TunnelHost.h"

struct sd_bus;

namespace veltrune::platform {

class ResolvedDns {
 public:
  using Warn = std::function<void(const std::string&)>;
  explicit ResolvedDns(Warn warn) : warn_(std::move(warn)) {}
  ~ResolvedDns();
  ResolvedDns(const ResolvedDns&) = delete;
  ResolvedDns& operator=(const ResolvedDns&) = delete;

  // Replaces the link's DNS configuration with `dns`. True when resolved took it.
  bool apply(int ifindex, const DNSSettings& dns);
  // Gives the link back to resolved's defaults (also when nothing was applied).
  void revert(int ifindex);

 private:
  bool ensureBus();
  void unavailable(const std::string& why);

  Warn warn_;
  sd_bus* bus_ = nullptr;
  bool unavailable_ = false;  // once true, no further attempts and no further warnings
};

}  // namespace veltrune::platform
