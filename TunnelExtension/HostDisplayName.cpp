#include "TunnelExtension/HostDisplayName.h"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "TunnelExtension/PacketTunnelProvider.h"

namespace veltrune {
namespace {

constexpr std::size_t kMaxLineLength = 4096;

// machine-info is an environment-style file: KEY=value, the value optionally quoted with
// single or double quotes, backslash escapes inside double quotes.
std::string unquote(const std::string& value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') return value.substr(1, value.size() - 2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\' && i + 2 < value.size()) ++i;
      text += value[i];
    }
    return text;
  }
  return value;
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

std::optional<std::string> prettyHostName(const std::filesystem::path& machineInfo) {
  std::ifstream file(machineInfo);
  std::string line;
  std::optional<std::string> found;
  while (file && std::getline(file, line)) {
    if (line.size() > kMaxLineLength) continue;
    line = trim(line);
    if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
    found = trim(unquote(trim(line.substr(16))));
  }
  return found;
}

std::optional<std::string> systemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string hostDisplayName(const std::filesystem::path& machineInfo,
                            const std::function<std::optional<std::string>()>& hostName) {
  if (auto pretty = prettyHostName(machineInfo); pretty && !pretty->empty()) return *pretty;
  if (auto name = hostName ? hostName() : std::nullopt; name && !name->empty()) return *name;
  return "Linux";
}

std::string hostDisplayName() { return hostDisplayName("/etc/machine-info", systemHostName); }

}  // namespace veltrune
