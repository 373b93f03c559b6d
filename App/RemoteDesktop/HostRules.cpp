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
#include <unordered_map>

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

namespace {

// The length of the network a key names ("…/64", "…/48", "…/32"); none for a single address.
std::optional<int> prefixBits(std::string_view key) {
  const auto slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view length = key.substr(slash + 1);
  if (length == "64") return 64;
  if (length == "48") return 48;
  if (length == "32") return 32;
  return std::nullopt;
}

}  // namespace

std::string placeKey(const std::string& lockoutKey) {
  if (prefixBits(lockoutKey) == 64) {
    if (auto network = PinLockout::networkOf(lockoutKey)) return *network;
  }
  return lockoutKey;
}

PlaceChoice choosePlace(const std::vector<WaitingPlace>& waiting, std::string_view owner,
                        std::chrono::steady_clock::time_point now, const WaitingLimits& limits) {
  std::unordered_map<std::string_view, int> held;
  for (const WaitingPlace& p : waiting) held[p.owner] += 1;
  const int mine = held[owner];
  const bool pastShare = mine >= limits.perSource;
  if (!pastShare && waiting.size() < limits.total) return {};
  std::optional<std::size_t> take;
  if (pastShare) {
    // Room among its own places, whatever their age: one that has had its answer, else the oldest.
    // A source that churns connections only ever closes its own, never another source's.
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      const WaitingPlace& p = waiting[i];
      if (p.owner != owner) continue;
      if (p.answered) return {false, i};
      if (!take) take = i;
    }
    return take ? PlaceChoice{false, take} : PlaceChoice{true, std::nullopt};
  }
  int most = mine;  // the source it comes from must hold more than the newcomer's
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const WaitingPlace& p = waiting[i];
    if (!p.answered && now - p.since < limits.helloDelay) continue;
    if (held[p.owner] > most) {
      most = held[p.owner];
      take = i;
    }
  }
  return take ? PlaceChoice{false, take} : PlaceChoice{true, std::nullopt};
}

PinLockout::PinLockout(Clock clock, std::size_t capacity)
    : clock_(std::move(clock)), capacity_(capacity), refilledAt_(clock_()), sweptAt_(refilledAt_ - window), readyAt_(refilledAt_ - 2 * claimHeld) {}

std::optional<std::string> PinLockout::networkOf(const std::string& key) {
  const std::optional<int> length = prefixBits(key);
  if (!length || *length == 32) return std::nullopt;
  const int bits = *length == 64 ? 48 : 32;
  in6_addr address{};
  if (inet_pton(AF_INET6, key.substr(0, key.rfind('/')).c_str(), &address) != 1) return std::nullopt;
  std::memset(&address.s6_addr[bits / 8], 0, 16 - bits / 8);
  char out[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &address, out, sizeof out)) return std::nullopt;
  return std::string(out) + "/" + std::to_string(bits);
}

std::string PinLockout::recordKey(const std::string& key) const {
  if (records_.count(key) != 0) return key;
  // The widest network that counts as one; the key itself when none does.
  std::string result = key;
  for (auto network = networkOf(key); network; network = networkOf(*network)) {
    if (countsAsOne(*network)) result = *network;
  }
  return result;
}

bool PinLockout::countsAsOne(const std::string& network) const {
  const auto under = beneath_.find(network);
  if (under == beneath_.end()) return false;
  // A /48 is one site; a /32 is a whole provider, whose /48s are many customers.
  const bool provider = prefixBits(network) == 32;
  return under->second >= (provider ? static_cast<int>(providerShare()) : groupAfter);
}

// Counts, for every network above `key`, the records under it.
void PinLockout::countRecord(const std::string& key, int change) {
  for (auto network = networkOf(key); network; network = networkOf(*network)) {
    int& under = beneath_[*network];
    under += change;
    if (under <= 0) beneath_.erase(*network);
  }
}

PinLockout::Records::iterator PinLockout::addRecord(const std::string& key) {
  const auto [it, added] = records_.emplace(key, Record{});
  if (added) countRecord(key, 1);
  return it;
}

void PinLockout::eraseRecord(Records::iterator it) {
  unclaim(it);
  countRecord(it->first, -1);
  records_.erase(it);
}

void PinLockout::refill(TimePoint now) {
  if (now <= refilledAt_) return;
  const std::chrono::duration<double> elapsed = now - refilledAt_;
  const double before = budget_;
  budget_ = std::min<double>(budgetBurst, budget_ + elapsed / budgetRefill);
  if (before < 1 && budget_ >= 1) {
    // When the unit became whole, not when somebody next asked.
    const auto toWhole = std::chrono::duration_cast<std::chrono::steady_clock::duration>((1 - before) * budgetRefill);
    readyAt_ = refilledAt_ + toWhole;
  }
  refilledAt_ = now;
}

double PinLockout::budgetLeft() {
  refill(clock_());
  return budget_;
}

bool PinLockout::makeRoom(TimePoint now) {
  // A full table is swept at most once a minute: many strangers must not make every hello a
  // walk over it. A record may so outlive its day by a minute.
  if (records_.size() < capacity_ || now - sweptAt_ < window) return records_.size() < capacity_;
  sweptAt_ = now;
  for (auto it = records_.begin(); it != records_.end();) {
    const auto next = std::next(it);
    if (now - it->second.last >= memory) eraseRecord(it);
    it = next;
  }
  return records_.size() < capacity_;
}

