#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <array>
#include <cerrno>
#include <utility>

#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {
namespace {

// syslog priorities: debug, notice (the default type), error.
std::string_view priorityField(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "PRIORITY=7";
    case LogLevel::info:
      return "PRIORITY=5";
    case LogLevel::error:
      return "PRIORITY=3";
  }
  return "PRIORITY=5";
}

class JournalSink final : public SystemLogSink {
 public:
  explicit JournalSink(JournalSend send) : send_(std::move(send)) {}

  void write(const SystemLogEntry& entry) override {
    const std::string message = concat("MESSAGE=", entry.text);
    const std::string subsystem = concat("TUNNEL_SUBSYSTEM=", kSubsystem);
    const std::string category = concat("TUNNEL_CATEGORY=", entry.category);
    const std::string identifier = concat("SYSLOG_IDENTIFIER=", program_invocation_short_name);
    const std::string file = concat("CODE_FILE=", entry.file);
    const std::string line = concat("CODE_LINE=", std::to_string(entry.line));
    const std::string function = concat("CODE_FUNC=", entry.function);
    const std::string_view priority = priorityField(entry.level);
    const std::array<std::string_view, 8> fields{message,    priority, subsystem, category,
                                                 identifier, file,     line,      function};
    if (send_) {
      send_(fields);
      return;
    }
    std::array<iovec, fields.size()> iov{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
      iov[i].iov_base = const_cast<char*>(fields[i].data());
      iov[i].iov_len = fields[i].size();
    }
    // Without a journal (containers, CI) this fails at once; the ring still has the record.
    (void)sd_journal_sendv(iov.data(), static_cast<int>(iov.size()));
  }

 private:
  JournalSend send_;

  static std::string concat(std::string_view key, std::string_view value) {
    std::string field;
    field.reserve(key.size() + value.size());
    field.append(key).append(value);
    return field;
  }
};

}  // namespace

std::shared_ptr<SystemLogSink> makeJournalSink(JournalSend send) {
  return std::make_shared<JournalSink>(std::move(send));
}

}  // namespace veltrune::TunnelLog
