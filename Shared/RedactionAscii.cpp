#include "Shared/RedactionAscii.h"

#include <cstdint>
#include <vector>

#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog::detail {
namespace {

// Each matcher below mirrors one of the regular expressions of the ICU scan, restricted to ASCII
// text, where a word character is [A-Za-z0-9_] and \s is [\t\n\v\f\r ]:
//   URL        \b([a-zA-Z][a-zA-Z0-9+.\-]*://)[^\s/?#"'<>\\]+            (the scheme is kept)
//   own domain \b(?:[a-zA-Z0-9][a-zA-Z0-9\-]*\.)*quorlane\.(?:cn|com|net)(?::\d{1,5})?
//              (case-insensitive)
//   IPv4       \b\d{1,3}(?:\.\d{1,3}){3}\b                                 (public ones only)
// A regular expression engine tries every start in turn and takes the first match it finds from
// there; the matchers skip only starts that provably fail.

bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }
bool isAlpha(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
bool isWord(char c) { return isAlnum(c) || c == '_'; }

bool isBoundary(std::string_view t, std::size_t p) {
  const bool here = p < t.size() && isWord(t[p]);
  const bool before = p > 0 && isWord(t[p - 1]);
  return here != before;
}

using Range = AsciiRange;
using Ranges = std::vector<Range>;

bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '.' || c == '-'; }

bool isHostChar(char c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case '/': case '?': case '#': case '"': case '\'': case '<': case '>': case '\\':
      return false;
    default:
      return true;
  }
}

void findUrls(std::string_view t, Ranges& ranges) {
  const std::size_t n = t.size();
  std::size_t p = 0;
  while (p < n) {
    if (!isAlpha(t[p]) || !isBoundary(t, p)) {
      ++p;
      continue;
    }
    // The scheme class holds no ':', so the scheme is the whole run; a start later in the run
    // ends at the same place and fails the same way.
    std::size_t e = p;
    while (e < n && isSchemeChar(t[e])) ++e;
    if (n - e > 3 && t.substr(e, 3) == "://" && isHostChar(t[e + 3])) {
      std::size_t h = e + 4;
      while (h < n && isHostChar(t[h])) ++h;
      ranges.push_back({e + 3, h});
      p = h;
    } else {
      p = e;
    }
  }
}

bool startsWithFolded(std::string_view t, std::size_t at, std::string_view lower) {
  if (t.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const char c = t[at + i];
    if ((isAlpha(c) ? static_cast<char>(c | 0x20) : c) != lower[i]) return false;
  }
  return true;
}

// End of "quorlane." + top-level domain + optional port starting at `at`, or -1.
std::int64_t ownDomainTail(std::string_view t, std::size_t at) {
  if (!startsWithFolded(t, at, "quorlane.")) return -1;
  std::size_t x = at + 9;
  if (startsWithFolded(t, x, "cn")) {
    x += 2;
  } else if (startsWithFolded(t, x, "com") || startsWithFolded(t, x, "net")) {
    x += 3;
  } else {
    return -1;
  }
  if (x + 1 < t.size() && t[x] == ':' && isDigit(t[x + 1])) {
    const std::size_t limit = x + 6;
    ++x;
    while (x < t.size() && x < limit && isDigit(t[x])) ++x;
  }
  return static_cast<std::int64_t>(x);
}

// From a start, the label group takes as many "label." as it can, then gives them back one by one
// until the vendor's domain follows; so the match from i ends where the match from the next
// label's start ends, or else where a domain right at i ends. Computed once per position, from
// the right, which keeps long chains of labels linear.
void findOwnDomains(std::string_view t, std::vector<std::int64_t>& ends, Ranges& ranges) {
  const std::size_t n = t.size();
  ends.assign(n + 1, -1);
  std::size_t runEnd = n;  // first character at or after i outside [A-Za-z0-9-]
  for (std::size_t i = n; i-- > 0;) {
    const char c = t[i];
    if (!isAlnum(c)) {
      if (c != '-') runEnd = i;
      continue;
    }
    const std::size_t next = runEnd + 1;
    const std::int64_t viaNext = runEnd < n && t[runEnd] == '.' && next < n ? ends[next] : -1;
    ends[i] = viaNext >= 0 ? viaNext : ownDomainTail(t, i);
  }
  std::size_t p = 0;
  while (p < n) {
    if (ends[p] >= 0 && isBoundary(t, p)) {
      const auto end = static_cast<std::size_t>(ends[p]);
      ranges.push_back({p, end});
      p = end;
    } else {
      ++p;
    }
  }
}

