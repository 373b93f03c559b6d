// The host's rules without a network: environment readers, bit rate, PIN comparison, lock-out
// keys, the lock-out table with an injected clock and the still-screen refresh with chosen times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "App/RemoteDesktop/HostRules.h"

namespace veltrune::rd {
namespace {

using namespace std::chrono_literals;

TEST(HostRules, MaxLongEdgeReadsOnlyAPlainSignedInteger) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {nullptr, 0}, {"", 0}, {"1920", 1920}, {"+1280", 1280}, {"-5", -5}, {" 1920", 0}, {"1920 ", 0}, {"19.5", 0},
      {"0x10", 0}, {"+", 0}, {"9223372036854775807", INT_MAX}, {"-9223372036854775808", INT_MIN},
      {"9223372036854775808", 0}, {"1e3", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(maxLongEdgeFromText(c.text), c.expected) << (c.text ? c.text : "(absent)");
}

TEST(HostRules, BitsPerPixelReadsLikeStrtodInTheCLocale) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {nullptr, 0.15}, {"", 0.15}, {"0.2", 0.2}, {"+0.3", 0.3}, {"1e-1", 0.1}, {"0x1p-3", 0.125}, {" 0.2", 0.15},
      {"0.2 ", 0.15}, {"0,2", 0.15}, {"inf", 0.15}, {"nan", 0.15}, {"1e999", 0.15}, {"-2", -2}, {"abc", 0.15},
  };
  for (const Case& c : cases) EXPECT_EQ(bitsPerPixelFromText(c.text), c.expected) << (c.text ? c.text : "(absent)");
}

TEST(HostRules, SettingsReadTheEnvironmentAfreshEachTime) {
  setenv("TAVRELLE_MAX_EDGE", "1280", 1);
  setenv("TAVRELLE_BPP", "0.25", 1);
  HostSettings s = hostSettingsFromEnvironment("123456", std::string("10.8.0.5"));
  EXPECT_EQ(s.port, 47801);
  EXPECT_EQ(s.fps, 30);
  EXPECT_EQ(s.maxLongEdge, 1280);
  EXPECT_EQ(s.bitsPerPixel, 0.25);
  EXPECT_EQ(s.pin, "123456");
  EXPECT_EQ(s.bindAddress, "10.8.0.5");
  unsetenv("TAVRELLE_MAX_EDGE");
  setenv("TAVRELLE_BPP", " 0.25", 1);
  s = hostSettingsFromEnvironment("123456", std::nullopt);
  EXPECT_EQ(s.maxLongEdge, 0);
  EXPECT_EQ(s.bitsPerPixel, 0.15);
  EXPECT_FALSE(s.bindAddress);
  unsetenv("TAVRELLE_BPP");
}

TEST(HostRules, BitRateIsClampedBeforeItBecomesAnInteger) {
  EXPECT_EQ(videoBitRate(1920, 1080, 30, 0.15), 9'331'200);
  EXPECT_EQ(videoBitRate(3840, 2160, 30, 0.15), 37'324'800);
  EXPECT_EQ(videoBitRate(1024, 768, 30, 0.15), 4'000'000);
  EXPECT_EQ(videoBitRate(5120, 2880, 30, 0.15), 40'000'000);
  // Factors whose product has no integer form still give a rate in range.
  EXPECT_EQ(videoBitRate(1920, 1080, 30, 1e300), 40'000'000);
  EXPECT_EQ(videoBitRate(1920, 1080, 30, -1), 4'000'000);
}

