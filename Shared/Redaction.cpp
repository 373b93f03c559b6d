#include "Shared/TunnelLog.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace veltrune::TunnelLog {
namespace {

constexpr char16_t kUrlPattern[] = uR"re(\b([a-zA-Z][a-zA-Z0-9+.\-]*://)[^\s/?#"'<>\\]+)re";
constexpr char16_t kOwnDomainPattern[] =
    uR"re(\b(?:[a-zA-Z0-9][a-zA-Z0-9\-]*\.)*quorlane\.(?:cn|com|net)(?::\d{1,5})?)re";
constexpr char16_t kIPv4Pattern[] = uR"re(\b\d{1,3}(?:\.\d{1,3}){3}\b)re";

constexpr char16_t kMask[] = u"***";
constexpr char16_t kAddressMask[] = u"***.***.***.***";

// ICU counts match work in ticks of roughly ten thousand engine steps. Ordinary text needs a
// handful of steps per character, so a budget that grows with the length never cuts a real line
// short, while a text built to backtrack quadratically runs out long before it stalls a thread.
int32_t timeLimitFor(int32_t length) { return 20 + length / 64; }

// On text beyond ASCII every pattern runs twice: first with Unicode word boundaries, then with
// the classic ones (a boundary wherever a word character meets a non-word character). The
// classic ones see no boundary between a CJK character and a digit or letter, so "本机8.8.8.8"
// would slip through; the Unicode ones join "8.8.8.8,1.1.1.1" into one word and would let both
// addresses through. Masking what either finds closes both gaps. The Unicode pass goes first so
// that "连接relay.quorlane.com" loses the whole host name, not only its last labels.
enum Variant { kClassic = 0, kUnicode = 1, kVariants = 2 };

struct Patterns {
  icu::RegexPattern* url[kVariants];
  icu::RegexPattern* ownDomain[kVariants];
  icu::RegexPattern* ipv4[kVariants];
};

icu::RegexPattern* compile(const char16_t* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  icu::RegexPattern* compiled =
      icu::RegexPattern::compile(icu::UnicodeString(pattern), flags, parseError, status);
  // The patterns are constants; failing to compile them is a broken build, not a run-time fault.
  if (U_FAILURE(status) || compiled == nullptr) std::abort();
  return compiled;
}

// Compiled once and deliberately never freed: threads still logging during exit keep matchers
// that point into them.
const Patterns& patterns() {
  static const Patterns compiled = [] {
    Patterns p{};
    for (int v = 0; v < kVariants; ++v) {
      const uint32_t word = v == kUnicode ? UREGEX_UWORD : 0;
      p.url[v] = compile(kUrlPattern, word);
      p.ownDomain[v] = compile(kOwnDomainPattern, word | UREGEX_CASE_INSENSITIVE);
      p.ipv4[v] = compile(kIPv4Pattern, word);
    }
    return p;
  }();
  return compiled;
}

// A RegexMatcher is not thread-safe, so each thread keeps its own set.
struct Matchers {
  std::unique_ptr<icu::RegexMatcher> url[kVariants];
  std::unique_ptr<icu::RegexMatcher> ownDomain[kVariants];
  std::unique_ptr<icu::RegexMatcher> ipv4[kVariants];

  Matchers() {
    const Patterns& p = patterns();
    for (int v = 0; v < kVariants; ++v) {
      url[v] = make(*p.url[v]);
      ownDomain[v] = make(*p.ownDomain[v]);
      ipv4[v] = make(*p.ipv4[v]);
    }
  }

  static std::unique_ptr<icu::RegexMatcher> make(const icu::RegexPattern& pattern) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(status));
    if (U_FAILURE(status) || !matcher) std::abort();
    return matcher;
  }
};

Matchers& threadMatchers() {
  thread_local Matchers matchers;
  return matchers;
}

struct Match {
  int32_t start;  // first UTF-16 unit replaced
  int32_t end;    // one past the last UTF-16 unit replaced
};

enum class Pass { unchanged, changed, failed };

