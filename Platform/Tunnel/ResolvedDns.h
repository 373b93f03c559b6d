#pragma once
// Per-link DNS through systemd-resolved on the system bus: the tunnel's DNS servers and its match
// domains as routing-only domains ("~domain"), never the default route. Where there is no bus
// or no resolved on it, that is reported once through `unavailable` (a condition of the machine,
// not a failure: the tunnel works without its DNS) and later calls return quietly. A call
// resolved refuses is reported through `warn` each time, and the next call tries again.
// Blocking; one thread at a time.

#include <functional>
#include <string>

#include "Platform/Tunnel/TunnelHost.h"

struct sd_bus;

namespace veltrune::platform {

class ResolvedDns {
 public:
  using Warn = std::function<void(const std::string&)>;
  ResolvedDns(Warn warn, Warn unavailable) : warn_(std::move(warn)), unavailableNotice_(std::move(unavailable)) {}
  ~ResolvedDns();
  ResolvedDns(const ResolvedDns&) = delete;
  ResolvedDns& operator=(const ResolvedDns&) = delete;

  // Replaces the link's DNS configuration with `dns`. True when resolved took it.
  bool apply(int ifindex, const DNSSettings& dns);
  // Gives the link back to resolved's defaults (also when nothing was applied).
  void revert(int ifindex);

 private:
  struct CallResultView {
    std::string error;
    bool noService = false;
    bool busGone = false;
  };
  bool ensureBus();
  void unavailable(const std::string& why);
  bool failed(const std::string& what, const CallResultView& result);

  Warn warn_;
  Warn unavailableNotice_;
  sd_bus* bus_ = nullptr;
  bool unavailable_ = false;  // no bus or no resolved: no further attempts and no further warnings
};

}  // namespace veltrune::platform