TEST(HostRules, ConstantTimeEqualsComparesBytes) {
  EXPECT_TRUE(constantTimeEquals("123456", "123456"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("123456", "1234567"));
  EXPECT_FALSE(constantTimeEquals("123456", "123457"));
  EXPECT_FALSE(constantTimeEquals("", "1"));
}

TEST(HostRules, LockoutKeyIsTheAddressOrTheIpv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5:52311", "10.0.0.5"},
      {"[fd00::1]:4000", "fd00::/64"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:2", "2001:db8:1:2::/64"},  // another machine of the same /64: the same key
      {"[2001:db8:1:3::9]:2", "2001:db8:1:3::/64"},
      {"[::ffff:192.168.1.7]:5000", "192.168.1.7"},  // IPv4 through a dual-stack listener
      {"[not an address]:1", "[not an address]"},
      {"nocolon", "nocolon"},
  };
  for (const auto& [peer, key] : cases) EXPECT_EQ(lockoutKey(peer), key) << peer;
}

// Waiting places: a share per source, within which a source makes its own room, a total, and no
// other source's place taken before its peer could have said hello. Limits of 4 places, 2 per
// source, a 2 s hello delay; places listed oldest first.
struct PlaceCase {
  const char* name;
  std::vector<std::tuple<const char*, int, bool>> waiting;  // owner, age in ms, answered
  const char* newcomer;
  std::optional<std::size_t> take;  // none and no drop: there is room
  bool drop;
};

TEST(HostRules, ChoosePlaceKeepsYoungPlacesAndSharesThePlacesOutBySource) {
  const WaitingLimits limits{4, 2, 2000ms};
  const std::string a64 = placeKey("2001:db8:1:1::/64");
  const std::string b64 = placeKey("2001:db8:1:2::/64");
  const std::string c64 = placeKey("2001:db8:1:3::/64");
  const PlaceCase cases[] = {
      {"room left", {{"a", 5000, false}}, "b", std::nullopt, false},
      {"past its share it takes its own oldest place", {{"a", 3000, false}, {"b", 3000, false}, {"a", 2500, false}}, "a", 0, false},
      {"past its share it takes its own oldest place however young", {{"b", 5000, false}, {"a", 1000, false}, {"a", 500, false}}, "a", 1, false},
      {"past its share its own answered place goes first", {{"a", 1000, false}, {"b", 5000, false}, {"a", 10, true}}, "a", 2, false},
      {"past its share it never takes another source's place", {{"b", 5000, false}, {"c", 5000, false}, {"a", 0, false}, {"a", 0, false}}, "a", 2, false},
      {"full: the oldest old place of the source that holds the most",
       {{"b", 5000, false}, {"a", 4000, false}, {"a", 3000, false}, {"c", 3000, false}}, "d", 1, false},
      {"full: the biggest source's young places are passed over",
       {{"b", 5000, false}, {"a", 1000, false}, {"a", 900, false}, {"c", 3000, false}}, "d", 0, false},
      {"full: nobody holds more than the newcomer's source",
       {{"a", 5000, false}, {"b", 5000, false}, {"c", 5000, false}, {"d", 5000, false}}, "a", std::nullopt, true},
      {"full of young places", {{"a", 1900, false}, {"b", 1000, false}, {"c", 500, false}, {"d", 0, false}}, "e", std::nullopt, true},
      {"an answered place may go at once",
       {{"a", 100, true}, {"b", 500, false}, {"c", 500, false}, {"d", 500, false}}, "e", 0, false},
      {"the /64s of one /48 share its share", {{a64.c_str(), 3000, false}, {b64.c_str(), 500, false}}, c64.c_str(), 0, false},
  };
  const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  for (const PlaceCase& c : cases) {
    std::vector<WaitingPlace> waiting;
    for (const auto& [owner, ageMs, answered] : c.waiting) {
      waiting.push_back({owner, now - std::chrono::milliseconds(ageMs), answered});
    }
    const PlaceChoice choice = choosePlace(waiting, c.newcomer, now, limits);
    EXPECT_EQ(choice.take, c.take) << c.name;
    EXPECT_EQ(choice.drop, c.drop) << c.name;
  }
  EXPECT_EQ(a64, "2001:db8:1::/48");
  EXPECT_EQ(placeKey("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(placeKey("[not an address]"), "[not an address]");
}

class LockoutTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[this] { return now; }, 40};
  using Verdict = PinLockout::Verdict;

  bool lockedOut(const std::string& key) { return lockout.check(key) == Verdict::lockedOut; }

  // Spends the whole overall budget, one wrong PIN from each of as many other sources.
  void spendBudget(const std::string& prefix) {
    for (int i = 0; i < PinLockout::budgetBurst; ++i) lockout.recordFailure(prefix + std::to_string(i));
  }
};

TEST_F(LockoutTest, FiveFailuresLockForSixtySecondsAfterTheFifth) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(lockedOut("a"));
    lockout.recordFailure("a");
    now += 10s;
  }
  now += 20s;  // 30 s after the fifth
  EXPECT_TRUE(lockedOut("a"));
  EXPECT_FALSE(lockedOut("b")) << "other addresses are not affected";
  now += 31s;  // 61 s after the fifth
  EXPECT_FALSE(lockedOut("a"));
  EXPECT_FALSE(lockout.failures("a")) << "the run is over";
}

