// Texts the network area reads from servers and the daemon: CIDR and address texts, the site
// subnet scan list, the "stats" reply and the public-address reply. Nothing may crash, and what
// parses must hold its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "App/Network/DiagnosisRules.h"
#include "App/Network/NetworkRules.h"
#include "App/Network/Subnet.h"

using namespace veltrune::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto address = parseIPv4(text)) {
    if (parseIPv4(formatIPv4(*address)) != address) std::abort();
  }
  if (auto subnet = IPv4Subnet::fromCidr(text)) {
    if (subnet->prefix < 0 || subnet->prefix > 32) std::abort();
    if ((subnet->network & ~prefixMask(subnet->prefix)) != 0) std::abort();
    if (!overlaps(*subnet, *subnet)) std::abort();
  }
  const auto hosts = hostCandidates(text);
  if (hosts.size() > static_cast<std::size_t>(kScanHostLimit)) std::abort();
  for (const auto& host : hosts)
    if (!parseIPv4(host)) std::abort();

  (void)parseStatsReply(text);
  (void)publicAddressText(text);
  (void)flattenRoutes({std::string(text)});
  return 0;
}
