#pragma once
// The host's rules that need no network and no Qt: its settings and their environment readers,
// the video bit rate, the PIN comparison, the wrong-PIN lock-out, the still-screen refresh and the
// texts of capture errors.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Capture/HostError.h"
#include "Platform/Capture/VideoFrame.h"

namespace veltrune::rd {

struct HostSettings {
  std::uint16_t port = 47801;        // always the protocol's port in the program; tests pass 0
  int fps = 30;
  int maxLongEdge = 0;               // 0 or less: the display's native size
  double bitsPerPixel = 0.15;
  std::string pin;                   // six digits
  std::optional<std::string> bindAddress;  // absent or empty: all interfaces
};

// "TAVRELLE_MAX_EDGE": an optional sign and decimal digits, nothing else; 0 when absent, empty,
// malformed or outside the 64-bit range. Values beyond int's range are clamped, which keeps their
// meaning (no scaling).
int maxLongEdgeFromText(const char* text);
int maxLongEdgeFromEnvironment();
// "TAVRELLE_BPP": a floating-point number as strtod reads it in the C locale, the whole text,
// no leading white space; 0.15 when absent, empty, refused or not finite.
double bitsPerPixelFromText(const char* text);
double bitsPerPixelFromEnvironment();

// The settings for one listening period: the protocol's port, 30 frames a second, the two
// environment readers above (read afresh on every call), the PIN and the optional bind address.
HostSettings hostSettingsFromEnvironment(std::string pin, std::optional<std::string> bindAddress);

// Average bit rate for the encoder: width × height × fps × bitsPerPixel, clamped into
// 4,000,000...40,000,000 while still a floating-point number, so no factor can overflow the integer.
std::int64_t videoBitRate(int width, int height, int fps, double bitsPerPixel);

// Compares the UTF-8 bytes of both texts without stopping at the first difference.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Whose wrong PINs and waiting connections a peer counts against, from its description
// ("address:port", "[v6]:port"): an IPv4 address; for IPv6 its /64 ("2001:db8:0:1::/64"), since
// one machine may hold a whole /64; an IPv4-mapped IPv6 address as the IPv4 address it maps. A
// description that is no address is its own key, without the port.
std::string lockoutKey(std::string_view peerDescription);

// Connections that have not given the right PIN yet hold waiting places, under plain bounds: at
// most `total` of them, at most `perSource` from one source (by placeKey), and none taken from
// another source before `helloDelay` has passed since it was accepted, time enough for a hello on
// a slow link. A connection is cheap while it waits (a socket, a few KiB, a 5 s deadline), so the
// total is large: strangers from fewer than 128 sources cannot hold every place, and a viewer
// finds one.
inline constexpr int kMaxWaiting = 512;
inline constexpr int kMaxWaitingPerAddress = 4;
inline constexpr std::chrono::milliseconds kHelloDelay{2000};

struct WaitingLimits {
  std::size_t total = kMaxWaiting;
  int perSource = kMaxWaitingPerAddress;
  std::chrono::milliseconds helloDelay = kHelloDelay;
};

// Whose share of the waiting places a peer takes, from its lockoutKey: an IPv6 /64 counts as its
// /48 (one home or office gets a whole /48), anything else as itself.
std::string placeKey(const std::string& lockoutKey);

struct WaitingPlace {
  std::string_view owner;  // its placeKey
  std::chrono::steady_clock::time_point since;  // accepted
  bool answered = false;  // refused and closing: its peer has had its say, the place may go at once
};

// What a newcomer from `owner` does to `waiting` (in order of arrival): nothing (there is room),
// takes the place at `take`, or is dropped. Past its source's share it takes one of its own
// source's places, young or not: one that has had its answer, else the oldest; so a stranger that
// churns connections closes only its own, and a viewer behind the same address or in the same /48
// keeps its place while fewer than `perSource` newer ones from there arrive. When every place is
// held it takes the oldest place past the hello delay (or answered) of the source that holds the
// most, if that source would still hold at least as many as the newcomer's. Otherwise it is
// dropped: another source's place younger than the hello delay is never taken.
struct PlaceChoice {
  bool drop = false;
  std::optional<std::size_t> take;
};
PlaceChoice choosePlace(const std::vector<WaitingPlace>& waiting, std::string_view owner,
                        std::chrono::steady_clock::time_point now, const WaitingLimits& limits);

// Pings a connection gets answered before its PIN; later ones go unanswered until it is in.
inline constexpr int kMaxPongsBeforePin = 8;

// Lines that connections without the right PIN cause, over all of them: at most this many per
// window (judged by the host's clock); the others are counted in one line when the window ends.
inline constexpr int kStrangerLinesPerWindow = 10;
inline constexpr std::chrono::seconds kStrangerLogWindow{10};

// Wrong PINs, per source and over all sources.
//
// Per source: five failures, each less than 60 s after the one before, lock the source out until
// 60 s after the fifth.
//
// Overall: every wrong PIN takes one from a budget of `budgetBurst` that refills by one each
// `budgetRefill`. While the budget is spent, a source that has given a wrong PIN within the last
// `memory` gets no verdict; a source with no wrong PIN on record (a viewer that knows the PIN,
// typically) still gets one, and its failure goes on record. Sources are remembered for `memory`
// up to `capacity` of them; when the table is full nobody unknown is judged beyond the budget, so
// many addresses do not buy many guesses. At most 1440 + 1024 verdicts a day: the 10^6 PINs
// take more than a year to try, while the right PIN gets in from any source not on record.
//
// Refilled units go to sources on record in turn: one refused for want of budget joins the end of
// a queue of claims, and a unit goes to the first claim in it (then to anybody once the queue is
// empty). A claim holds only while its source keeps asking: a unit that becomes whole waits up to
// `claimHeld` for the first claimant (one that asked within `claimHeld` before it), and a claim not
// renewed for longer than `claimHeld` after that is dropped when it comes to the front. So a
// source that retries every `claimHeld` or sooner keeps its turn, sources that stopped asking
// hold each unit back for `claimHeld` at most, and once an attack ends the next refilled unit goes
// to whoever asks (a viewer from a new address too).
// While a claim holds, a first try from a source not on record is free, bounded by the table. So
// one busy guesser cannot take every unit while a user who mistyped once and keeps trying waits
// for a whole day.
//
// A source that gave the right PIN within `trustFor` is judged whatever the budget and the table
// say (its own five-a-minute lock-out still holds), until it gives `trustedFailures` wrong PINs
// without a right one; it is told from others by its exact key, never by its network. Up to
// `capacity` such sources are remembered, the oldest forgotten first.
//
// IPv6 sources come as /64s. A /48 is one site: once `groupAfter` of its /64s have records, its
// other /64s count as the /48. A /32 is a whole provider, whose /48s (and the /64s a mobile carrier
// hands out across them) are many customers: its keys keep records of their own until half the
// table's records are under it, and only then do its other keys count as the /32. So a viewer from
// a /48 that never guessed is judged at once while others of its provider guess, as long as the
// table has room; one provider cannot take more than half the table, and another network's viewers
// stay apart.
// Not thread-safe: the host calls it under its lock.
class PinLockout {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr int maxFailures = 5;
  static constexpr std::chrono::seconds window{60};
  static constexpr int budgetBurst = 30;
  static constexpr std::chrono::seconds budgetRefill{60};
  static constexpr std::chrono::hours memory{24};
  static constexpr std::chrono::seconds claimHeld{10};
  static constexpr std::chrono::hours trustFor{24 * 30};
  static constexpr int trustedFailures = 10;
  static constexpr int groupAfter = 16;