TEST_F(LockoutTest, AnOldRunOfFailuresStartsAgainAtOne) {
  for (int i = 0; i < 4; ++i) lockout.recordFailure("a");
  now += 61s;
  lockout.recordFailure("a");
  EXPECT_EQ(lockout.failures("a"), 1);
  EXPECT_FALSE(lockedOut("a"));
}

TEST_F(LockoutTest, WithTheBudgetSpentOnlySourcesWithoutAWrongPinOnRecordAreJudged) {
  spendBudget("s");
  EXPECT_LT(lockout.budgetLeft(), 1);
  EXPECT_EQ(lockout.check("s0"), Verdict::budgetSpent) << "it gave a wrong PIN a moment ago";
  EXPECT_EQ(lockout.check("new"), Verdict::judge) << "a source with nothing on record still gets a verdict";
  lockout.recordFailure("new");
  EXPECT_EQ(lockout.check("new"), Verdict::budgetSpent) << "one verdict, then it is on record";
  lockout.clear("ok");
  EXPECT_EQ(lockout.check("ok"), Verdict::judge);

  now += PinLockout::budgetRefill;
  EXPECT_EQ(lockout.check("s0"), Verdict::judge) << "the budget refills one a minute";
  lockout.recordFailure("s0");
  EXPECT_EQ(lockout.check("s1"), Verdict::budgetSpent);

  // A day later the budget is whole again and the sources are forgotten: spent once more by
  // others, it leaves "s1" its verdict.
  now += PinLockout::memory;
  spendBudget("t");
  EXPECT_EQ(lockout.check("s1"), Verdict::judge);
  EXPECT_EQ(lockout.check("t0"), Verdict::budgetSpent);
}

TEST_F(LockoutTest, AFullTableJudgesNobodyUnknownBeyondTheBudget) {
  spendBudget("s");  // 30 of the 40 places
  for (int i = 0; i < 10; ++i) lockout.recordFailure("extra" + std::to_string(i));  // first tries
  EXPECT_EQ(lockout.size(), 40u);
  EXPECT_EQ(lockout.check("new"), Verdict::budgetSpent) << "its failure could not be remembered";
  now += PinLockout::budgetRefill;
  EXPECT_EQ(lockout.check("paid"), Verdict::judge) << "a refilled token still buys anyone a verdict";
  lockout.recordFailure("paid");
  EXPECT_EQ(lockout.size(), 40u) << "but the table does not grow";
  EXPECT_EQ(lockout.check("paid"), Verdict::budgetSpent);
  now += PinLockout::memory;
  now += PinLockout::window;
  spendBudget("t");
  EXPECT_LE(lockout.size(), 40u);
  EXPECT_TRUE(lockout.failures("t29")) << "a day on, the old records made room";
  EXPECT_FALSE(lockout.failures("s0"));
}

