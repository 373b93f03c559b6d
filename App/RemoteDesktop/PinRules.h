#pragma once
// The host PIN's format and the random PIN, without Qt (so the sanitizer build covers them).
//
// A PIN is exactly six ASCII digits. A random PIN is drawn uniformly from 0...999999 and written
// with leading zeros.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace veltrune::rd {

// Exactly six bytes, each '0'...'9'. UTF-8 text with anything else (a full-width digit, a letter,
// a line break, a combining mark) is refused.
bool isValidPin(std::string_view text);

// `text` without spaces and tabs at either end; line breaks stay, so a PIN typed with a trailing
// line break is still refused by isValidPin.
std::string_view trimSpacesAndTabs(std::string_view text);

// A source of uniformly distributed 32-bit words.
using RandomWords = std::function<std::uint32_t()>;

// The system's secure generator (getrandom). Aborts the program when the kernel cannot give
// random bytes at all: a PIN from a weak source would be worse than none.
std::uint32_t secureRandomWord();

// A uniform draw from 0...999999 as "%06d". Words at or above the largest multiple of 10^6 that
// fits in 32 bits are drawn again, so no PIN is likelier than another (a plain modulo would
// favour the lowest 967296 values).
std::string randomPin(const RandomWords& words = secureRandomWord);

}  // namespace veltrune::rd