  enum class Verdict { judge, lockedOut, budgetSpent };

  explicit PinLockout(Clock clock = std::chrono::steady_clock::now, std::size_t capacity = 1024);

  // Whether the PIN of a hello from `key` may be looked at; before looking at it.
  Verdict check(const std::string& key);
  // A wrong PIN from `key` was judged.
  void recordFailure(const std::string& key);
  // The right PIN from `key`: its record goes, and it is trusted from now on.
  void clear(const std::string& key);

  std::size_t size() const { return records_.size(); }
  // The failures of `key`'s current run (none once 60 s have passed since its last).
  std::optional<int> failures(const std::string& key) const;
  double budgetLeft();

  // The network a key's failures count against once it has many on record: a /64's /48, a /48's
  // /32; none for anything else.
  static std::optional<std::string> networkOf(const std::string& key);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Record {
    int count = 0;  // of the current run
    TimePoint last;
    std::uint64_t ticket = 0;  // its place in claims_; 0 when it claims nothing
    TimePoint askedAt;         // its last hello that asked for a unit (what holds its claim)
  };
  struct Trust {
    TimePoint at;      // its last right PIN
    int failures = 0;  // since then
    Record run;        // its lock-out run: a trusted source is kept out of the table
  };
  using Records = std::map<std::string, Record>;