// A viewer that has given the right PIN is judged whatever strangers did to the budget and the
// table; its own wrong PINs still lock it out for a minute, and enough of them make it a stranger.
TEST_F(LockoutTest, ASourceThatGaveTheRightPinIsJudgedWhateverTheBudget) {
  lockout.clear("viewer");  // it got in once
  now += 10 * 24h;
  spendBudget("s");
  for (int i = 0; i < 10; ++i) lockout.recordFailure("extra" + std::to_string(i));  // the table is full
  EXPECT_EQ(lockout.check("stranger"), Verdict::budgetSpent);
  EXPECT_EQ(lockout.check("viewer"), Verdict::judge);
  lockout.recordFailure("viewer");  // a typo
  EXPECT_EQ(lockout.check("viewer"), Verdict::judge) << "a typo does not make it wait for the budget";
  for (int i = 0; i < 4; ++i) lockout.recordFailure("viewer");
  EXPECT_EQ(lockout.check("viewer"), Verdict::lockedOut) << "five in a minute lock it out like anyone";
  now += PinLockout::window;
  EXPECT_EQ(lockout.check("viewer"), Verdict::judge);
  lockout.clear("viewer");  // the right PIN: its failures start again from none
  for (int i = 0; i < PinLockout::trustedFailures - 1; ++i) {
    lockout.recordFailure("viewer");
    now += PinLockout::window;
  }
  spendBudget("q");
  EXPECT_EQ(lockout.check("viewer"), Verdict::judge);
  lockout.recordFailure("viewer");
  now += PinLockout::window;
  spendBudget("r");
  EXPECT_EQ(lockout.check("viewer"), Verdict::budgetSpent) << "ten wrong PINs without a right one: a stranger again";

  lockout.clear("other");
  now += PinLockout::trustFor;
  spendBudget("t");
  lockout.recordFailure("other");
  EXPECT_EQ(lockout.check("other"), Verdict::budgetSpent) << "trust lapses after thirty days";
}

// The budget is spent and guessers ask every second for every refilled unit; a user who mistyped
// once and keeps trying by hand (every 3 s, or every 10 s: as long as a claim holds) gets a verdict
// within a few refills (one per guesser and its own), not after a day.
class FairShareTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FairShareTest, GuessersCannotTakeEveryRefilledUnit) {
  const auto [guessers, userPeriod] = GetParam();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[&] { return now; }};
  lockout.recordFailure("user");  // the typo
  for (int i = 0; i < PinLockout::budgetBurst; ++i) lockout.recordFailure("spender" + std::to_string(i));
  int userVerdicts = 0;
  int guesserVerdicts = 0;
  std::optional<int> firstUserVerdict;
  for (int second = 1; second <= 3600; ++second) {
    now += 1s;
    // The guessers ask first, every second.
    for (int g = 0; g < guessers; ++g) {
      const std::string key = "guesser" + std::to_string(g);
      if (lockout.check(key) != PinLockout::Verdict::judge) continue;
      lockout.recordFailure(key);
      ++guesserVerdicts;
    }
    if (second % userPeriod == 0 && lockout.check("user") == PinLockout::Verdict::judge) {
      lockout.recordFailure("user");  // it keeps mistyping, so it keeps asking
      ++userVerdicts;
      if (!firstUserVerdict) firstUserVerdict = second;
    }
  }
  ASSERT_TRUE(firstUserVerdict) << "the guessers took every unit";
  EXPECT_LE(*firstUserVerdict, (guessers + 1) * 60 + userPeriod);
  EXPECT_GE(userVerdicts, 60 / (guessers + 1) - 2) << "its fair share of the hour's 60 units";
  EXPECT_LE(userVerdicts + guesserVerdicts, 60 + guessers + 1) << "the budget still bounds them all";
}

INSTANTIATE_TEST_SUITE_P(Guessers, FairShareTest,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::Values(3, PinLockout::claimHeld.count())));

// A user who tries again every `claimHeld`, to the second, keeps its turn whichever second its
// tries fall on against a guesser's that asks every second (and asks first when they meet): its
// claim, renewed just in time, holds. The guesser spent the budget itself, five a minute.
TEST(HostRules, AUserAskingEveryClaimHeldKeepsItsTurnWhateverTheSecond) {
  const int period = static_cast<int>(PinLockout::claimHeld.count());
  for (int offset = 0; offset < 60; ++offset) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    PinLockout lockout{[&] { return now; }};
    auto guess = [&] {
      if (lockout.check("guesser") == PinLockout::Verdict::judge) lockout.recordFailure("guesser");
    };
    while (lockout.budgetLeft() >= 1) {
      guess();
      now += 1s;
    }
    for (int i = 0; i < 60 + offset; ++i, now += 1s) guess();
    lockout.recordFailure("user");  // the typo
    std::optional<int> judgedAfter;
    for (int second = 1; second <= 3600 && !judgedAfter; ++second) {
      now += 1s;
      guess();
      if (second % period == 0 && lockout.check("user") == PinLockout::Verdict::judge) judgedAfter = second;
    }
    ASSERT_TRUE(judgedAfter) << "typo " << offset << " s into the guessing: not judged within an hour";
    EXPECT_LE(*judgedAfter, 2 * 60 + period) << "typo " << offset << " s into the guessing";
  }
}

