#include "TunnelExtension/ProviderMessages.h"

#include <string>

#include <nlohmann/json.hpp>

#include "Shared/TunnelLog.h"
#include "TunnelCore/TrafficCounter.h"

namespace veltrune {
namespace {

constexpr std::size_t kLogRecordLimit = 200;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t minimum;
    std::uint32_t value;
    if ((lead & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = value << 6 | (bytes[i + k] & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

std::uint64_t parseLogCursor(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::uint8_t>> answerProviderMessage(std::span<const std::uint8_t> message) {
  // Bytes that are not UTF-8 read as the empty text, which no message matches: they are echoed.
  std::string_view text;
  if (isValidUTF8(message)) text = {reinterpret_cast<const char*>(message.data()), message.size()};

  if (text == "stats") {
    auto counts = TrafficCounter::shared().snapshot();
    nlohmann::json reply = {{"upload", counts.upload}, {"download", counts.download}};
    return bytesOf(reply.dump());
  }
  if (text.starts_with("logs:")) {
    auto records = TunnelLog::records(parseLogCursor(text.substr(5)), kLogRecordLimit);
    return bytesOf(TunnelLog::encodeRecords(records));
  }
  if (text.starts_with("level:")) {
    if (auto level = logLevelFromName(text.substr(6))) TunnelLog::setMinimumLevel(*level);
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(message.begin(), message.end());
}

}  // namespace veltrune
