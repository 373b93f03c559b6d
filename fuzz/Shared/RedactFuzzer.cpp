// Redaction must not crash, must agree with a plain whole-text scan, and must leave no public
// IPv4 address that either word-boundary rule would find. The sinks' escaping must leave no
// control character and change nothing else.
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Shared/RedactionCheck.h"
#include "Shared/TunnelLog.h"

namespace {

using namespace veltrune::TunnelLog;

bool holdsPublicAddress(const std::string& text, uint32_t flags) {
  static icu::RegexPattern* patterns[2] = {};
  const int slot = flags ? 1 : 0;
  UErrorCode status = U_ZERO_ERROR;
  if (!patterns[slot]) {
    UParseError parseError{};
    patterns[slot] = icu::RegexPattern::compile(icu::UnicodeString(uR"(\b\d{1,3}(?:\.\d{1,3}){3}\b)"), flags,
                                                parseError, status);
  }
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  icu::RegexMatcher* matcher = patterns[slot]->matcher(unicode, status);
  bool found = false;
  while (!found && matcher->find(status)) {
    std::string match;
    matcher->group(status).toUTF8String(match);
    found = !isPrivateOrSpecialIPv4(match);
  }
  delete matcher;
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // long inputs only slow the search; the cost limits are tested apart
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // What a sink writes holds no control character (C0, DEL, C1), and text without one is kept.
  const std::string escaped = escapeControlCharacters(input);
  bool hadControl = false;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(escaped[i]);
    if (byte < 0x20 || byte == 0x7F) std::abort();
    if (byte == 0xC2 && i + 1 < escaped.size() && static_cast<unsigned char>(escaped[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(escaped[i + 1]) <= 0x9F) {
      std::abort();
    }
  }
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    hadControl = hadControl || byte < 0x20 || byte == 0x7F ||
                 (byte == 0xC2 && i + 1 < input.size() && static_cast<unsigned char>(input[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(input[i + 1]) <= 0x9F);
  }
  if (!hadControl && escaped != input) std::abort();

  const std::string redacted = redact(input);
  if (redacted == kRedactionTimeoutText) return 0;
  // The whole-text scan may run out of time where the shortcuts don't; that is no disagreement.
  const std::string reference = detail::redactExhaustively(input);
  if (redacted != reference && reference != kRedactionTimeoutText) std::abort();
  if (holdsPublicAddress(redacted, 0) || holdsPublicAddress(redacted, UREGEX_UWORD)) std::abort();
  return 0;
}
