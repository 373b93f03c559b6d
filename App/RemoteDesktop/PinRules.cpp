/*
 * Checks and trims typed PINs and draws random ones. randomPin takes its words from a replaceable
 * source, by default secureRandomWord, so its arithmetic can be run on chosen words.
 */
#include "App/RemoteDesktop/PinRules.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace veltrune::rd {

bool isValidPin(std::string_view text) {
  if (text.size() != 6) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::uint32_t secureRandomWord() {
  std::uint32_t word = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&word);
  std::size_t have = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues behind
  // those already filled.
  while (have < sizeof word) {
    const ssize_t got = ::getrandom(bytes + have, sizeof word - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("veltrune: getrandom failed; no PIN can be drawn\n", stderr);
      std::abort();
    }
    have += static_cast<std::size_t>(got);
  }
  return word;
}

std::string randomPin(const RandomWords& words) {
  constexpr std::uint64_t range = 1'000'000;
  constexpr std::uint64_t words32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t limit = words32 - words32 % range;  // 4294000000
  std::uint64_t word = 0;
  do {
    // Below the limit each remainder occurs exactly 4294 times.
    word = words();
  } while (word >= limit);
  char text[8];
  // Zero-padded: word 1000042 leaves 42 and gives "000042". Six digits and the terminator fit the
  // buffer.
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(word % range));
  return text;
}

}  // namespace veltrune::rd
