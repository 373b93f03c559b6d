/*
 * Turns probe results, subnets and a JSON reply into the text a diagnosis shows, with each
 * function working from its arguments alone. siteSubnets produces the list that findConflicts
 * compares with the local subnets, and conflictDetail words the result.
 */
#include "App/Network/DiagnosisRules.h"

#include <nlohmann/json.hpp>

namespace veltrune::network {
namespace {

// The separator goes only between items, so an empty list gives "".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

}  // namespace

// Only an empty `unreachable` passes; `total` is printed as given, not checked against the lists.
// With total 3, two reachable and one not, the text says "2/3", then "1", and the status is
// failed.
DiagnosisSummary summarize(int total, const std::vector<std::string>& reachable,
                           const std::vector<std::string>& unreachable, std::string_view noun,
                           const std::vector<std::string>& extra) {
  DiagnosisSummary summary;
  std::string& text = summary.detail;
  if (!extra.empty()) text = joined(extra, " · ") + "\n";
  const std::string nounText(noun);
  if (unreachable.empty()) {
    text += "全部 " + std::to_string(total) + " 个" + nounText + "可达。\n" + joined(reachable, "\n");
    summary.status = DiagnosisStatus::passed;
    return summary;
  }
  // With nothing reachable, the "0/3" heading is left out.
  if (!reachable.empty())
    text += std::to_string(reachable.size()) + "/" + std::to_string(total) + " 个" + nounText + "可达：\n" +
            joined(reachable, "\n") + "\n";
  text += std::to_string(unreachable.size()) + " 个" + nounText + "不可达：\n" + joined(unreachable, "\n");
  summary.status = DiagnosisStatus::failed;
  return summary;
}

std::vector<NamedSubnet> siteSubnets(const PeersData& peers) {
  std::vector<NamedSubnet> result;
  for (const auto& site : peers.edges)
    for (const auto& piece : splitNonEmpty(site.cidrs, ','))
      if (auto subnet = IPv4Subnet::fromCidr(piece)) result.push_back({site.name, *subnet});
  return result;
}

// A site subnet that overlaps two local ones is listed twice.
std::vector<SubnetConflict> findConflicts(const std::vector<IPv4Subnet>& locals, const std::vector<NamedSubnet>& sites) {
  std::vector<SubnetConflict> conflicts;
  for (const auto& local : locals)
    for (const auto& site : sites)
      if (overlaps(local, site.subnet)) conflicts.push_back({site.siteName, site.subnet.cidr, local.cidr});
  return conflicts;
}

std::string conflictDetail(const std::vector<SubnetConflict>& conflicts) {
  if (conflicts.empty()) return "未检测到网段冲突。";
  std::string text;
  for (const auto& conflict : conflicts)
    text += "站点名称：" + conflict.siteName + "\n站点网段：" + conflict.siteCidr + "\n本地网段：" + conflict.localCidr + "\n\n";
  // front() is valid here because the empty list returned above.
  const auto& first = conflicts.front().siteCidr;
  text += "检测到网段冲突，可能导致网络连接异常，请选择以下方式处理：\n";
  text += "· 登录控制台，修改站点 " + first + " 的网段配置\n";
  text += "· 修改本机所在路由器的局域网网段，避开 " + first + "\n";
  text += "· 在控制台为站点分配虚拟 IP，通过虚拟 IP 访问站点（注意：此方式无法访问站点内的非站点设备）";
  return text;
}

std::string publicAddressText(std::string_view body) {
  // The false turns exceptions off: malformed JSON comes back as a discarded value instead of
  // throwing.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return "";
  auto ip = json.find("ip");
  if (ip == json.end() || !ip->is_string()) return "";
  std::vector<std::string> parts{ip->get<std::string>()};
  // Both are optional: without a city the result is "ip · org".
  for (const char* key : {"city", "org"}) {
    auto value = json.find(key);
    if (value != json.end() && value->is_string() && !value->get<std::string>().empty()) parts.push_back(value->get<std::string>());
  }
  return joined(parts, " · ");
}

// A blank line separates the blocks, with none after the last.
std::string diagnosisReport(const std::vector<ReportStep>& steps) {
  std::vector<std::string> blocks;
  for (const auto& step : steps) blocks.push_back("【" + step.name + "】\n" + step.detail);
  return joined(blocks, "\n\n");
}

}  // namespace veltrune::network