// Claims that nobody renews must not hold refilled units back. Two ways strangers kept a viewer
// out: a guessing attack from more addresses than the table holds that then stops (the viewer,
// new, asks once a minute), and three sources on record that ask once each, 290 s apart, while a
// user who mistyped once asks every 10 s. Either viewer is judged at the first refill.
struct StoppedClaims {
  const char* name;
  int attackers;       // addresses guessing, twice a second each, for the first 40 s
  int onceEvery290s;   // sources on record that ask once each, 290 s apart
  bool viewerMistyped;  // the viewer is on record with one wrong PIN
  int viewerPeriod;    // s between the viewer's hellos
  int judgedBy;        // s after the budget was spent
};

class StoppedClaimsTest : public ::testing::TestWithParam<StoppedClaims> {};

TEST_P(StoppedClaimsTest, ClaimsNobodyRenewsCostTheOthersNothing) {
  const StoppedClaims c = GetParam();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[&] { return now; }, 1024};
  for (int i = 0; i < c.onceEvery290s; ++i) lockout.recordFailure("once" + std::to_string(i));
  for (int i = 0; lockout.budgetLeft() >= 1; ++i) lockout.recordFailure("spender" + std::to_string(i));
  now += 1s;  // the viewer's typo comes after the others' verdicts
  if (c.viewerMistyped) lockout.recordFailure("viewer");
  const auto spent = now;
  std::optional<int> judgedAt;
  for (int second = 1; second <= 1200 && !judgedAt; ++second) {
    now = spent + std::chrono::seconds(second);
    for (int half = 0; half < 2 && second <= 40; ++half) {
      for (int a = 0; a < c.attackers; ++a) {
        const std::string key = "10.9." + std::to_string(a / 250) + "." + std::to_string(a % 250);
        if (lockout.check(key) == PinLockout::Verdict::judge) lockout.recordFailure(key);
      }
    }
    if (second % 290 == 5 && second / 290 < c.onceEvery290s) lockout.check("once" + std::to_string(second / 290));
    if (second % c.viewerPeriod == 5 % c.viewerPeriod && lockout.check("viewer") == PinLockout::Verdict::judge) {
      judgedAt = second;
    }
  }
  ASSERT_TRUE(judgedAt) << c.name << ": never judged";
  EXPECT_LE(*judgedAt, c.judgedBy) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Strangers, StoppedClaimsTest,
    ::testing::Values(StoppedClaims{"AttackFromMoreAddressesThanTheTableThenAViewerFromANewAddress", 1500, 0, false, 60, 65},
                      StoppedClaims{"ThreeSourcesAskOnceEach290sApartWhileAUserWhoMistypedAsks", 0, 3, true, 10, 70}),
    [](const ::testing::TestParamInfo<StoppedClaims>& info) { return std::string(info.param.name); });

TEST(HostRules, NetworkOfAnIpv6KeyIsItsSlash48ThenItsSlash32) {
  EXPECT_EQ(PinLockout::networkOf("2001:db8:1:2::/64"), "2001:db8:1::/48");
  EXPECT_EQ(PinLockout::networkOf("2001:db8:1::/48"), "2001:db8::/32");
  EXPECT_EQ(PinLockout::networkOf("2001:db8::/32"), std::nullopt);
  EXPECT_EQ(PinLockout::networkOf("10.0.0.5"), std::nullopt);
  EXPECT_EQ(PinLockout::networkOf("[not an address]"), std::nullopt);
  EXPECT_EQ(PinLockout::networkOf("nonsense/64"), std::nullopt);
}

