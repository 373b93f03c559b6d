#pragma once

// The tunnel log: a leveled, redacting log shared by the daemon and the program. Each process
// keeps its own state: a minimum level, a ring of the last 500 records (read back by the program
// over the control socket) and a system-log sink (journald by default).
//
// Threads: every function here may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrune {

// A call site. std::source_location needs a compiler builtin that clang 14 lacks (the sanitizer
// build), so this is ours, built from the builtins both compilers have. current() used as a
// default argument records the caller's file, line and function name.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) noexcept {
    return SourceLocation(file, line, function);
  }
  constexpr SourceLocation(const char* file, unsigned line, const char* function) noexcept
      : file_(file), line_(line), function_(function) {}
#if defined(__cpp_lib_source_location)
  constexpr SourceLocation(const SourceLocation& where) noexcept  // NOLINT: implicit by design
      : file_(where.file_name()), line_(where.line()), function_(where.function_name()) {}
#endif
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_;
  unsigned line_;
  const char* function_;
};

// Ordered by raw value; a record is kept only when its level is at least the minimum level.
enum class LogLevel : std::uint8_t { debug = 0, info = 1, error = 2 };

// "DEBUG", "INFO" or "ERROR".
std::string_view logLevelName(LogLevel level);

// Lower-cases the name (no trimming): "debug"; "info" or "notice"; "error", "warn" or "warning".
// Anything else gives nothing.
std::optional<LogLevel> logLevelFromName(std::string_view name);

