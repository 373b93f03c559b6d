// Screen capture against a private Xvfb: what is drawn arrives in the right place and colour,
// a still screen sends nothing, the rate stays at or under the frame rate, scaling and the
// pointer follow their settings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <thread>

#include "tests/Support/Wait.h"

#include "Platform/Capture/X11ScreenCapturer.h"
#include "tests/HostMedia/FrameCollector.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using test::lumaAt;
using test::uAt;
using test::vAt;

// BT.601 limited range of pure red, green and black.
constexpr int redY = 82, redU = 90, redV = 240;
constexpr int greenY = 145, greenU = 54, greenV = 34;
constexpr int blackY = 16;

bool near(int value, int expected, int tolerance = 3) { return std::abs(value - expected) <= tolerance; }
bool isColour(const VideoFrame& f, int x, int y, int Y, int U, int V) {
  return near(lumaAt(f, x, y), Y) && near(uAt(f, x, y), U) && near(vAt(f, x, y), V);
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(drawing.ok());
  }
  std::unique_ptr<ScreenCapturer> capturer(bool cursor = false) {
    X11CaptureOptions options;
    options.display = xvfb.name();
    options.showCursor = cursor;
    auto c = makeX11ScreenCapturer(options);
    c->onFrame = frames.callback();
    return c;
  }

  test::Xvfb xvfb{"320x240x24"};
  test::XDrawing drawing{xvfb.name()};
  test::FrameCollector frames;
};

TEST_F(X11CaptureTest, DrawnRectangleArrivesInPlaceAndAStillScreenSendsNothing) {
  auto capture = capturer();
  ASSERT_FALSE(capture->start(30, 0));
  EXPECT_EQ(capture->captureWidth(), 320);
  EXPECT_EQ(capture->captureHeight(), 240);
  EXPECT_EQ(capture->displayBounds().width, 320);
  EXPECT_EQ(capture->displayBounds().height, 240);
  // The first picture goes out without waiting for a change.
  ASSERT_TRUE(frames.waitFor([](const VideoFrame& f) { return lumaAt(f, 5, 5) == blackY; }));

  const xcb_window_t box = drawing.window(100, 80, 60, 40, 0xff0000);
  VideoFramePtr red = frames.waitFor([](const VideoFrame& f) { return isColour(f, 130, 100, redY, redU, redV); });
  ASSERT_TRUE(red);
  // Edges to the pixel, in luma (chroma is shared by 2 × 2 pixels).
  EXPECT_TRUE(near(lumaAt(*red, 100, 80), redY));
  EXPECT_TRUE(near(lumaAt(*red, 159, 119), redY));
  EXPECT_EQ(lumaAt(*red, 99, 80), blackY);
  EXPECT_EQ(lumaAt(*red, 160, 100), blackY);
  EXPECT_EQ(lumaAt(*red, 130, 79), blackY);
  EXPECT_EQ(lumaAt(*red, 130, 120), blackY);

  // Settled once a marker drawn after the box has arrived: the capture takes changes in order.
  const xcb_window_t marker = drawing.window(318, 238, 2, 2, 0xffffff);
  ASSERT_TRUE(frames.waitFor([](const VideoFrame& f) { return lumaAt(f, 319, 239) > 200; }));
  const std::size_t settled = frames.count();
  // A quiet period: a capture that sent a still screen would do so at its frame rate, many times
  // in it however loaded the machine.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(frames.count(), settled) << "a still screen must not send pictures";
  xcb_destroy_window(drawing.connection(), marker);

  drawing.recolour(box, 0x00ff00);
  EXPECT_TRUE(frames.waitFor([](const VideoFrame& f) { return isColour(f, 130, 100, greenY, greenU, greenV); },
                             settled));
  capture->stop();
  const std::size_t atStop = frames.count();
  drawing.recolour(box, 0xff0000);
  std::this_thread::sleep_for(200ms);  // a quiet period: a running capture would send the change at once
  EXPECT_EQ(frames.count(), atStop) << "no picture after stop";
}

TEST_F(X11CaptureTest, ConstantChangeIsCappedAtTheFrameRate) {
  auto capture = capturer();
  ASSERT_FALSE(capture->start(10, 0));
  const xcb_window_t box = drawing.window(0, 0, 50, 50, 0xff0000);
  ASSERT_TRUE(frames.waitFor([](const VideoFrame& f) { return isColour(f, 25, 25, redY, redU, redV); }));
  const std::size_t before = frames.count();
  // The screen changes without pause until ten more pictures came (however long a loaded machine
  // takes); those ten are judged by their times on the capture's clock.
  const auto began = std::chrono::steady_clock::now();
  for (uint32_t i = 0; frames.count() < before + 10 && std::chrono::steady_clock::now() - began < veltrune::testing::mustHappenWithin(); ++i) {
    drawing.recolour(box, (i & 1) ? 0xff0000 : 0x0000ff);
  }
  ASSERT_GE(frames.count(), before + 10) << "a changing screen stopped sending pictures";
  const auto times = frames.times();
  // Late pictures may come closer to the next one on the frame grid, never twice in one period;
  // ten pictures at 10 a second span at least eight periods.
  for (std::size_t i = before + 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 50'000'000);
  EXPECT_GE(times[before + 9] - times[before], 800'000'000);
}