// One /48 holds 65,536 /64s and one /32 65,536 /48s: guessing from all of them must not fill the
// table, or viewers from elsewhere would get no verdict while the budget is spent.
TEST(HostRules, OneIpv6NetworkCannotFillTheTable) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[&] { return now; }};
  auto guess = [&](const std::string& key) {
    if (lockout.check(key) == PinLockout::Verdict::judge) lockout.recordFailure(key);
  };
  char key[64];
  for (int i = 0; i < 65536; ++i) {
    std::snprintf(key, sizeof key, "2001:db8:1:%x::/64", i);
    guess(key);
    if (i % 64 == 0) now += 1s;
  }
  EXPECT_LE(lockout.size(), std::size_t(PinLockout::groupAfter + 1));
  EXPECT_NE(lockout.check("2001:db8:1:ffff::/64"), PinLockout::Verdict::judge) << "it counts as its /48";
  EXPECT_EQ(lockout.check("2001:db8:2:1::/64"), PinLockout::Verdict::judge) << "another /48 has its first try";
  EXPECT_EQ(lockout.check("192.0.2.7"), PinLockout::Verdict::judge);
  for (int i = 0; i < 65536; ++i) {
    std::snprintf(key, sizeof key, "2001:db8:%x:1::/64", i);
    guess(key);
    if (i % 64 == 0) now += 1s;
  }
  EXPECT_LE(lockout.size(), std::size_t(1024 / 2 + 1)) << "a whole provider takes at most half the table";
  EXPECT_EQ(lockout.check("192.0.2.7"), PinLockout::Verdict::judge) << "an IPv4 viewer is still judged";
  // A viewer of a grouped /64 that knows the PIN is trusted by its own /64, not by the network.
  lockout.clear("2001:db8:1:ffff::/64");
  EXPECT_EQ(lockout.check("2001:db8:1:ffff::/64"), PinLockout::Verdict::judge);
  EXPECT_NE(lockout.check("2001:db8:1:fffe::/64"), PinLockout::Verdict::judge);
}

// A /32 is a whole provider: a mobile carrier hands its customers /64s across many /48s of one
// /32. Guessers in some of its /48s, one wrong PIN every 2 s each for half an hour, must not keep a
// viewer from another of its /48s (one that never guessed) waiting while the table has room: it is
// judged at once, as a new IPv4 address is. Guessers that take a new /64 for every guess fill their
// /48s' 17 records each; a whole /32 of them still takes no more than half the table, and then its
// other keys wait with them, while everybody else stays apart.
struct ProviderCase {
  const char* name;
  int networks;       // guessing /48s
  bool newSlash64;    // each guess from another /64 of its /48
  const char* slash32;  // theirs: "2001:db8" is the viewer's provider
  bool viewerJudged;  // a viewer from a /48 of 2001:db8::/32 that never guessed
};

void PrintTo(const ProviderCase& c, std::ostream* out) { *out << c.name; }

class ProviderTest : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderTest, GuessersInAProvidersSlash48sKeepNoOtherSlash48Waiting) {
  const ProviderCase c = GetParam();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  const std::size_t capacity = 1024;
  PinLockout lockout{[&] { return now; }, capacity};
  char key[64];
  int guesses = 0;
  int viewers = 0;
  int viewersJudged = 0;
  int ipv4Judged = 0;
  for (int second = 0; second < 1800; ++second, now += 1s) {
    if (second % 2 == 0) {
      for (int n = 0; n < c.networks; ++n) {
        std::snprintf(key, sizeof key, "%s:%x:%x::/64", c.slash32, 0x100 + n, c.newSlash64 ? guesses : 1);
        if (lockout.check(key) == PinLockout::Verdict::judge) lockout.recordFailure(key);
      }
      ++guesses;
    }
    if (second % 60 == 30) {
      // Each time a viewer from a /48 nobody has used, and one from an IPv4 address.
      std::snprintf(key, sizeof key, "2001:db8:%x:1::/64", 0xf000 + viewers);
      ++viewers;
      viewersJudged += lockout.check(key) == PinLockout::Verdict::judge ? 1 : 0;
      ipv4Judged += lockout.check("192.0.2." + std::to_string(viewers)) == PinLockout::Verdict::judge ? 1 : 0;
    }
  }
  EXPECT_LT(lockout.budgetLeft(), 1) << "the guessers spend the budget";
  EXPECT_EQ(viewersJudged, c.viewerJudged ? viewers : 0) << c.name << ": of " << viewers << " viewers";
  EXPECT_EQ(ipv4Judged, viewers) << c.name;
  EXPECT_LE(lockout.size(), capacity / 2 + 2) << c.name << ": one provider's guessers take at most half the table";
}

