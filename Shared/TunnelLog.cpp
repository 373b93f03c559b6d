#include "Shared/TunnelLog.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace veltrune::TunnelLog {
namespace {

// Read without a lock by every log call; kUnresolved until the first use resolves it.
constexpr std::uint8_t kUnresolved = 0xFF;
std::atomic<std::uint8_t> currentLevel{kUnresolved};

// Guards the ring and the next sequence number. Never held together with sinkMutex.
std::mutex recordsMutex;
std::deque<Record> ring;
// Starts at 1 so that a reader asking for everything after 0 gets the first record too.
std::uint64_t nextSequence = 1;

// Guards the sink pointer only; the sink itself is called outside the lock.
std::mutex sinkMutex;
std::shared_ptr<SystemLogSink>& sinkStorage() {
  static std::shared_ptr<SystemLogSink> sink = makeJournalSink();
  return sink;
}

std::shared_ptr<SystemLogSink> currentSink() {
  std::lock_guard lock(sinkMutex);
  return sinkStorage();
}

std::string_view lastPathComponent(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isC1Control(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool needsEscape(std::string_view text, std::size_t i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  return byte < 0x20 || byte == 0x7F || isC1Control(text, i);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!needsEscape(text, i)) {
      out.push_back(text[i]);
      continue;
    }
    switch (byte) {
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        unsigned code = byte;
        if (byte == 0xC2) code = static_cast<unsigned char>(text[++i]);  // C1: the code point is the second byte
        out += fmt::format("\\u{:04x}", code);
      }
    }
  }
  return out;
}

LogLevel minimumLevel() {
  std::uint8_t level = currentLevel.load(std::memory_order_relaxed);
  if (level == kUnresolved) [[unlikely]] {
    std::uint8_t expected = kUnresolved;
    const auto resolved = static_cast<std::uint8_t>(configuredLevel());
    // A concurrent setMinimumLevel or first use may have won; theirs stands.
    level = currentLevel.compare_exchange_strong(expected, resolved) ? resolved : expected;
  }
  return static_cast<LogLevel>(level);
}

void setMinimumLevel(LogLevel level) {
  minimumLevel();
  const auto previous = currentLevel.exchange(static_cast<std::uint8_t>(level));
  if (previous == static_cast<std::uint8_t>(level)) return;
  // The new level is already in force, so a change to ERROR filters its own line.
  info(Category::log, [level] { return fmt::format("日志级别改为 {}", logLevelName(level)); });
}

void appendRecord(LogLevel level, std::string message) {
  std::lock_guard lock(recordsMutex);
  // Read under the lock so that times never run backwards against sequence numbers.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ring.push_back(Record{nextSequence++, now, static_cast<std::int64_t>(level), std::move(message)});
  while (ring.size() > kRingCapacity) ring.pop_front();
}

std::vector<Record> records(std::uint64_t after, std::size_t limit) {
  std::vector<Record> result;
  std::lock_guard lock(recordsMutex);
  for (const Record& record : ring) {
    if (result.size() >= limit) break;
    if (record.s > after) result.push_back(record);
  }
  return result;
}

std::shared_ptr<SystemLogSink> setSystemLogSink(std::shared_ptr<SystemLogSink> sink) {
  std::lock_guard lock(sinkMutex);
  std::swap(sinkStorage(), sink);
  return sink;
}

void writeSystemLog(LogLevel level, std::string_view category, std::string_view text, SourceLocation where) {
  auto sink = currentSink();
  if (!sink) return;
  // Escaped here, once, so that no sink can write a raw line break or escape sequence that a node
  // name or a route text smuggled in. Most lines have none and are passed on as they are.
  std::string escaped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (needsEscape(text, i)) {
      escaped = escapeControlCharacters(text);
      text = escaped;
      break;
    }
  }
  sink->write(SystemLogEntry{level, category, text, where.file_name(), where.line(), where.function_name()});
}

namespace detail {

void write(LogLevel level, std::string_view category, std::string_view message, const SourceLocation& where) {
  std::string redacted = redact(message);
  const std::string_view fileName = lastPathComponent(where.file_name());
  const std::string line =
      fmt::format("{}:{} {} - {}", fileName, where.line(), where.function_name(), redacted);
  // The record is appended (and its lock released) before the sink runs.
  appendRecord(level, std::move(redacted));
  writeSystemLog(level, category, line, where);
}

}  // namespace detail
}  // namespace veltrune::TunnelLog
