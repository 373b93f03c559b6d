#include "TunnelExtension/ProviderMessages.h"

#include <string>

#include <nlohmann/json.hpp>

#include "Shared/TunnelLog.h"
#include "TunnelCore/TrafficCounter.h"

namespace veltrune {
namespace {

constexpr std::size_t kLogRecordLimit = 200;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

std::size_t encodedSize(const TunnelLog::Record& record) { return TunnelLog::encodeRecords({record}).size() - 2; }

// The longest prefix of `text` of at most `size` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// Cuts the record's message until the record, encoded, fits in `budget` bytes (escaping can make
// the encoded text longer than the message, so the cut is measured, not computed).
void cutToFit(TunnelLog::Record& record, std::size_t budget) {
  const std::string original = std::move(record.m);
  std::size_t keep = original.size();
  for (;;) {
    record.m = std::string(utf8Prefix(original, keep)) + std::string(kTruncatedMark);
    const auto size = encodedSize(record) + 2;
    if (size <= budget || keep == 0) return;
    const auto excess = size - budget;
    keep = utf8Prefix(original, keep > excess ? keep - excess : 0).size();
  }
}

// The records that go into one reply: the oldest first, while the array stays within `budget`.
std::string encodeWithinBudget(std::vector<TunnelLog::Record> records, std::size_t budget) {
  std::size_t used = 2;  // the brackets
  std::size_t count = 0;
  for (const auto& record : records) {
    const auto size = encodedSize(record) + (count > 0 ? 1 : 0);
    if (used + size > budget) break;
    used += size;
    ++count;
  }
  if (count == 0 && !records.empty()) {
    // One record alone is too long: it goes out cut, so the cursor moves past it.
    records.resize(1);
    cutToFit(records.front(), budget);
  } else {
    records.resize(count);
  }
  return TunnelLog::encodeRecords(records);
}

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

std::optional<std::vector<std::uint8_t>> answerProviderMessage(std::span<const std::uint8_t> message,
                                                               const TrafficCounter& counter,
                                                               std::size_t logBudget) {
  // Bytes that are not UTF-8 read as the empty text, which no message matches: they are echoed.
  std::string_view text;
  if (isValidUTF8(message)) text = {reinterpret_cast<const char*>(message.data()), message.size()};

  if (text == "stats") {
    auto counts = counter.snapshot();
    nlohmann::json reply = {{"upload", counts.upload}, {"download", counts.download}};
    return bytesOf(reply.dump());
  }
  if (text.starts_with("logs:")) {
    auto records = TunnelLog::records(parseLogCursor(text.substr(5)), kLogRecordLimit);
    return bytesOf(encodeWithinBudget(std::move(records), logBudget));
  }
  if (text.starts_with("level:")) {
    if (auto level = logLevelFromName(text.substr(6))) TunnelLog::setMinimumLevel(*level);
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(message.begin(), message.end());
}

}  // namespace veltrune
