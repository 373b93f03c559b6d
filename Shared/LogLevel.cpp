#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

// The file holds a few lines: one past 64 KiB is not ours and is not read at all. It is read at
// start and when it changes.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
// A longer line cannot be one of ours either: it is skipped.
constexpr std::size_t kMaxLineBytes = 1024;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The file's bytes, when it is a regular file of at most kMaxSettingsBytes. Judged by what was
// opened, and opened without blocking: a FIFO put in its place would block the reader, a device
// never ends.
std::optional<std::string> readSettingsFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= static_cast<off_t>(kMaxSettingsBytes)) {
    content.emplace(kMaxSettingsBytes + 1, '\0');
    std::size_t got = 0;
    while (got < content->size()) {
      const ssize_t n = ::read(fd, content->data() + got, content->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    content->resize(got);
    if (got > kMaxSettingsBytes) content.reset();  // grew past the bound since it was opened
  }
  ::close(fd);
  return content;
}

// `key=value` lines; blank lines, `#`/`;` comments and `[section]` headers are skipped. The last
// occurrence of the key wins. Spaces around key and value belong to the file format, not to the
// level name.
std::optional<std::string> readSharedSetting(const std::filesystem::path& path, std::string_view key) {
  const auto content = readSettingsFile(path);
  if (!content) return std::nullopt;
  std::optional<std::string> value;
  std::string_view rest(*content);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view raw = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (raw.size() > kMaxLineBytes) continue;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
    value = std::string(trimmed(line.substr(eq + 1)));
  }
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
