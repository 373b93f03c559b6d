#pragma once
// Where the device name comes from, apart so that tests can point it at their own files.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltrune {

// PRETTY_HOSTNAME of `machineInfo` (shell-style value, quotes removed) when non-empty, else
// `hostName()` when non-empty, else "Linux".
std::string hostDisplayName(const std::filesystem::path& machineInfo,
                            const std::function<std::optional<std::string>()>& hostName);

}  // namespace veltrune
