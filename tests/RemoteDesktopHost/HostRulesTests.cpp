// The host's rules without a network: environment readers, bit rate, PIN comparison, lock-out
// keys, the lock-out table with an injected clock and the still-screen refresh with chosen times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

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

TEST(HostRules, LockoutKeyDropsThePort) {
  EXPECT_EQ(lockoutKey("10.0.0.5:52311"), "10.0.0.5");
  EXPECT_EQ(lockoutKey("[fd00::1]:4000"), "[fd00::1]");
  EXPECT_EQ(lockoutKey("nocolon"), "nocolon");
}

class LockoutTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  PinLockout lockout{[this] { return now; }, 4};
};

TEST_F(LockoutTest, FiveFailuresLockForSixtySecondsAfterTheFifth) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(lockout.isLockedOut("a"));
    lockout.recordFailure("a");
    now += 10s;
  }
  now += 20s;  // 30 s after the fifth
  EXPECT_TRUE(lockout.isLockedOut("a"));
  EXPECT_FALSE(lockout.isLockedOut("b")) << "other addresses are not affected";
  now += 31s;  // 61 s after the fifth
  EXPECT_FALSE(lockout.isLockedOut("a"));
  EXPECT_FALSE(lockout.failures("a")) << "the stale record is deleted";
}

TEST_F(LockoutTest, AnOldRunOfFailuresStartsAgainAtOne) {
  for (int i = 0; i < 4; ++i) lockout.recordFailure("a");
  now += 61s;
  lockout.recordFailure("a");
  EXPECT_EQ(lockout.failures("a"), 1);
  EXPECT_FALSE(lockout.isLockedOut("a"));
}

TEST_F(LockoutTest, TableIsPrunedAndCapped) {
  lockout.recordFailure("old");
  now += 61s;
  for (const char* key : {"a", "b", "c"}) {
    lockout.recordFailure(key);
    now += 1s;
  }
  EXPECT_FALSE(lockout.failures("old")) << "stale records go when a failure is recorded";
  EXPECT_EQ(lockout.size(), 3u);
  for (int i = 0; i < 20; ++i) {
    lockout.recordFailure("new" + std::to_string(i));
    now += 1s;
  }
  EXPECT_EQ(lockout.size(), 4u) << "new addresses never grow the table past its capacity";
  EXPECT_TRUE(lockout.failures("new19"));
  EXPECT_FALSE(lockout.failures("a")) << "the stalest record made room";
}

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