TEST_F(X11CaptureTest, LongerSideIsScaledToTheLimit) {
  test::Xvfb big("640x480x24");
  ASSERT_FALSE(big.name().empty());
  test::XDrawing bigDrawing(big.name());
  X11CaptureOptions options;
  options.display = big.name();
  auto capture = makeX11ScreenCapturer(options);
  capture->onFrame = frames.callback();
  ASSERT_FALSE(capture->start(30, 320));
  EXPECT_EQ(capture->captureWidth(), 320);
  EXPECT_EQ(capture->captureHeight(), 240);
  EXPECT_EQ(capture->displayBounds().width, 640);  // input still maps onto the whole display
  bigDrawing.window(200, 160, 80, 80, 0xff0000);
  VideoFramePtr red = frames.waitFor([](const VideoFrame& f) { return isColour(f, 120, 100, redY, redU, redV); });
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 320);
  EXPECT_EQ(lumaAt(*red, 95, 100), blackY);
  EXPECT_EQ(lumaAt(*red, 145, 100), blackY);
}

// Moves the pointer with a warp; the pointer alone causes no damage.
void warp(test::XDrawing& d, int x, int y) {
  xcb_warp_pointer(d.connection(), XCB_NONE, d.root(), 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  d.sync();
}

bool anyBrightAround(const VideoFrame& f, int cx, int cy) {
  for (int y = std::max(0, cy - 12); y < std::min(f.height, cy + 12); ++y) {
    for (int x = std::max(0, cx - 12); x < std::min(f.width, cx + 12); ++x) {
      if (lumaAt(f, x, y) > 100) return true;
    }
  }
  return false;
}

TEST_F(X11CaptureTest, PointerIsDrawnOnlyWhenAskedFor) {
  warp(drawing, 200, 150);
  {
    auto capture = capturer(/*cursor=*/true);
    ASSERT_FALSE(capture->start(30, 0));
    ASSERT_TRUE(frames.waitFor([](const VideoFrame& f) { return anyBrightAround(f, 200, 150); }));
    const std::size_t before = frames.count();
    warp(drawing, 60, 60);  // a pointer move is a change of the picture when the pointer is drawn
    EXPECT_TRUE(frames.waitFor(
        [](const VideoFrame& f) { return anyBrightAround(f, 60, 60) && !anyBrightAround(f, 200, 150); }, before));
    capture->stop();
  }
  test::FrameCollector plain;
  auto capture = makeX11ScreenCapturer({xvfb.name(), false, false, {}});
  capture->onFrame = plain.callback();
  ASSERT_FALSE(capture->start(30, 0));
  VideoFramePtr first = plain.waitFor([](const VideoFrame&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(anyBrightAround(*first, 60, 60));
  warp(drawing, 100, 100);
  std::this_thread::sleep_for(300ms);  // a quiet period: a drawn pointer's move is sent at once
  EXPECT_EQ(plain.count(), 1u) << "without the pointer drawn, its moves change nothing";
}

TEST(X11CaptureOptions, CursorOnlyForExactlyOneAndWaylandRecognised) {
  struct Case {
    const char* cursor;
    const char* wayland;
    const char* session;
    bool showCursor;
    bool waylandSession;
  };
  const Case cases[] = {
      {"1", nullptr, "x11", true, false},     {"true", nullptr, nullptr, false, false},
      {"yes", nullptr, nullptr, false, false}, {"", nullptr, nullptr, false, false},
      {nullptr, "wayland-0", nullptr, false, true}, {nullptr, "", "wayland", false, true},
  };
  for (const Case& c : cases) {
    auto set = [](const char* name, const char* value) { value ? setenv(name, value, 1) : unsetenv(name); };
    set("TAVRELLE_CURSOR", c.cursor);
    set("WAYLAND_DISPLAY", c.wayland);
    set("XDG_SESSION_TYPE", c.session);
    const X11CaptureOptions options = X11CaptureOptions::fromEnvironment();
    EXPECT_EQ(options.showCursor, c.showCursor) << (c.cursor ? c.cursor : "(unset)");
    EXPECT_EQ(options.waylandSession, c.waylandSession);
  }
  unsetenv("TAVRELLE_CURSOR");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
}

TEST(X11Capture, WaylandSessionAndMissingDisplayAreReported) {
  auto wayland = makeX11ScreenCapturer({":0", false, true, {}});
  auto error = wayland->start(30, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), HostError::Kind::capture);
  EXPECT_NE(error->description().find("Wayland"), std::string::npos);

  auto nowhere = makeX11ScreenCapturer({"/nonexistent/socket:9", false, false, {}});
  error = nowhere->start(30, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description(), "capture: cannot connect to the X display");
  nowhere->stop();  // stop after a failed start is harmless
}

TEST(CaptureSize, LongerSideRuleAndEvenSides) {
  struct Case {
    int w, h, maxEdge;
    CaptureSize expected;
  };
  const Case cases[] = {
      {2880, 1800, 1920, {1920, 1200}}, {2880, 1800, 0, {2880, 1800}}, {2880, 1800, -5, {2880, 1800}},
      {2880, 1800, 4000, {2880, 1800}}, {1366, 768, 1000, {1000, 562}}, {2561, 1440, 0, {2560, 1440}},
      {1080, 1920, 960, {540, 960}},    {1920, 1080, 1920, {1920, 1080}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureSizeFor(c.w, c.h, c.maxEdge), c.expected) << c.w << "x" << c.h << " max " << c.maxEdge;
  }
}

}  // namespace
}  // namespace veltrune