// Finds every match in `text` first, then replaces from the last to the first so that earlier
// positions stay valid. `keepGroup1` keeps the scheme of a URL; `keep` leaves a match as it is.
template <class Keep>
Pass replaceAll(icu::RegexMatcher& matcher, icu::UnicodeString& text, bool keepGroup1,
                const char16_t* replacement, Keep keep) {
  UErrorCode status = U_ZERO_ERROR;
  matcher.reset(text);
  matcher.setTimeLimit(timeLimitFor(text.length()), status);
  std::vector<Match> matches;
  while (U_SUCCESS(status) && matcher.find(status)) {
    const int32_t start = keepGroup1 ? matcher.end(1, status) : matcher.start(status);
    const int32_t end = matcher.end(status);
    if (U_FAILURE(status)) break;
    if (!keep(text, matcher.start(status), end)) matches.push_back({start, end});
  }
  // The matcher must not outlive its view of `text`, which changes below.
  static const icu::UnicodeString empty;
  matcher.reset(empty);
  // Time-out or backtrack-stack overflow: the text was not fully scanned.
  if (U_FAILURE(status)) return Pass::failed;
  const icu::UnicodeString with(replacement);
  bool changed = false;
  for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
    const int32_t length = it->end - it->start;
    if (text.compare(it->start, length, with) == 0) continue;
    text.replace(it->start, length, with);
    changed = true;
  }
  return changed ? Pass::changed : Pass::unchanged;
}

bool hasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Cheap tests on the UTF-8 input that rule a pattern out. Replacements only ever insert
// "***"-style text, so a later pass can't find what the input did not hold.
bool mayHoldUrl(std::string_view text) { return text.find("://") != std::string_view::npos; }

bool mayHoldOwnDomain(std::string_view text) {
  // No character outside ASCII folds to one of these letters, so an ASCII search is exact.
  constexpr std::string_view word = "quorlane";
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < word.size() && (text[i + k] | 0x20) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

bool mayHoldPublicIPv4(std::string_view text) {
  // A masked address is made of ASCII digits (other digits never parse), so it has "d.d".
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '.' && isAsciiDigit(text[i - 1]) && isAsciiDigit(text[i + 1])) return true;
  }
  return false;
}

bool keepAddress(const icu::UnicodeString& text, int32_t start, int32_t end) {
  std::string candidate;
  text.tempSubStringBetween(start, end).toUTF8String(candidate);
  return isPrivateOrSpecialIPv4(candidate);
}

}  // namespace

std::string redact(std::string_view message) {
  const bool url = mayHoldUrl(message);
  const bool ownDomain = mayHoldOwnDomain(message);
  const bool ipv4 = mayHoldPublicIPv4(message);
  if (!url && !ownDomain && !ipv4) return std::string(message);

  // Pure ASCII has no boundary that the Unicode rules add, so the classic variant is enough there.
  const int firstVariant = hasNonAscii(message) ? kUnicode : kClassic;
  Matchers& m = threadMatchers();
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(message.data(), static_cast<int32_t>(message.size())));
  bool changed = false;
  const auto run = [&](Pass pass) {
    if (pass == Pass::changed) changed = true;
    return pass != Pass::failed;
  };
  const auto never = [](const icu::UnicodeString&, int32_t, int32_t) { return false; };

  for (int v = firstVariant; url && v >= kClassic; --v) {
    if (!run(replaceAll(*m.url[v], text, true, kMask, never))) return std::string(kRedactionTimeoutText);
  }
  for (int v = firstVariant; ownDomain && v >= kClassic; --v) {
    if (!run(replaceAll(*m.ownDomain[v], text, false, kMask, never))) return std::string(kRedactionTimeoutText);
  }
  for (int v = firstVariant; ipv4 && v >= kClassic; --v) {
    if (!run(replaceAll(*m.ipv4[v], text, false, kAddressMask, keepAddress))) {
      return std::string(kRedactionTimeoutText);
    }
  }
  if (!changed) return std::string(message);
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isPrivateOrSpecialIPv4(std::string_view address) {
  long long octets[4] = {};
  std::size_t count = 0;
  while (!address.empty()) {
    const auto dot = address.find('.');
    const std::string_view piece = address.substr(0, dot);
    address = dot == std::string_view::npos ? std::string_view{} : address.substr(dot + 1);
    if (piece.empty()) continue;
    if (count == 4) return true;
    // A decimal integer with an optional sign; one that does not parse, or is past 255, is special.
    std::string_view digits = piece;
    if (digits.front() == '+') digits.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || (piece.front() == '+' && !isAsciiDigit(digits.front())) || ec != std::errc{} || end != digits.data() + digits.size() ||
        value > 255) {
      return true;
    }
    octets[count++] = value;
  }
  if (count != 4) return true;
  const long long a = octets[0];
  const long long b = octets[1];
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 ||
         (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         a >= 224;
}

}  // namespace veltrune::TunnelLog
