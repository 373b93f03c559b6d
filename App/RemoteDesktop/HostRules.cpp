#include "App/RemoteDesktop/HostRules.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace veltrune::rd {

int maxLongEdgeFromText(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  std::string_view s(text);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // Parsed with its sign so that the 64-bit range is exactly the accepted one (INT64_MIN too).
  std::string signedText = (negative ? "-" : "") + std::string(s);
  long long value = 0;
  const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return 0;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int maxLongEdgeFromEnvironment() { return maxLongEdgeFromText(std::getenv("TAVRELLE_MAX_EDGE")); }

double bitsPerPixelFromText(const char* text) {
  constexpr double fallback = 0.15;
  if (text == nullptr || *text == '\0') return fallback;
  if (std::strchr(" \t\n\v\f\r", *text) != nullptr) return fallback;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  const double value = strtod_l(text, &end, cLocale);
  if (end == text || *end != '\0' || !std::isfinite(value)) return fallback;
  return value;
}

double bitsPerPixelFromEnvironment() { return bitsPerPixelFromText(std::getenv("TAVRELLE_BPP")); }

HostSettings hostSettingsFromEnvironment(std::string pin, std::optional<std::string> bindAddress) {
  HostSettings settings;
  settings.port = 47801;
  settings.fps = 30;
  settings.maxLongEdge = maxLongEdgeFromEnvironment();
  settings.bitsPerPixel = bitsPerPixelFromEnvironment();
  settings.pin = std::move(pin);
  settings.bindAddress = std::move(bindAddress);
  return settings;
}

std::int64_t videoBitRate(int width, int height, int fps, double bitsPerPixel) {
  const double pixelsPerSecond = static_cast<double>(static_cast<std::int64_t>(width) * height * fps);
  double rate = pixelsPerSecond * bitsPerPixel;
  if (std::isnan(rate)) rate = 0;
  rate = std::clamp(std::trunc(rate), 4'000'000.0, 40'000'000.0);
  return static_cast<std::int64_t>(rate);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  // Keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char result = difference;
  return result == 0;
}

std::string lockoutKey(std::string_view peerDescription) {
  const auto colon = peerDescription.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? peerDescription : peerDescription.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string text(host.substr(1, host.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::string(host);
    char out[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
      return inet_ntop(AF_INET, &address.s6_addr[12], out, sizeof out) ? std::string(out) : std::string(host);
    }
    std::memset(&address.s6_addr[8], 0, 8);
    if (!inet_ntop(AF_INET6, &address, out, sizeof out)) return std::string(host);
    return std::string(out) + "/64";
  }
  return std::string(host);
}

PinLockout::PinLockout(Clock clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(capacity), refilledAt_(clock_()), sweptAt_(refilledAt_ - window) {}

void PinLockout::refill(std::chrono::steady_clock::time_point now) {
  if (now <= refilledAt_) return;
  const std::chrono::duration<double> elapsed = now - refilledAt_;
  budget_ = std::min<double>(budgetBurst, budget_ + elapsed / budgetRefill);
  refilledAt_ = now;
}

double PinLockout::budgetLeft() {
  refill(clock_());
  return budget_;
}

bool PinLockout::makeRoom(std::chrono::steady_clock::time_point now) {
  // A full table is swept at most once a minute: many strangers must not make every hello a
  // walk over it. A record may so outlive its day by a minute.
  if (records_.size() < capacity_ || now - sweptAt_ < window) return records_.size() < capacity_;
  sweptAt_ = now;
  std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last >= memory; });
  return records_.size() < capacity_;
}

PinLockout::Verdict PinLockout::check(const std::string& key) {
  const auto now = clock_();
  refill(now);
  const auto it = records_.find(key);
  if (it != records_.end() && now - it->second.last < window && it->second.count >= maxFailures) return Verdict::lockedOut;
  if (budget_ >= 1) return Verdict::judge;
  if (it != records_.end()) return now - it->second.last < memory ? Verdict::budgetSpent : Verdict::judge;
  // A source not on record is judged only if its failure can be remembered.
  return makeRoom(now) ? Verdict::judge : Verdict::budgetSpent;
}

void PinLockout::recordFailure(const std::string& key) {
  const auto now = clock_();
  refill(now);
  // A source judged with the budget spent (its first try) takes nothing from it.
  if (budget_ >= 1) budget_ -= 1;
  auto it = records_.find(key);
  if (it == records_.end()) {
    // With the table full the budget alone holds this source back.
    if (!makeRoom(now)) return;
    it = records_.emplace(key, Record{}).first;
  } else if (now - it->second.last >= window) {
    it->second.count = 0;  // an old run of failures does not count towards a new one
  }
  it->second.count += 1;
  it->second.last = now;
}

std::optional<int> PinLockout::failures(const std::string& key) const {
  const auto it = records_.find(key);
  if (it == records_.end() || clock_() - it->second.last >= window) return std::nullopt;
  return it->second.count;
}

std::uint64_t StillScreenRefresh::captured(VideoFramePtr frame, std::int64_t ptsNanos,
                                           std::chrono::steady_clock::time_point now) {
  frame_ = std::move(frame);
  ptsNanos_ = ptsNanos;
  capturedAt_ = now;
  refreshesSent_ = 0;
  return ++sequence_;
}

std::optional<StillScreenRefresh::Refresh> StillScreenRefresh::due(std::chrono::steady_clock::time_point now) {
  if (!frame_ || now - capturedAt_ < stillAfter || refreshesSent_ >= maxRefreshes) return std::nullopt;
  refreshesSent_ += 1;
  ptsNanos_ += framePeriodNanos_;
  return Refresh{frame_, ptsNanos_, sequence_};
}

void StillScreenRefresh::clear() {
  frame_.reset();
  refreshesSent_ = 0;
}

bool StillScreenRefresh::admit(std::uint64_t sequence) {
  if (sequence < lastAdmitted_) return false;
  lastAdmitted_ = sequence;
  return true;
}

std::string captureErrorText(const HostError& error) {
  return "采集屏幕失败：" + error.description();
}

std::string listenerErrorText(int posixError, const std::string& description) {
  if (posixError == EADDRINUSE) return "47801 端口被占用，稍后会自动重试。";
  return description;
}

}  // namespace veltrune::rd
