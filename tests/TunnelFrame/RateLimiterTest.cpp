// Token buckets and the limiter on a fake clock, with the sleep captured instead of slept.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "TunnelCore/ClockFake.h"
#include "TunnelCore/RateLimiter.h"

namespace veltrune {
namespace {

// Counts reads, to show that an unlimited bucket never looks at the time.
class CountingClock final : public Clock {
 public:
  double uptime() const override {
    ++reads;
    return 0;
  }
  std::uint64_t wallNanoseconds() const override { return 0; }
  mutable int reads = 0;
};

TEST(RateLimiterTest, UnlimitedBucketsPassEverythingWithoutReadingTheClock) {
  CountingClock clock;
  RateLimiter limiter(clock);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1500}, std::size_t{1} << 30}) {
    EXPECT_EQ(limiter.consumeUp(size), 0);
    EXPECT_EQ(limiter.consumeDown(size), 0);
  }
  EXPECT_EQ(clock.reads, 0);
}

TEST(RateLimiterTest, UpdateBuildsBucketsFromMegabits) {
  struct Case {
    std::int64_t up;
    std::int64_t down;
    bool changed;
    double upRate, upBurst, downRate, downBurst;
  };
  // Applied in order to one limiter.
  const Case cases[] = {
      {10, 0, true, 1'250'000, 125'000, 0, 0},
      {1, 1, true, 125'000, 32'768, 125'000, 32'768},
      {1, 1, false, 125'000, 32'768, 125'000, 32'768},
      {0, 0, true, 0, 0, 0, 0},
      // Compared against the stored 0, -5 differs and counts as a change.
      {-5, 0, true, 0, 0, 0, 0},
      {1000, 3, true, 125'000'000, 12'500'000, 375'000, 37'500},
  };
  FakeClock clock;
  RateLimiter limiter(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.up << "/" << c.down);
    EXPECT_EQ(limiter.update(c.up, c.down), c.changed);
    EXPECT_EQ(limiter.up().rate, c.upRate);
    EXPECT_EQ(limiter.up().burst, c.upBurst);
    EXPECT_EQ(limiter.up().tokens, c.upBurst);  // rebuilt buckets start full
    EXPECT_EQ(limiter.down().rate, c.downRate);
    EXPECT_EQ(limiter.down().burst, c.downBurst);
    EXPECT_EQ(limiter.up().mbps, c.up > 0 ? c.up : 0);
  }
}

TEST(RateLimiterTest, RepeatedUpdateKeepsTheTokens) {
  FakeClock clock;
  RateLimiter limiter(clock);
  ASSERT_TRUE(limiter.update(1, 1));
  limiter.consumeUp(30'000);
  EXPECT_FALSE(limiter.update(1, 1));
  EXPECT_EQ(limiter.up().tokens, 32'768 - 30'000);
  // A change to one direction refills both.
  EXPECT_TRUE(limiter.update(1, 2));
  EXPECT_EQ(limiter.up().tokens, 32'768);
}

TEST(RateLimiterTest, BurstThenMeteredRate) {
  FakeClock clock;
  RateLimiter limiter(clock);
  ASSERT_TRUE(limiter.update(1, 0));
  // 32768 bytes of burst pass at once.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(limiter.consumeUp(1024), 0) << i;
  // The emptied 1 Mbps bucket makes a 1500-byte packet wait 1500 / 125000 s.
  EXPECT_DOUBLE_EQ(limiter.consumeUp(1500), 0.012);
  // The debt carries over: the next packet waits for both.
  EXPECT_DOUBLE_EQ(limiter.consumeUp(1500), 0.024);
  // Time pays the debt back at the rate, and refills no further than the burst.
  clock.advance(0.024);
  EXPECT_EQ(limiter.consumeUp(0), 0);
  EXPECT_NEAR(limiter.up().tokens, 0, 1e-6);
  clock.advance(3600);
  EXPECT_NEAR(limiter.up().tokens, 0, 1e-6);  // not refilled until the next consume
  EXPECT_EQ(limiter.consumeUp(32'768), 0);
  EXPECT_GT(limiter.consumeUp(1), 0);
  // The other direction is untouched.
  EXPECT_EQ(limiter.consumeDown(1'000'000), 0);
}

TEST(RateLimiterTest, SharedInstanceIsOnePerProcess) {
  RateLimiter* seen[2] = {};
  std::thread a([&] { seen[0] = &RateLimiter::shared(); });
  std::thread b([&] { seen[1] = &RateLimiter::shared(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &RateLimiter::shared());
}

}  // namespace
}  // namespace veltrune
