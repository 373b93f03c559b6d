#pragma once
// Reading the configuration that the program writes into the profile: required keys first, then
// the three integers, then the optional JSON texts. Failures carry the text shown to the user.

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "TunnelCore/TunnelClient.h"

namespace veltrune {

struct ConfigurationError {
  std::string localizedDescription;
  bool operator==(const ConfigurationError&) const = default;
};

// Checks `configuration` and logs the reason of a failure. The caller has already refused a
// configuration that is not a JSON object ("Invalid protocol configuration"); here it would
// simply miss every key. Bad "routes", "teamDNS" texts log a line and leave those empty;
// "direct" is passed on for the client.
std::variant<TunnelClientConfiguration, ConfigurationError> readProviderConfiguration(
    const nlohmann::json& configuration);

// The debug line that sums up a read configuration (no secrets); built only at debug level.
void logConfiguration(const TunnelClientConfiguration& configuration);

}  // namespace veltrune
