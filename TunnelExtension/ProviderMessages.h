#pragma once
// The program's messages to the running provider: "stats", "logs:<n>", "level:<name>"; anything
// else is echoed.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace veltrune {

// The reply to one message (none: a reply without bytes). Any thread.
std::optional<std::vector<std::uint8_t>> answerProviderMessage(std::span<const std::uint8_t> message);

// The cursor of "logs:": decimal digits with an optional "+"; anything else, or a value above
// 2^64-1, is 0.
std::uint64_t parseLogCursor(std::string_view text);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUTF8(std::span<const std::uint8_t> bytes);

}  // namespace veltrune
