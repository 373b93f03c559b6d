#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "Shared/RedactionAscii.h"
#include "Shared/RedactionCheck.h"
#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {
namespace {

constexpr char16_t kUrlPattern[] = uR"re(\b([a-zA-Z][a-zA-Z0-9+.\-]*://)[^\s/?#"'<>\\]+)re";
constexpr char16_t kOwnDomainPattern[] =
    uR"re(\b(?:[a-zA-Z0-9][a-zA-Z0-9\-]*\.)*quorlane\.(?:cn|com|net)(?::\d{1,5})?)re";
constexpr char16_t kIPv4Pattern[] = uR"re(\b\d{1,3}(?:\.\d{1,3}){3}\b)re";

constexpr std::u16string_view kMask = u"***";
constexpr std::u16string_view kAddressMask = u"***.***.***.***";

// ICU counts match work in ticks of ten thousand backtracking steps (a tick is well under a
// millisecond). Ordinary log text costs about one tick per 3000 characters on the costliest
// pattern, so a budget of one tick per 512 characters leaves a wide margin for real lines, while
// a text built to backtrack quadratically runs out within tens of milliseconds.
int32_t timeLimitFor(int32_t length) { return 10 + length / 512; }

// Every pattern is matched with the classic word boundaries (a boundary wherever a word
// character meets a non-word character), as ordinary log text has always been redacted. Those
// see no boundary between a CJK character and a digit or letter, so "本机8.8.8.8" would slip
// through; the Unicode word boundaries (UAX #29) see one there. So the matches of the Unicode
// rule that touch non-ASCII text (inside the match or right beside it) are masked as well. The
// Unicode rule alone would not do: it joins "8.8.8.8,1.1.1.1" into one word and would let both
// addresses through.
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

struct Span {
  int32_t start;  // first UTF-16 unit
  int32_t end;    // one past the last UTF-16 unit
};
using Spans = std::vector<Span>;

bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isAsciiAlnum(char16_t c) {
  return isAsciiDigit(c) || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Where matches can lie. A pattern can only match inside a run of the characters it consumes, so
// scanning those runs (with transparent bounds, so that \b still sees the neighbours) finds
// exactly what a scan of the whole text finds, without trying every letter of an ordinary line.
// Runs may be wider than needed, never narrower; overlapping runs are merged so that each match
// lies in one of them.
void addSpan(Spans& spans, Span span) {
  if (!spans.empty() && span.start <= spans.back().end) {
    spans.back().end = std::max(spans.back().end, span.end);
  } else {
    spans.push_back(span);
  }
}

// A URL match is a scheme run, "://" and a host run around one "://".
void urlSpans(const icu::UnicodeString& text, Spans& spans) {
  const auto isSchemeChar = [](char16_t c) { return isAsciiAlnum(c) || c == u'+' || c == u'.' || c == u'-'; };
  // Only the certain stops: other white space just widens the run.
  const auto isHostStop = [](char16_t c) {
    return c == u'/' || c == u'?' || c == u'#' || c == u'"' || c == u'\'' || c == u'<' || c == u'>' ||
           c == u'\\' || c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
  };
  const int32_t length = text.length();
  for (int32_t k = text.indexOf(u"://", 3, 0); k >= 0; k = text.indexOf(u"://", 3, k + 1)) {
    int32_t start = k;
    while (start > 0 && isSchemeChar(text.charAt(start - 1))) --start;
    int32_t end = k + 3;
    while (end < length && !isHostStop(text.charAt(end))) ++end;
    addSpan(spans, {start, end});
  }
}

// An own-domain match is a run of label characters ending in the vendor's domain word, then
// ".com" and a port of five digits at most (of any script, so up to ten units). Case-insensitive
// matching adds U+017F and U+212A to the letters.
void ownDomainSpans(const icu::UnicodeString& text, Spans& spans) {
  constexpr char16_t word[] = u"quorlane";
  constexpr int32_t wordLength = 8;
  const auto isLabelChar = [](char16_t c) {
    return isAsciiAlnum(c) || c == u'-' || c == u'.' || c == 0x017F || c == 0x212A;
  };
  const int32_t length = text.length();
  const char16_t* units = text.getBuffer();
  for (int32_t q = 0; q + wordLength <= length; ++q) {
    int32_t k = 0;
    while (k < wordLength && (units[q + k] | 0x20) == word[k]) ++k;
    if (k != wordLength) continue;
    int32_t start = q;
    while (start > 0 && isLabelChar(units[start - 1])) --start;
    // ".com:" and ten units of digits at most; letters and digits, to keep it simple.
    const int32_t limit = std::min(length, q + wordLength + 5 + 10);
    int32_t end = q + wordLength;
    while (end < limit) {
      if (isAsciiAlnum(units[end]) || units[end] == u'.' || units[end] == u':') {
        ++end;
        continue;
      }
      if (units[end] < 0x80) break;
      int32_t next = end;
      UChar32 c;
      U16_NEXT(units, next, length, c);
      if (u_charType(c) != U_DECIMAL_DIGIT_NUMBER) break;
      end = next;
    }
    addSpan(spans, {start, end});
  }
}

// False for UTF-16 units that can't begin a decimal digit: CJK, Hangul and most other text of the
// Basic Multilingual Plane, so that a Chinese line costs no property lookup per character.
bool mayStartDecimalDigit(char16_t unit) {
  return !((unit >= 0x1C5A && unit < 0xA620) || (unit >= 0xAC00 && unit < 0xD800) ||
           (unit >= 0xE000 && unit < 0xFF10) || unit >= 0xFF1A);
}

// An address match is a run of decimal digits (any script) and dots with three dots at least.
void ipv4Spans(const icu::UnicodeString& text, Spans& spans) {
  const int32_t length = text.length();
  const char16_t* units = text.getBuffer();
  // Length in units of the digit or dot at i, or 0 for anything else.
  const auto runUnit = [&](int32_t i) -> int32_t {
    const char16_t unit = units[i];
    if (unit < 0x80) return unit == u'.' || isAsciiDigit(unit) ? 1 : 0;
    if (!mayStartDecimalDigit(unit)) return 0;
    int32_t next = i;
    UChar32 c;
    U16_NEXT(units, next, length, c);
    return u_charType(c) == U_DECIMAL_DIGIT_NUMBER ? next - i : 0;
  };
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    int dots = 0;
    for (int32_t step; i < length && (step = runUnit(i)) > 0; i += step) {
      if (units[i] == u'.') ++dots;
    }
    if (dots >= 3) spans.push_back({start, i});
    if (i == start) ++i;  // a lone trail surrogate or any other unit: never part of a run
  }
}

// Whether an address run can hold a match that would be masked: four groups of one to three ASCII
// digits (other digits are kept) that start where no ASCII digit precedes (neither rule sees a
// word boundary between two digits) and whose first three groups each end at a dot. Runs without
// one need no regular expression at all, whatever the boundaries beside them.
bool mayHoldPublicAddress(const icu::UnicodeString& text, Span span) {
  const char16_t* units = text.getBuffer();
  for (int32_t i = span.start; i < span.end; ++i) {
    if (!isAsciiDigit(units[i]) || (i > 0 && isAsciiDigit(units[i - 1]))) continue;
    int32_t x = i;
    bool fits = true;
    for (int group = 0; group < 3 && fits; ++group) {
      const int32_t first = x;
      while (x < span.end && x - first < 4 && isAsciiDigit(units[x])) ++x;
      fits = x > first && x - first <= 3 && x < span.end && units[x] == u'.';
      ++x;
    }
    char ascii[16];
    for (int32_t end = x; fits && end < span.end && end - x < 3 && isAsciiDigit(units[end]);) {
      ++end;
      for (int32_t k = i; k < end; ++k) ascii[k - i] = static_cast<char>(units[k]);
      if (!isPrivateOrSpecialIPv4(std::string_view(ascii, static_cast<std::size_t>(end - i)))) return true;
    }
  }
  return false;
}

bool anySpan(const icu::UnicodeString&, Span) { return true; }

struct Range {
  int32_t start;  // first UTF-16 unit replaced
  int32_t end;    // one past the last UTF-16 unit replaced
};

bool touchesNonAscii(const icu::UnicodeString& text, Span span) {
  const int32_t from = std::max(0, span.start - 1);
  const int32_t to = std::min(text.length(), span.end + 1);
  for (int32_t i = from; i < to; ++i) {
    if (text.charAt(i) >= 0x80) return true;
  }
  return false;
}

// Spans with only ASCII in and beside them are matched by hand (same result, a fraction of the
// cost) and leave `spans`; their neighbours come along, as the word boundaries at the edges look
// at them. Neither neighbour can start or end a match: the spans are whole runs of what the
// pattern takes.
void matchAsciiSpans(const icu::UnicodeString& text, Spans& spans, detail::AsciiPattern pattern,
                     std::vector<Range>& ranges) {
  thread_local std::string window;
  thread_local std::vector<detail::AsciiRange> found;
  std::size_t kept = 0;
  for (const Span& span : spans) {
    if (touchesNonAscii(text, span)) {
      spans[kept++] = span;
      continue;
    }
    const int32_t from = std::max(0, span.start - 1);
    const int32_t to = std::min(text.length(), span.end + 1);
    window.resize(static_cast<std::size_t>(to - from));
    for (int32_t i = from; i < to; ++i) window[static_cast<std::size_t>(i - from)] = static_cast<char>(text.charAt(i));
    found.clear();
    detail::findAscii(pattern, window, found);
    for (const auto& r : found) {
      ranges.push_back({from + static_cast<int32_t>(r.start), from + static_cast<int32_t>(r.end)});
    }
  }
  spans.resize(kept);
}

// Adds the ranges to replace for every match inside the spans. `keepGroup1` keeps the scheme of
// a URL; `keep` leaves a match as it is. False when the scan was cut short (time limit or
// backtracking stack), in which case the text must not be used.
// The matcher keeps viewing `text` afterwards; every use starts with reset(text), and nothing
// reads the old view in between.
template <class Keep>
bool collect(icu::RegexMatcher& matcher, const icu::UnicodeString& text, const Spans& spans, bool keepGroup1,
             bool onlyBesideNonAscii, Keep keep, std::vector<Range>& ranges) {
  if (spans.empty()) return true;  // resetting a Unicode-boundary matcher is not free
  UErrorCode status = U_ZERO_ERROR;
  matcher.reset(text);
  matcher.useTransparentBounds(true);
  for (const Span& span : spans) {
    matcher.region(span.start, span.end, status);
    matcher.setTimeLimit(timeLimitFor(span.end - span.start), status);
    while (U_SUCCESS(status) && matcher.find(status)) {
      const int32_t start = matcher.start(status);
      const int32_t end = matcher.end(status);
      const int32_t from = keepGroup1 ? matcher.end(1, status) : start;
      if (U_FAILURE(status) || (onlyBesideNonAscii && !touchesNonAscii(text, {start, end}))) continue;
      if (!keep(text, start, end)) ranges.push_back({from, end});
    }
    if (U_FAILURE(status)) return false;
  }
  return true;
}

// Replaces the ranges (merged where they overlap) in one forward sweep into `scratch`, which then
// becomes the text. False when every range already held the replacement.
bool apply(icu::UnicodeString& text, icu::UnicodeString& scratch, std::vector<Range>& ranges,
           std::u16string_view replacement) {
  if (ranges.empty()) return false;
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::size_t merged = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[merged].end) {
      ranges[merged].end = std::max(ranges[merged].end, ranges[i].end);
    } else {
      ranges[++merged] = ranges[i];
    }
  }
  ranges.resize(merged + 1);
  const auto with = static_cast<int32_t>(replacement.size());
  const bool changed = std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) {
    return text.compare(r.start, r.end - r.start, replacement.data(), 0, with) != 0;
  });
  if (!changed) return false;
  int32_t length = text.length();
  for (const Range& r : ranges) length += with - (r.end - r.start);
  const char16_t* in = text.getBuffer();
  char16_t* out = scratch.getBuffer(length);
  int32_t copied = 0;
  int32_t written = 0;
  const auto copy = [&](const char16_t* from, int32_t count) {
    std::copy_n(from, count, out + written);
    written += count;
  };
  for (const Range& r : ranges) {
    copy(in + copied, r.start - copied);
    copy(replacement.data(), with);
    copied = r.end;
  }
  copy(in + copied, text.length() - copied);
  scratch.releaseBuffer(written);
  text.swap(scratch);
  return true;
}

