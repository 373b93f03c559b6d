#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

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

// The file holds a few lines: one past 64 KiB is not ours and is not read at all. It is read at
// start and when it changes, a line at a time through a small buffer.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
// A longer line cannot be one of ours either: it is skipped without being kept.
constexpr std::size_t kMaxLineBytes = 1024;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// `key=value` lines; blank lines, `#`/`;` comments and `[section]` headers are skipped. The last
// occurrence of the key wins. Spaces around key and value belong to the file format, not to the
// level name.
void takeLine(std::string_view raw, std::string_view key, std::optional<std::string>& value) {
  const std::string_view line = trimmed(raw);
  if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') return;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) return;
  value = std::string(trimmed(line.substr(eq + 1)));
}

std::optional<std::string> readSharedSetting(const std::filesystem::path& path, std::string_view key) {
  // A regular file only: a FIFO put in its place would block the reader, a device never ends.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > kMaxSettingsBytes) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;

  std::optional<std::string> value;
  std::string line;
  bool lineTooLong = false;
  std::size_t total = 0;
  char chunk[4096];
  while (file) {
    file.read(chunk, sizeof chunk);
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    total += got;
    if (total > kMaxSettingsBytes) return std::nullopt;  // grew past the bound since its size was read
    std::string_view rest(chunk, got);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (!lineTooLong && line.size() + piece.size() <= kMaxLineBytes) {
        line.append(piece);
      } else {
        lineTooLong = true;
        line.clear();
      }
      if (end == std::string_view::npos) break;
      if (!lineTooLong) takeLine(line, key, value);
      line.clear();
      lineTooLong = false;
      rest.remove_prefix(end + 1);
    }
  }
  if (!lineTooLong) takeLine(line, key, value);
  return value;
}

constexpr std::uint8_t kUnread = 0xff;
// The level configuredLevel() gives: kUnread until the first read, and again after the file's
// path is changed.
std::atomic<std::uint8_t> configured{kUnread};

}  // namespace

void setSharedSettingsPath(std::filesystem::path path) {
  std::lock_guard lock(settingsPathMutex);
  settingsPathStorage() = std::move(path);
  configured.store(kUnread);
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

LogLevel reloadConfiguredLevel() {
  const LogLevel level = resolveMinimumLevel();
  configured.store(static_cast<std::uint8_t>(level));
  return level;
}

LogLevel configuredLevel() {
  const std::uint8_t level = configured.load();
  if (level == kUnread) [[unlikely]] return reloadConfiguredLevel();
  return static_cast<LogLevel>(level);
}

}  // namespace TunnelLog
}  // namespace veltrune
