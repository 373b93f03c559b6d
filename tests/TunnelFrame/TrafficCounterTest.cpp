// Byte counts under concurrent packet threads, resets and stats reads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TunnelCore/TrafficCounter.h"

namespace veltrune {
namespace {

// Upload gets 100 and 1, download 200 and 2; the 0 and the negative lengths must leave both sums
// alone.
TEST(TrafficCounterTest, CountsPositiveLengthsOnly) {
  TrafficCounter counter;
  for (const std::int64_t n : {std::int64_t{100}, std::int64_t{0}, std::int64_t{-5}, std::int64_t{1}}) {
    counter.addUpload(n);
    counter.addDownload(n * 2);
  }
  EXPECT_EQ(counter.snapshot().upload, 101u);
  EXPECT_EQ(counter.snapshot().download, 202u);
  counter.reset();
  EXPECT_EQ(counter.snapshot().upload, 0u);
  EXPECT_EQ(counter.snapshot().download, 0u);
}

TEST(TrafficCounterTest, WrapsInsteadOfOverflowing) {
  TrafficCounter counter;
  // A signed 64-bit sum would overflow, which is undefined, at the second add. Unsigned arithmetic
  // wraps modulo 2^64, so 2^64 + 1 reads as 1.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  counter.addUpload(max);
  counter.addUpload(max);
  counter.addUpload(3);
  EXPECT_EQ(counter.snapshot().upload, 1u);  // 2 * (2^63 - 1) + 3 = 2^64 + 1
}

TEST(TrafficCounterTest, ConcurrentAddsAreAllCounted) {
  TrafficCounter counter;
  constexpr int kThreads = 4;
  constexpr int kAdds = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        counter.addUpload(3);
        counter.addDownload(1400);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.snapshot().upload, 3u * kThreads * kAdds);
  EXPECT_EQ(counter.snapshot().download, 1400u * kThreads * kAdds);
}

TEST(TrafficCounterTest, SnapshotSeesAResetWholeOrNotAtAll) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    TrafficCounter counter;
    counter.addUpload(7'000);
    counter.addDownload(9'000);
    std::atomic<bool> done{false};
    // An ASSERT in this lambda leaves only the lambda, so the thread still ends and can be joined.
    // A mixed pair such as 0/9000 would mean that a snapshot fell between the clearing of the two
    // counts.
    std::thread reader([&] {
      // Bounded: stops once the reset is seen, or after a fixed number of reads.
      for (int i = 0; i < 100'000 && !done.load(); ++i) {
        const TrafficCounts counts = counter.snapshot();
        const bool old = counts.upload == 7'000 && counts.download == 9'000;
        const bool fresh = counts.upload == 0 && counts.download == 0;
        ASSERT_TRUE(old || fresh) << counts.upload << "/" << counts.download;
        if (fresh) break;
      }
    });
    counter.reset();
    done.store(true);
    // The reader holds references to counter and done, so it must be joined before the round's
    // locals go.
    reader.join();
  }
}

TEST(TrafficCounterTest, SharedInstanceIsOnePerProcess) {
  // Each thread writes its own slot and both are joined before the comparison, so the array needs
  // no lock.
  TrafficCounter* seen[2] = {};
  std::thread a([&] { seen[0] = &TrafficCounter::shared(); });
  std::thread b([&] { seen[1] = &TrafficCounter::shared(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
}  // namespace veltrune