bool hasNonAscii(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool keepAddress(const icu::UnicodeString& text, int32_t start, int32_t end) {
  // At most "255.255.255.255"; anything else (other scripts' digits included) is not an octet
  // quad that parses, and such texts are kept.
  char ascii[16];
  if (end - start > 15) return true;
  for (int32_t i = start; i < end; ++i) {
    const char16_t c = text.charAt(i);
    if (c >= 0x80) return true;
    ascii[i - start] = static_cast<char>(c);
  }
  return isPrivateOrSpecialIPv4(std::string_view(ascii, static_cast<std::size_t>(end - start)));
}

bool never(const icu::UnicodeString&, int32_t, int32_t) { return false; }

// Reused by each thread so that a line costs no allocation beyond its result.
struct Scratch {
  icu::UnicodeString text;
  icu::UnicodeString other;
  Spans spans;
  Spans unicodeSpans;
  std::vector<Range> ranges;

  // Buffers for lines up to 64 KiB stay with the thread (about 300 KB at most): giving them back
  // costs fresh pages on every long line. Anything longer is rare and gives its buffers back.
  void trim() {
    constexpr int32_t kKeep = 72 * 1024;
    if (text.getCapacity() > kKeep) text = icu::UnicodeString();
    if (other.getCapacity() > kKeep) other = icu::UnicodeString();
  }
};

void setFromUtf8(icu::UnicodeString& text, std::string_view utf8) {
  // UTF-16 never needs more units than UTF-8 has bytes; invalid bytes become U+FFFD.
  const auto capacity = static_cast<int32_t>(utf8.size()) + 1;
  char16_t* buffer = text.getBuffer(capacity);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(buffer, capacity, &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &status);
  text.releaseBuffer(U_SUCCESS(status) ? length : 0);
}

void toUtf8(const icu::UnicodeString& text, std::string& out) {
  // Exact size first, so the result carries no slack into the log ring; a lone surrogate
  // becomes U+FFFD (three bytes).
  const char16_t* units = text.getBuffer();
  const int32_t length = text.length();
  std::size_t bytes = 0;
  for (int32_t i = 0; i < length; ++i) {
    const char16_t c = units[i];
    if (c < 0x80) {
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (U16_IS_LEAD(c) && i + 1 < length && U16_IS_TRAIL(units[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;
    }
  }
  out.resize(bytes);
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(bytes), &written, units, length, 0xFFFD, nullptr,
                     &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
}

// The three passes, each over the output of the one before. `exhaustive` scans the whole text
// with both rules and no shortcut; the fast path must give the same result.
std::string redactText(std::string_view message, bool exhaustive) {
  using detail::AsciiPattern;
  const bool url = exhaustive || detail::mayHold(AsciiPattern::url, message);
  const bool ownDomain = exhaustive || detail::mayHold(AsciiPattern::ownDomain, message);
  const bool ipv4 = exhaustive || detail::mayHold(AsciiPattern::publicIPv4, message);
  if (!url && !ownDomain && !ipv4) return std::string(message);
  if (message.size() > static_cast<std::size_t>(INT32_MAX / 2)) return std::string(kRedactionTimeoutText);

  Matchers& m = threadMatchers();
  thread_local Scratch scratch;
  icu::UnicodeString& text = scratch.text;
  setFromUtf8(text, message);
  bool changed = false;

  // Masking can open a word boundary beside the mask ("连1.1.0.1;8.8.8.8" hides 1.1.0.1 until
  // 8.8.8.8 is masked, "a.quorlane.netquorlane.com" the second domain until the first is), so
  // each pattern scans again until nothing changes. Each round masks more, so the rounds are few.
  const auto pass = [&](auto& matchers, auto findSpans, auto worthScanning, detail::AsciiPattern asciiPattern,
                        bool keepGroup1, std::u16string_view with, auto keep) {
    Spans& spans = scratch.spans;
    Spans& unicodeSpans = scratch.unicodeSpans;
    for (int rounds = 0;;) {
      spans.clear();
      unicodeSpans.clear();
      scratch.ranges.clear();
      if (exhaustive) {
        spans.push_back({0, text.length()});
        unicodeSpans.push_back({0, text.length()});
      } else {
        findSpans(text, spans);
        matchAsciiSpans(text, spans, asciiPattern, scratch.ranges);
        std::erase_if(spans, [&](Span span) { return !worthScanning(text, span); });
        unicodeSpans = spans;  // what is left touches non-ASCII text
      }
      if (!collect(*matchers[kClassic], text, spans, keepGroup1, false, keep, scratch.ranges)) return false;
      if (!collect(*matchers[kUnicode], text, unicodeSpans, keepGroup1, true, keep, scratch.ranges))
        return false;
      if (!apply(text, scratch.other, scratch.ranges, with)) return true;
      changed = true;
      if (++rounds == detail::kMaxMaskRounds) return false;
    }
  };
  const bool scanned =
      (!url || pass(m.url, urlSpans, anySpan, AsciiPattern::url, true, kMask, never)) &&
      (!ownDomain || pass(m.ownDomain, ownDomainSpans, anySpan, AsciiPattern::ownDomain, false, kMask, never)) &&
      (!ipv4 ||
       pass(m.ipv4, ipv4Spans, mayHoldPublicAddress, AsciiPattern::publicIPv4, false, kAddressMask, keepAddress));
  std::string out;
  if (!scanned) {
    out = kRedactionTimeoutText;
  } else if (!changed) {
    out = message;
  } else {
    toUtf8(text, out);
  }
  scratch.trim();
  return out;
}

}  // namespace

// Most lines are ASCII and are matched by hand; the others are scanned with ICU, but only over
// the runs where a match can lie.
std::string redact(std::string_view message) {
  if (hasNonAscii(message)) return redactText(message, false);
  std::string out;
  if (!detail::redactAscii(message, out)) return std::string(kRedactionTimeoutText);
  return out;
}

namespace detail {
std::string redactExhaustively(std::string_view message) { return redactText(message, true); }
}  // namespace detail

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
    if (digits.empty() || (piece.front() == '+' && !isAsciiDigit(digits.front())) || ec != std::errc{} ||
        end != digits.data() + digits.size() || value > 255) {
      return true;
    }
    octets[count++] = value;
  }
  if (count != 4) return true;
  const long long a = octets[0];
  const long long b = octets[1];
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a >= 224;
}

}  // namespace veltrune::TunnelLog