  void refill(TimePoint now);
  // Forgets sources with no wrong PIN for `memory`; whether there is room for another.
  bool makeRoom(TimePoint now);
  // The key whose record stands for `key`: its own, or its network's once that counts as one.
  std::string recordKey(const std::string& key) const;
  bool countsAsOne(const std::string& network) const;
  // Records under one /32 before it counts as one: half the table.
  std::size_t providerShare() const { return std::max<std::size_t>(capacity_ / 2, 1); }
  Records::iterator addRecord(const std::string& key);
  void countRecord(const std::string& key, int change);
  void eraseRecord(Records::iterator it);
  bool trusted(const std::string& key, TimePoint now);
  // The record key of the first claim still held, after dropping those in front of it that
  // were not renewed for `claimHeld`; null when none holds.
  const std::string* heldClaim(TimePoint now);
  // Whether a claim on record still holds its place at the front.
  bool holds(const Record& record, TimePoint now) const;
  // Puts it at the end of the queue of claims unless it is in it already.
  void claim(Records::iterator it);
  void unclaim(Records::iterator it);

  Clock clock_;
  std::size_t capacity_;
  Records records_;
  std::map<std::uint64_t, std::string> claims_;  // ticket → record key, in the order claimed
  std::uint64_t nextTicket_ = 1;
  std::map<std::string, int> beneath_;  // network (/48 or /32) → records under it
  std::map<std::string, Trust> trusted_;
  double budget_ = budgetBurst;
  TimePoint refilledAt_;
  TimePoint sweptAt_;
  TimePoint readyAt_;  // when the budget last became a whole unit again
};

// The last captured picture and its refreshes. A screen that stops changing sends nothing more,
// yet the encoder's last pictures of it are its blurriest; once the screen has been still for
// `stillAfter`, each call of `due` hands the picture out again, one frame period later than the one
// before, at most `maxRefreshes` times, until the next capture. `restart` starts the count again
// for a viewer that joins a still screen, which would otherwise see nothing until it changes.
// Captures are numbered: an encode of a number lower than the last one encoded would put an older
// picture back on the screen (a refresh taken just before a newer capture overtook it), and
// `admit` refuses it. The time is passed in, so tests choose it. Not thread-safe: the host keeps
// the capture side and `admit` under locks of their own.
class StillScreenRefresh {
 public:
  static constexpr std::chrono::milliseconds stillAfter{200};
  static constexpr int maxRefreshes = 6;

  struct Refresh {
    VideoFramePtr frame;
    std::int64_t ptsNanos = 0;
    std::uint64_t sequence = 0;
  };

  explicit StillScreenRefresh(int fps) : framePeriodNanos_(1'000'000'000LL / (fps > 0 ? fps : 1)) {}

  // A new picture from the capture; returns its number.
  std::uint64_t captured(VideoFramePtr frame, std::int64_t ptsNanos, std::chrono::steady_clock::time_point now);
  std::optional<Refresh> due(std::chrono::steady_clock::time_point now);
  void restart() { refreshesSent_ = 0; }
  // The capture ended: nothing is left to refresh. Numbers keep counting up.
  void clear();

  // Whether an encode of picture `sequence` may go ahead; records it when it may.
  bool admit(std::uint64_t sequence);

 private:
  std::int64_t framePeriodNanos_;
  VideoFramePtr frame_;
  std::int64_t ptsNanos_ = 0;
  std::chrono::steady_clock::time_point capturedAt_{};
  int refreshesSent_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t lastAdmitted_ = 0;
};

// What the user and a refused viewer are told when the capture cannot start.
std::string captureErrorText(const HostError& error);

// The status text for a listener that failed with `posixError` (0 when none) and `description`.
std::string listenerErrorText(int posixError, const std::string& description);

}  // namespace veltrune::rd