namespace TunnelLog {

// Unified-log subsystem written as a journal field with every entry.
inline constexpr std::string_view kSubsystem = "quorlane.vantorel";
inline constexpr std::string_view kLevelEnvironmentVariable = "TUNNEL_LOG_LEVEL";
inline constexpr std::string_view kSharedSettingsLevelKey = "TunnelLogLevel";
inline constexpr std::string_view kDefaultSharedSettingsPath = "/etc/veltrune/shared.conf";
inline constexpr std::size_t kRingCapacity = 500;

// One kept record. JSON: {"s": uint64, "t": double, "l": int, "m": string}.
struct Record {
  std::uint64_t s = 0;  // sequence number: 1 for the first record of the process, +1 per record
  double t = 0;         // seconds since 1970-01-01 UTC
  std::int64_t l = 0;   // raw value of the record's LogLevel
  std::string m;        // redacted message, without file, line and function
  friend bool operator==(const Record&, const Record&) = default;
};

// Thrown by from_json on a missing, null or wrongly typed member. The text names the member,
// never the value.
struct RecordDecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void to_json(nlohmann::json& json, const Record& record);
void from_json(const nlohmann::json& json, Record& record);  // strict; throws RecordDecodeError

// The "logs:" reply: a JSON array of records, and its strict decoding (nothing on any fault).
std::string encodeRecords(const std::vector<Record>& records);
std::optional<std::vector<Record>> decodeRecords(std::string_view bytes);

// Removes network locations: URL hosts (scheme kept), the vendor's own domain names, public IPv4
// addresses. Never returns the unredacted text: a message too costly to scan comes back as
// kRedactionTimeoutText.
std::string redact(std::string_view message);
inline constexpr std::string_view kRedactionTimeoutText = "*** (message withheld: too costly to redact)";

// True for private, loopback, link-local, shared, multicast and reserved addresses and for texts
// that are not dotted quads; false for a public address.
bool isPrivateOrSpecialIPv4(std::string_view address);

// Level from TUNNEL_LOG_LEVEL, then the shared settings file (key TunnelLogLevel), then info.
// Reads both anew on every call. The file is read only when it is a regular file of at most
// 64 KiB (opened without blocking); lines longer than 1 KiB are skipped.
LogLevel resolveMinimumLevel();

// What resolveMinimumLevel() gave when it last ran through reloadConfiguredLevel(): read on
// first use, then kept. One atomic load; never opens the file after the first call. Each process
// calls reloadConfiguredLevel() when the file changes (its watch of the file, SIGHUP in the
// daemon), never on a timer.
LogLevel configuredLevel();
// Reads the environment and the file again, keeps the result for configuredLevel() and returns it.
LogLevel reloadConfiguredLevel();

// The shared settings file read by resolveMinimumLevel (tests point it elsewhere). A new path
// makes the next configuredLevel() read it.
void setSharedSettingsPath(std::filesystem::path path);
std::filesystem::path sharedSettingsPath();

// The current minimum level, taken from configuredLevel() on first use. One atomic load
// afterwards.
LogLevel minimumLevel();

// Stores the new level, then (if it changed) logs the change at info level, so a change to
// ERROR writes no line.
void setMinimumLevel(LogLevel level);

// Appends one record (message already redacted) to the ring; the oldest drop past 500.
void appendRecord(LogLevel level, std::string message);

// Copies of the first `limit` records whose sequence number is greater than `after`, oldest first.
std::vector<Record> records(std::uint64_t after, std::size_t limit);

// The text with its control characters escaped as JSON escapes them (\n, \t, \u001b ...), and
// DEL and the C1 controls (U+0080 to U+009F) as \u007f ... \u009f too: what a sink writes stays
// one line and cannot steer a terminal. Everything else, invalid UTF-8 included, is kept.
std::string escapeControlCharacters(std::string_view text);

// Where formatted lines go besides the ring. write() is called on the logging thread, with no
// lock of the log held; it must not block for long and must not log.
struct SystemLogEntry {
  LogLevel level;
  std::string_view category;  // e.g. "TunnelSession", or "app" for the program's log
  std::string_view text;      // the formatted line, control characters already escaped
  std::string_view file;      // call site, may be empty
  unsigned line;
  std::string_view function;
};
class SystemLogSink {
 public:
  virtual ~SystemLogSink() = default;
  virtual void write(const SystemLogEntry& entry) = 0;
};

// journald through sd_journal_sendv; write failures (no journald) are ignored. `send` replaces
// the journal call (tests capture the fields, each "NAME=value"); empty: the real journal.
using JournalSend = std::function<void(std::span<const std::string_view> fields)>;
std::shared_ptr<SystemLogSink> makeJournalSink(JournalSend send = {});

// Replaces the sink (nullptr: drop system-log lines) and returns the previous one.
std::shared_ptr<SystemLogSink> setSystemLogSink(std::shared_ptr<SystemLogSink> sink);

// Writes a line of the given category to the system log (the program's app log uses "app"),
// escaped with escapeControlCharacters.
void writeSystemLog(LogLevel level, std::string_view category, std::string_view text,
                    SourceLocation where = SourceLocation::current());

// Log categories. A line's category names the part of the tunnel it tells about, whichever
// source file writes it, so the system log can be filtered the same way on every build.
namespace Category {
inline constexpr std::string_view provider = "PacketTunnelProvider";  // the provider's start and stop
inline constexpr std::string_view client = "TunnelClient";  // client, network settings, routing, lease
inline constexpr std::string_view session = "TunnelSession";  // relay sessions, frames and the cipher
inline constexpr std::string_view mux = "Session";              // the stream multiplexer
inline constexpr std::string_view log = "TunnelLog";            // the log's own level changes
inline constexpr std::string_view daemon = "packetmoor";        // the daemon around the provider
}  // namespace Category

namespace detail {
void write(LogLevel level, std::string_view category, std::string_view message, const SourceLocation& where);
}

// category: one of Category. message: a string, or a callable returning one, evaluated only when
// the level passes.
template <class M>
void log(LogLevel level, std::string_view category, M&& message,
         SourceLocation where = SourceLocation::current()) {
  if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(minimumLevel())) return;
  if constexpr (std::is_invocable_v<M&>) {
    const std::string built(std::invoke(message));
    detail::write(level, category, built, where);
  } else {
    detail::write(level, category, std::string_view(message), where);
  }
}

template <class M>
void debug(std::string_view category, M&& message, SourceLocation where = SourceLocation::current()) {
  log(LogLevel::debug, category, std::forward<M>(message), where);
}
template <class M>
void info(std::string_view category, M&& message, SourceLocation where = SourceLocation::current()) {
  log(LogLevel::info, category, std::forward<M>(message), where);
}
template <class M>
void error(std::string_view category, M&& message, SourceLocation where = SourceLocation::current()) {
  log(LogLevel::error, category, std::forward<M>(message), where);
}

}  // namespace TunnelLog
}  // namespace veltrune
