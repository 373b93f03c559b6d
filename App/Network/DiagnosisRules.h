#pragma once
// The network diagnosis' texts: step summaries, the subnet-conflict detail, the public-address
// reply and the report. No Qt.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "App/Network/Subnet.h"
#include "Records/Records.h"

namespace veltrune::network {

enum class DiagnosisStatus { pending, running, passed, failed, skipped };

struct DiagnosisSummary {
  DiagnosisStatus status = DiagnosisStatus::passed;
  std::string detail;
};
DiagnosisSummary summarize(int total, const std::vector<std::string>& reachable,
                           const std::vector<std::string>& unreachable, std::string_view noun,
                           const std::vector<std::string>& extra);

struct NamedSubnet {
  std::string siteName;
  IPv4Subnet subnet;
};
// For each site of the reply, each parsable piece of its "cidrs", in order.
std::vector<NamedSubnet> siteSubnets(const PeersData& peers);

struct SubnetConflict {
  std::string siteName;
  std::string siteCidr;
  std::string localCidr;
};
// Every overlapping pair, local subnets in the outer loop.
std::vector<SubnetConflict> findConflicts(const std::vector<IPv4Subnet>& locals, const std::vector<NamedSubnet>& sites);
// The failed step's detail; the advice names the first conflict's site subnet.
std::string conflictDetail(const std::vector<SubnetConflict>& conflicts);

// "ip · city · org" from the public-address service's JSON; "" for anything unusable.
std::string publicAddressText(std::string_view body);

struct ReportStep {
  std::string name;
  std::string detail;
};
std::string diagnosisReport(const std::vector<ReportStep>& steps);

}  // namespace veltrune::network
