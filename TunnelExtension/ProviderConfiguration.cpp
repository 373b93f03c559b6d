/*
 * Turns a JSON object into a TunnelClientConfiguration, or into a ConfigurationError at the first
 * failed check. A table-driven pass proves that the required keys exist and that the text ones
 * hold strings; the later steps rely on it and read those keys without testing again. A bad
 * integer still ends the read, while undecodable routes or DNS text only cost that part of the
 * result. A separate function condenses a finished configuration into one log line.
 */
#include "TunnelExtension/ProviderConfiguration.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "Records/Network.h"
#include "Shared/TunnelLog.h"

namespace veltrune {
namespace {

// `any` asks only for presence: the type of those keys is judged later by readInteger, so that the
// error can name the key.
enum class Kind { text, any };
struct RequiredKey {
  const char* name;
  Kind kind;
};
// Each key read with at() below must be listed here, since at() throws on a missing key instead of
// giving a ConfigurationError.
constexpr RequiredKey kRequiredKeys[] = {
    {"gw", Kind::text},        {"internalIP", Kind::text}, {"internalMask", Kind::any}, {"serverIP", Kind::text},
    {"serverPort", Kind::any}, {"routes", Kind::text},     {"identity", Kind::text},    {"uniqId", Kind::text},
    {"clusterID", Kind::any},  {"cipher", Kind::text},     {"direct", Kind::text},      {"did", Kind::text},
};

// Only key names are joined, never values, so the error line built from this shows what arrived
// without its contents.
std::string describeKeys(const nlohmann::json& object) {
  std::string text = "[";
  bool first = true;
  for (const auto& item : object.items()) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + item.key() + "\"";
  }
  return text + "]";
}

std::string describeList(const std::vector<std::string>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + values[i] + "\"";
  }
  return text + "]";
}

// Integers are taken as they are; other numbers are truncated toward zero, but only once they
// are known to fit, since converting a non-finite or huge double is undefined.
std::optional<std::int64_t> readInteger(const nlohmann::json& value, std::string& typeName) {
  // This test must come before is_number_integer(), which is also true for unsigned values: 2^63
  // would otherwise be converted to a negative number instead of being refused.
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(unsignedValue);
    }
    typeName = "number out of range";
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // For example, 24.9 becomes 24 and 1e19 is refused as out of range.
    double number = std::trunc(value.get<double>());
    // [-2^63, 2^63): both ends are exact doubles.
    if (std::isfinite(number) && number >= -9223372036854775808.0 && number < 9223372036854775808.0) {
      return static_cast<std::int64_t>(number);
    }
    typeName = "number out of range";
    return std::nullopt;
  }
  // Text is not parsed as a number: "443" in quotes ends here with the type name "string".
  typeName = value.type_name();
  return std::nullopt;
}

}  // namespace

std::variant<TunnelClientConfiguration, ConfigurationError> readProviderConfiguration(
    const nlohmann::json& configuration) {
  for (const auto& key : kRequiredKeys) {
    auto found = configuration.find(key.name);
    // The end test comes first because `found` may not be dereferenced otherwise. An empty string
    // passes, and so does null under an `any` key, which readInteger then rejects.
    if (found == configuration.end() || (key.kind == Kind::text && !found->is_string())) {
      TunnelLog::error(TunnelLog::Category::provider,
                       "Missing required configuration in providerConfiguration: " + describeKeys(configuration));
      return ConfigurationError{"Missing required configuration in providerConfiguration"};
    }
  }

  TunnelClientConfiguration result;
  struct IntegerKey {
    const char* name;
    std::int64_t* target;
  };
  // The targets point into `result`, which therefore has to be declared before this loop. The
  // first bad value returns, dropping what was already filled in.
  for (auto [name, target] : {IntegerKey{"internalMask", &result.internalMask},
                              IntegerKey{"serverPort", &result.serverPort},
                              IntegerKey{"clusterID", &result.clusterID}}) {
    std::string typeName;
    auto value = readInteger(configuration.at(name), typeName);
    if (!value) {
      TunnelLog::error(TunnelLog::Category::provider, fmt::format("Invalid {} type: {}", name, typeName));
      return ConfigurationError{fmt::format("Invalid {} type", name)};
    }
    *target = *value;
  }

  result.gw = configuration.at("gw").get<std::string>();
  result.internalIP = configuration.at("internalIP").get<std::string>();
  result.serverIP = configuration.at("serverIP").get<std::string>();
  result.identity = configuration.at("identity").get<std::string>();
  result.uniqId = configuration.at("uniqId").get<std::string>();
  result.cipher = configuration.at("cipher").get<std::string>();
  result.direct = configuration.at("direct").get<std::string>();
  result.did = configuration.at("did").get<std::string>();

  // The value is a string that itself holds a JSON array, hence the second decoding.
  auto routes = codec::decodeText<std::vector<std::string>>(configuration.at("routes").get<std::string>());
  if (routes) {
    result.routes = std::move(routes).value();
  } else {
    TunnelLog::error(TunnelLog::Category::provider, "Failed to decode routes from JSON string");
  }

  auto teamDNS = configuration.find("teamDNS");
  // An absent, non-string or empty value counts as not configured and logs nothing.
  if (teamDNS != configuration.end() && teamDNS->is_string() && !teamDNS->get<std::string>().empty()) {
    auto decoded = codec::decodeText<TeamDNS>(teamDNS->get<std::string>());
    if (decoded) {
      result.teamDNS = std::move(decoded).value();
    } else {
      TunnelLog::error(TunnelLog::Category::provider, "内网域名配置解析失败，本次不接管任何域名");
    }
  }

  auto nodeName = configuration.find("nodeName");
  if (nodeName != configuration.end() && nodeName->is_string()) result.nodeName = nodeName->get<std::string>();
  return result;
}

void logConfiguration(const TunnelClientConfiguration& configuration) {
  TunnelLog::log(LogLevel::debug, TunnelLog::Category::provider, [&] {
    std::string dns = "无";
    if (configuration.teamDNS) {
      // A copy, so that the suffixes can be appended without touching the configuration.
      auto names = configuration.teamDNS->domains;
      if (configuration.teamDNS->suffixes) {
        names.insert(names.end(), configuration.teamDNS->suffixes->begin(), configuration.teamDNS->suffixes->end());
      }
      dns = describeList(names) + " → " + configuration.teamDNS->server;
    }
    return fmt::format("配置读齐：内网 {}/{} 路由 {} 内网域名 {}", configuration.internalIP, configuration.internalMask,
                       describeList(configuration.routes), dns);
  });
}

}  // namespace veltrune