INSTANTIATE_TEST_SUITE_P(
    Guessers, ProviderTest,
    ::testing::Values(ProviderCase{"Sixteen", 16, false, "2001:db8", true},
                      ProviderCase{"Seventeen", 17, false, "2001:db8", true},
                      ProviderCase{"SixtyFour", 64, false, "2001:db8", true},
                      ProviderCase{"SixtyFourOfAnotherProvider", 64, false, "2001:db9", true},
                      ProviderCase{"SeventeenOnANewSlash64EachGuess", 17, true, "2001:db8", true},
                      ProviderCase{"SixtyFourOnANewSlash64EachGuess", 64, true, "2001:db8", false},
                      ProviderCase{"SixtyFourOfAnotherProviderOnANewSlash64EachGuess", 64, true, "2001:db9", true}),
    [](const ::testing::TestParamInfo<ProviderCase>& info) { return std::string(info.param.name); });

// A day of guessing from many addresses as fast as the rules allow: what it buys is bounded by
// the budget, the day's first tries and the table, so the 10^6 PINs take more than a year; with
// fewer addresses than the table holds, a viewer that knows the PIN is judged throughout.
struct GuessingDay {
  int sources;
  int maxVerdicts;
  bool viewerJudged;
};

class GuessingDayTest : public ::testing::TestWithParam<GuessingDay> {};

TEST_P(GuessingDayTest, VerdictsPerDayAreBounded) {
  const GuessingDay day = GetParam();
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[&] { return now; }};
  int verdicts = 0;
  int next = 0;
  bool viewerAlwaysJudged = true;
  for (int second = 0; second < 24 * 3600; ++second) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string source = "a" + std::to_string(next++ % day.sources);
      if (lockout.check(source) != PinLockout::Verdict::judge) continue;
      ++verdicts;
      lockout.recordFailure(source);
    }
    if (second % 3600 == 1800) viewerAlwaysJudged = viewerAlwaysJudged && lockout.check("viewer") == PinLockout::Verdict::judge;
    now += 1s;
  }
  EXPECT_LE(verdicts, day.maxVerdicts);
  EXPECT_GT(1'000'000 / verdicts, 365) << "days to try every PIN";
  if (day.viewerJudged) {
    EXPECT_TRUE(viewerAlwaysJudged);
  }
}

// The same day from the 65,536 /64s of one /48, two guesses a second: bounded like a few sources,
// and an IPv4 viewer is judged throughout.
TEST(HostRules, AGuessingDayFromOneIpv6NetworkIsBounded) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[&] { return now; }};
  int verdicts = 0;
  bool viewerAlwaysJudged = true;
  char key[64];
  for (int second = 0, next = 0; second < 24 * 3600; ++second) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::snprintf(key, sizeof key, "2001:db8:7:%x::/64", next++ % 65536);
      if (lockout.check(key) != PinLockout::Verdict::judge) continue;
      ++verdicts;
      lockout.recordFailure(key);
    }
    if (second % 3600 == 1800) viewerAlwaysJudged = viewerAlwaysJudged && lockout.check("192.0.2.7") == PinLockout::Verdict::judge;
    now += 1s;
  }
  EXPECT_LE(verdicts, 30 + 1440 + 2 * PinLockout::groupAfter);
  EXPECT_TRUE(viewerAlwaysJudged);
}

INSTANTIATE_TEST_SUITE_P(Guessers, GuessingDayTest,
                         ::testing::Values(GuessingDay{20, 30 + 1440 + 20, true},
                                           GuessingDay{5000, 30 + 1440 + 1024, false}));

