#include <fstream>
#include <mutex>

#include "Shared/TunnelLog.h"

namespace veltrune {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

std::optional<LogLevel> logLevelFromName(std::string_view name) {
  // ASCII lower-casing is enough: no other character lower-cases into one of these names.
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "debug") return LogLevel::debug;
  if (lower == "info" || lower == "notice") return LogLevel::info;
  if (lower == "error" || lower == "warn" || lower == "warning") return LogLevel::error;
  return std::nullopt;
}

namespace TunnelLog {
namespace {

std::mutex settingsPathMutex;
std::filesystem::path& settingsPathStorage() {
  static std::filesystem::path path{std::string(kDefaultSharedSettingsPath)};
  return path;
}

// The file is small and read every second by the program; anything longer is not ours.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// `key=value` lines; blank lines, `#`/`;` comments and `[section]` headers are skipped. The last
// occurrence of the key wins. Spaces around key and value belong to the file format, not to the
// level name.
std::optional<std::string> readSharedSetting(const std::filesystem::path& path, std::string_view key) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content(kMaxSettingsBytes + 1, '\0');
  file.read(content.data(), static_cast<std::streamsize>(content.size()));
  const auto got = static_cast<std::size_t>(file.gcount());
  if (got > kMaxSettingsBytes) return std::nullopt;
  content.resize(got);

  std::optional<std::string> value;
  std::string_view rest(content);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
    value = std::string(trimmed(line.substr(eq + 1)));
  }
  return value;
}

}  // namespace

void setSharedSettingsPath(std::filesystem::path path) {
  std::lock_guard lock(settingsPathMutex);
  settingsPathStorage() = std::move(path);
}

std::filesystem::path sharedSettingsPath() {
  std::lock_guard lock(settingsPathMutex);
  return settingsPathStorage();
}

LogLevel resolveMinimumLevel() {
  if (const char* env = std::getenv(std::string(kLevelEnvironmentVariable).c_str())) {
    if (auto level = logLevelFromName(env)) return *level;
  }
  if (auto value = readSharedSetting(sharedSettingsPath(), kSharedSettingsLevelKey)) {
    if (auto level = logLevelFromName(*value)) return *level;
  }
  return LogLevel::info;
}

}  // namespace TunnelLog
}  // namespace veltrune