// A group of one to three digits must be followed by '.' or, for the last, by a boundary, so a
// run of four digits or more never fits: each group is a whole run of digits.
void findPublicIPv4(std::string_view t, Ranges& ranges) {
  const std::size_t n = t.size();
  std::size_t p = 0;
  while (p < n) {
    if (!isDigit(t[p]) || !isBoundary(t, p)) {
      ++p;
      continue;
    }
    std::size_t x = p;
    bool fits = true;
    for (int group = 0; group < 4 && fits; ++group) {
      const std::size_t first = x;
      while (x < n && x - first < 4 && isDigit(t[x])) ++x;
      fits = x > first && x - first <= 3;
      if (fits && group < 3) fits = x < n && t[x++] == '.';
    }
    if (fits && (x == n || !isWord(t[x]))) {
      if (!isPrivateOrSpecialIPv4(t.substr(p, x - p))) ranges.push_back({p, x});
      p = x;
    } else {
      ++p;
    }
  }
}

// Replaces the ranges (sorted, disjoint) into `scratch`, which then becomes the text. False when
// every range already held the replacement.
bool apply(std::string& text, std::string& scratch, const Ranges& ranges, std::string_view with) {
  bool changed = false;
  for (const Range& r : ranges) changed = changed || std::string_view(text).substr(r.start, r.end - r.start) != with;
  if (!changed) return false;
  scratch.clear();
  std::size_t copied = 0;
  for (const Range& r : ranges) {
    scratch.append(text, copied, r.start - copied);
    scratch.append(with);
    copied = r.end;
  }
  scratch.append(text, copied);
  text.swap(scratch);
  return true;
}

bool holdsFolded(std::string_view t, std::string_view lower) {
  for (std::size_t i = 0; i + lower.size() <= t.size(); ++i) {
    if ((t[i] | 0x20) == lower[0] && startsWithFolded(t, i, lower)) return true;
  }
  return false;
}

bool holdsDigitDotDigit(std::string_view t) {
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    if (t[i] == '.' && isDigit(t[i - 1]) && isDigit(t[i + 1])) return true;
  }
  return false;
}

}  // namespace

void findAscii(AsciiPattern pattern, std::string_view text, std::vector<AsciiRange>& ranges) {
  thread_local std::vector<std::int64_t> ends;
  switch (pattern) {
    case AsciiPattern::url:
      return findUrls(text, ranges);
    case AsciiPattern::ownDomain:
      findOwnDomains(text, ends, ranges);
      if (ends.capacity() > 72 * 1024) std::vector<std::int64_t>().swap(ends);
      return;
    case AsciiPattern::publicIPv4:
      return findPublicIPv4(text, ranges);
  }
}

bool mayHold(AsciiPattern pattern, std::string_view text) {
  switch (pattern) {
    case AsciiPattern::url:
      return text.find("://") != std::string_view::npos;
    case AsciiPattern::ownDomain:
      return holdsFolded(text, "quorlane");
    case AsciiPattern::publicIPv4:
      return holdsDigitDotDigit(text);
  }
  return true;
}

bool redactAscii(std::string_view message, std::string& out) {
  const bool url = mayHold(AsciiPattern::url, message);
  const bool ownDomain = mayHold(AsciiPattern::ownDomain, message);
  const bool ipv4 = mayHold(AsciiPattern::publicIPv4, message);
  out.assign(message);
  if (!url && !ownDomain && !ipv4) return true;

  thread_local std::string scratch;
  thread_local Ranges ranges;
  const auto pass = [&](AsciiPattern pattern, std::string_view with) {
    for (int rounds = 0;;) {
      ranges.clear();
      findAscii(pattern, out, ranges);
      if (!apply(out, scratch, ranges, with)) return true;
      if (++rounds == kMaxMaskRounds) return false;
    }
  };
  const bool done = (!url || pass(AsciiPattern::url, "***")) &&
                    (!ownDomain || pass(AsciiPattern::ownDomain, "***")) &&
                    (!ipv4 || pass(AsciiPattern::publicIPv4, "***.***.***.***"));
  // Long lines leave big buffers behind; keep those of ordinary lines only.
  constexpr std::size_t kKeep = 72 * 1024;
  if (scratch.capacity() > kKeep) std::string().swap(scratch);
  return done;
}

}  // namespace veltrune::TunnelLog::detail
