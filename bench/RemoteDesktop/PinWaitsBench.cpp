// How long the wrong-PIN rules make a viewer wait while others guess, on a clock of its own (no
// network: the rules alone, second by second, as the host calls them).
//
//   turns      G guessers (IPv4 addresses) ask once a second each, as fast as is worth it, so the
//              overall budget stays spent; a minute after it is spent a viewer mistypes once,
//              then tries again every T s (--every T, 10 by default) with the right PIN: the
//              time from its typo until it is judged. Beside it, the first hello of a viewer from a new address and that of
//              one that gave the right PIN before.
//   provider   N /48s of one /32 guess, each once every 2 s, from one /64 each or from a new /64
//              every time; a viewer from another /48 of that /32, one that never guessed, tries
//              every T s: the time until it is judged (0: at once).
//
// Each figure is taken at R moments (--rounds R), the viewer's first hello a second apart from
// one round to the next, and given as median and maximum.
//
// Usage: bench_rd_pin_waits [--case turns|provider|all] [--every T] [--rounds R]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostRules.h"

namespace {

using namespace std::chrono_literals;
using veltrune::rd::PinLockout;
using Clock = std::chrono::steady_clock;

constexpr int kLimit = 2 * 3600;  // s: a wait longer than this is reported as such

struct Figures {
  std::vector<int> waits;  // s; kLimit when never judged
  std::string text() const {
    std::vector<int> sorted = waits;
    std::sort(sorted.begin(), sorted.end());
    auto show = [](int s) { return s >= kLimit ? std::string("over 2 h") : std::to_string(s) + " s"; };
    return "median " + show(sorted[sorted.size() / 2]) + ", max " + show(sorted.back());
  }
};

// One round of the turns case; the wait in s, or kLimit.
int turnsRound(int guessers, int every, int offset, int& newJudged, int& trustedJudged) {
  Clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[&] { return now; }};
  lockout.clear("198.51.100.1");  // a viewer that got in before
  auto guess = [&] {
    for (int g = 0; g < guessers; ++g) {
      const std::string key = "203.0.113." + std::to_string(g + 1);
      if (lockout.check(key) == PinLockout::Verdict::judge) lockout.recordFailure(key);
    }
  };
  // The guessers spend the budget (one of them, held to five a minute, takes minutes), and keep at
  // it for a while before the viewer comes.
  int second = 0;
  for (; lockout.budgetLeft() >= 1 && second < kLimit; ++second, now += 1s) guess();
  const int typoAt = second + 60 + offset;
  for (; second < typoAt; ++second, now += 1s) guess();
  if (lockout.check("192.0.2.9") == PinLockout::Verdict::judge) lockout.recordFailure("192.0.2.9");  // the typo
  newJudged += lockout.check("192.0.2.77") == PinLockout::Verdict::judge ? 1 : 0;
  trustedJudged += lockout.check("198.51.100.1") == PinLockout::Verdict::judge ? 1 : 0;
  for (int waited = 1; waited < kLimit; ++waited) {
    now += 1s;
    guess();
    if (waited % every == 0 && lockout.check("192.0.2.9") == PinLockout::Verdict::judge) return waited;
  }
  return kLimit;
}

// One round of the provider case; the wait in s (0: judged at its first hello), or kLimit.
int providerRound(int networks, bool newSlash64, int every, int offset) {
  Clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[&] { return now; }};
  int guesses = 0;
  char key[64];
  auto guess = [&](int second) {
    if (second % 2 != 0) return;
    for (int n = 0; n < networks; ++n) {
      std::snprintf(key, sizeof key, "2001:db8:%x:%x::/64", 0x100 + n, newSlash64 ? guesses : 1);
      if (lockout.check(key) == PinLockout::Verdict::judge) lockout.recordFailure(key);
    }
    ++guesses;
  };
  const int arrivesAt = 600 + offset;
  for (int second = 0; second < arrivesAt; ++second, now += 1s) guess(second);
  const std::string viewer = "2001:db8:f00d:1::/64";
  for (int waited = 0; waited < kLimit; ++waited) {
    if (waited % every == 0 && lockout.check(viewer) == PinLockout::Verdict::judge) return waited;
    now += 1s;
    guess(arrivesAt + waited + 1);
  }
  return kLimit;
}

}  // namespace

int main(int argc, char** argv) {
  int every = 10;
  int rounds = 15;
  std::string which = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--every") every = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--case") which = argv[i + 1];
  }
  std::printf("the viewer tries every %d s; %d rounds each\n", every, rounds);
  for (const int guessers : {1, 4, 16}) {
    if (which == "provider") break;
    Figures figures;
    int newJudged = 0;
    int trustedJudged = 0;
    for (int r = 0; r < rounds; ++r) figures.waits.push_back(turnsRound(guessers, every, r, newJudged, trustedJudged));
    std::printf("turns: %2d guessers asking every second; a viewer with one wrong PIN on record is judged after %s; "
                "a new address judged at once in %d of %d, a viewer that got in before in %d of %d\n",
                guessers, figures.text().c_str(), newJudged, rounds, trustedJudged, rounds);
  }
  for (const bool newSlash64 : {false, true}) {
    if (which == "turns") break;
    for (const int networks : {16, 17, 30, 31, 64, 512, 600}) {
      Figures figures;
      for (int r = 0; r < rounds; ++r) figures.waits.push_back(providerRound(networks, newSlash64, every, r));
      std::printf("provider: %3d /48s of one /32 guessing every 2 s, %s; a viewer from another of its /48s is judged after %s\n",
                  networks, newSlash64 ? "a new /64 each guess" : "one /64 each", figures.text().c_str());
    }
  }
  return 0;
}
