#pragma once
// The tests' one bound for what must happen: a socket that must come, a reply, a window, a
// process, a file, a log line. A wait ends as soon as it happens and gives up only after
// mustHappenWithin(): 30 s, and more under the sanitizers, whose builds run several times slower.
// A test that could fail because a loaded machine took long is a fault; this bound is what keeps
// load from failing it. (Waits that check that something does NOT happen are bounded quiet periods
// and stay short; each says why load cannot make it pass wrongly.)
//
// No Qt here: the sanitizer builds have none. Qt's form, which runs the event loop while it waits,
// is in tests/Support/QtWait.h.

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define VELTRUNE_TESTS_UNDER_TSAN 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELTRUNE_TESTS_UNDER_ASAN 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) && !defined(VELTRUNE_TESTS_UNDER_TSAN)
#define VELTRUNE_TESTS_UNDER_TSAN 1
#endif
#if __has_feature(address_sanitizer) && !defined(VELTRUNE_TESTS_UNDER_ASAN)
#define VELTRUNE_TESTS_UNDER_ASAN 1
#endif
#endif

namespace veltrune::testing {

// How many times slower than the default build this build runs. tests/CMakeLists' test time-outs
// are scaled by the same factor (cmake/Veltrune.cmake).
#if defined(VELTRUNE_TESTS_UNDER_TSAN)
inline constexpr int kSanitizerSlowdown = 4;
#elif defined(VELTRUNE_TESTS_UNDER_ASAN)
inline constexpr int kSanitizerSlowdown = 2;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// How long a wait for what must happen goes on before the test fails.
constexpr std::chrono::milliseconds mustHappenWithin() { return std::chrono::seconds(30) * kSanitizerSlowdown; }
// The same in milliseconds, for Qt's own waits (QTest::qWaitFor, qWaitForWindowExposed, QTRY_*).
inline constexpr int kMustHappenWithinMs = static_cast<int>(mustHappenWithin().count());

// Calls `done` until it holds or `timeout` passed (it is called once more at the end); whether it
// held. For plain threads: it only sleeps between calls, so a wait on Qt's main thread belongs in
// processEventsUntil() (QtWait.h).
template <class Predicate>
bool waitUntil(Predicate&& done, std::chrono::milliseconds timeout = mustHappenWithin()) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto pause = 1ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms)) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace veltrune::testing