bool PinLockout::trusted(const std::string& key, TimePoint now) {
  const auto it = trusted_.find(key);
  if (it == trusted_.end()) return false;
  if (now - it->second.at < trustFor) return true;
  trusted_.erase(it);
  return false;
}

const std::string* PinLockout::heldClaim(TimePoint now) {
  // Only the front matters, so only the front is tidied: a claim behind it whose source comes
  // back before its turn keeps its place.
  while (!claims_.empty()) {
    const auto front = claims_.begin();
    const auto it = records_.find(front->second);  // a record takes its claim with it when it goes
    if (it != records_.end() && holds(it->second, now)) return &front->second;
    if (it != records_.end()) it->second.ticket = 0;
    claims_.erase(front);
  }
  return nullptr;
}

bool PinLockout::holds(const Record& record, TimePoint now) const {
  // Renewed within `claimHeld`, the bound included: a user who tries again every 10 s keeps its
  // place even when a guesser asks in the same second, ahead of it.
  if (now - record.askedAt <= claimHeld) return true;
  // A unit that has just become whole waits a little for a claimant that was still asking when
  // it did; one that had stopped asking by then holds nothing back.
  return now - readyAt_ <= claimHeld && readyAt_ - record.askedAt <= claimHeld;
}

void PinLockout::claim(Records::iterator it) {
  if (it->second.ticket != 0) return;
  it->second.ticket = nextTicket_++;
  claims_.emplace(it->second.ticket, it->first);
}

void PinLockout::unclaim(Records::iterator it) {
  if (it->second.ticket == 0) return;
  claims_.erase(it->second.ticket);
  it->second.ticket = 0;
}

PinLockout::Verdict PinLockout::check(const std::string& key) {
  const auto now = clock_();
  refill(now);
  if (trusted(key, now)) {
    const Record& run = trusted_[key].run;
    return now - run.last < window && run.count >= maxFailures ? Verdict::lockedOut : Verdict::judge;
  }
  const auto it = records_.find(recordKey(key));
  if (it != records_.end() && now - it->second.last < window && it->second.count >= maxFailures) return Verdict::lockedOut;
  if (it == records_.end()) {
    if (budget_ >= 1 && heldClaim(now) == nullptr) return Verdict::judge;
    // A source not on record is judged only if its failure can be remembered.
    return makeRoom(now) ? Verdict::judge : Verdict::budgetSpent;
  }
  if (now - it->second.last >= memory) return Verdict::judge;
  // Asking renews its own claim before the front is tidied: it is here, so its place holds.
  it->second.askedAt = now;
  if (budget_ >= 1) {
    const std::string* first = heldClaim(now);
    if (first == nullptr || *first == it->first) return Verdict::judge;
  }
  claim(it);
  return Verdict::budgetSpent;
}

void PinLockout::recordFailure(const std::string& key) {
  const auto now = clock_();
  refill(now);
  if (trusted(key, now)) {
    // Outside the budget and the table; enough failures and it is a stranger again, its run on
    // record if there is room.
    Trust& trust = trusted_[key];
    if (now - trust.run.last >= window) trust.run.count = 0;
    trust.run.count += 1;
    trust.run.last = now;
    if (++trust.failures < trustedFailures) return;
    const Record run = trust.run;
    trusted_.erase(key);
    if (records_.count(key) == 0 && makeRoom(now)) addRecord(key)->second = run;
    return;
  }
  auto it = records_.find(recordKey(key));
  // A verdict takes from the budget unless it was a free one: a first try (or one after its day
  // was over) given while the budget was spent or a claim held it.
  if (budget_ >= 1 && (it != records_.end() || heldClaim(now) == nullptr)) budget_ -= 1;
  if (it == records_.end()) {
    // With the table full the budget alone holds this source back.
    if (!makeRoom(now)) return;
    it = addRecord(recordKey(key));
  } else if (now - it->second.last >= window) {
    it->second.count = 0;  // an old run of failures does not count towards a new one
  }
  unclaim(it);
  it->second.count += 1;
  it->second.last = now;
}

void PinLockout::clear(const std::string& key) {
  const auto now = clock_();
  // Only its own record: the network its key counts against may hold a guesser's failures.
  if (const auto it = records_.find(key); it != records_.end()) eraseRecord(it);
  if (trusted_.size() >= capacity_ && trusted_.count(key) == 0) {
    const auto oldest = std::min_element(trusted_.begin(), trusted_.end(),
                                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    trusted_.erase(oldest);
  }
  trusted_[key] = Trust{now, 0, {}};
}

std::optional<int> PinLockout::failures(const std::string& key) const {
  const auto now = clock_();
  if (const auto t = trusted_.find(key); t != trusted_.end() && now - t->second.at < trustFor) {
    if (now - t->second.run.last >= window) return std::nullopt;
    return t->second.run.count;
  }
  const auto it = records_.find(recordKey(key));
  if (it == records_.end() || now - it->second.last >= window) return std::nullopt;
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
