#pragma once
// The program's messages to the running provider: "stats", "logs:<n>", "level:<name>"; anything
// else is echoed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrune {

class TrafficCounter;

// The most bytes a "logs:" reply holds. The reply travels base64-encoded inside a control
// socket message (at most 64 KiB with its envelope), so it must stay well below three quarters of
// that, or no reply would ever go out and the program's cursor would never move.
inline constexpr std::size_t kLogReplyBudget = (64 * 1024 - 1024) / 4 * 3;
// What a record cut to fit the budget ends with.
inline constexpr std::string_view kTruncatedMark = "…（已截断）";

// The reply to one message (none: a reply without bytes). Any thread. "stats" reads `counter`.
// A "logs:" reply holds the oldest records after the cursor (at most 200) while they fit in
// `logBudget` bytes, and always at least one: a record that alone does not fit is cut, with
// kTruncatedMark at its end.
std::optional<std::vector<std::uint8_t>> answerProviderMessage(std::span<const std::uint8_t> message,
                                                               const TrafficCounter& counter,
                                                               std::size_t logBudget = kLogReplyBudget);

// The cursor of "logs:": decimal digits with an optional "+"; anything else, or a value above
// 2^64-1, is 0.
std::uint64_t parseLogCursor(std::string_view text);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUTF8(std::span<const std::uint8_t> bytes);

}  // namespace veltrune