// The capture thread, the refresh timer and the encoder's lock run these steps in whatever order
// the threads reach them; here the test chooses the order and the time.
class StillScreenRefreshTest : public ::testing::Test {
 protected:
  static VideoFramePtr picture() { return std::make_shared<const VideoFrame>(); }
  std::chrono::steady_clock::time_point t0{std::chrono::hours(1000)};
  StillScreenRefresh refresh{30};
};

TEST_F(StillScreenRefreshTest, AStillPictureIsHandedOutSixTimesAFramePeriodApartAndSixMoreForAJoin) {
  EXPECT_FALSE(refresh.due(t0)) << "nothing captured yet";
  const VideoFramePtr a = picture();
  const std::uint64_t sequence = refresh.captured(a, 5'000, t0);
  EXPECT_FALSE(refresh.due(t0 + 199ms)) << "not still long enough";
  for (int i = 1; i <= 6; ++i) {
    auto r = refresh.due(t0 + 200ms + i * 100ms);
    ASSERT_TRUE(r) << "refresh " << i;
    EXPECT_EQ(r->frame, a);
    EXPECT_EQ(r->ptsNanos, 5'000 + i * 33'333'333LL);
    EXPECT_EQ(r->sequence, sequence);
  }
  EXPECT_FALSE(refresh.due(t0 + 10s)) << "a still screen is not refreshed for ever";
  refresh.restart();  // a viewer joins
  for (int i = 7; i <= 12; ++i) {
    auto r = refresh.due(t0 + 10s + i * 100ms);
    ASSERT_TRUE(r) << "refresh " << i << " for the viewer that joined";
    EXPECT_EQ(r->ptsNanos, 5'000 + i * 33'333'333LL);
  }
  EXPECT_FALSE(refresh.due(t0 + 20s)) << "and again no more";

  const VideoFramePtr b = picture();
  refresh.captured(b, 9'000'000'000, t0 + 11s);
  EXPECT_FALSE(refresh.due(t0 + 11s + 100ms)) << "a new capture waits for the screen to be still again";
  auto r = refresh.due(t0 + 11s + 200ms);
  ASSERT_TRUE(r) << "and has six refreshes of its own";
  EXPECT_EQ(r->frame, b);
  refresh.clear();
  EXPECT_FALSE(refresh.due(t0 + 12s)) << "nothing to refresh once the capture ended";
}

TEST_F(StillScreenRefreshTest, ARefreshOvertakenByANewerCaptureIsSkipped) {
  const std::uint64_t first = refresh.captured(picture(), 0, t0);
  EXPECT_TRUE(refresh.admit(first));  // the capture thread encodes it
  // The timer takes a refresh of the first picture, and before it reaches the encoder the
  // capture thread captures and encodes a newer one.
  auto stale = refresh.due(t0 + 250ms);
  ASSERT_TRUE(stale);
  const VideoFramePtr newer = picture();
  const std::uint64_t second = refresh.captured(newer, 1'000, t0 + 260ms);
  EXPECT_TRUE(refresh.admit(second));
  EXPECT_FALSE(refresh.admit(stale->sequence)) << "the older picture must not replace the newer one";
  // Refreshes of the newest picture go on, as often as they come.
  auto current = refresh.due(t0 + 500ms);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->frame, newer);
  EXPECT_TRUE(refresh.admit(current->sequence));
  EXPECT_TRUE(refresh.admit(current->sequence));
  // Numbers keep counting across a capture that ended, so the next capture's pictures get in.
  refresh.clear();
  EXPECT_TRUE(refresh.admit(refresh.captured(picture(), 0, t0 + 1s)));
}

TEST(HostRules, ErrorTexts) {
  EXPECT_EQ(captureErrorText(HostError::noDisplay()), "采集屏幕失败：no shareable display found");
  EXPECT_EQ(captureErrorText(HostError::capture("x")), "采集屏幕失败：capture: x");
  EXPECT_EQ(listenerErrorText(EADDRINUSE, "whatever"), "47801 端口被占用，稍后会自动重试。");
  EXPECT_EQ(listenerErrorText(0, "permission denied"), "permission denied");
}

}  // namespace
}  // namespace veltrune::rd
