// The bound on lines others can make us write: a window's first lines are written, the rest
// counted, and the count handed back once, when the window has ended (not a moment before), or
// with the first line after it, or whenever the owner stops.
#include <gtest/gtest.h>

#include "Shared/LogLineWindow.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using TimePoint = LogLineWindow::TimePoint;

TEST(LogLineWindow, WritesTheFirstLinesOfAWindowAndCountsTheRestOnce) {
  LogLineWindow window({10s, 3});
  const TimePoint t0(1000h);
  for (int i = 0; i < 3; ++i) {
    const auto v = window.line(t0 + i * 1s);
    EXPECT_TRUE(v.write) << i;
    EXPECT_EQ(v.leftOut, 0u);
  }
  EXPECT_FALSE(window.nextEnd()) << "nothing counted: nobody needs the window's end";
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(window.line(t0 + 9s).write);
  EXPECT_EQ(window.nextEnd(), t0 + 10s) << "the window began with its first line";
  EXPECT_EQ(window.ended(t0 + 10s - 1ns), 0u);
  EXPECT_EQ(window.ended(t0 + 10s), 5u);
  EXPECT_EQ(window.ended(t0 + 20s), 0u) << "a count is handed back once";
  EXPECT_FALSE(window.nextEnd());

  // The next line begins a window of its own.
  EXPECT_TRUE(window.line(t0 + 30s).write);
  EXPECT_TRUE(window.line(t0 + 30s).write);
  EXPECT_TRUE(window.line(t0 + 30s).write);
  EXPECT_FALSE(window.line(t0 + 39s).write);
  // Its count comes with the first line after it, which is written in the next.
  const auto late = window.line(t0 + 45s);
  EXPECT_EQ(late.leftOut, 1u);
  EXPECT_TRUE(late.write);

  for (int i = 0; i < 4; ++i) window.line(t0 + 46s);
  EXPECT_EQ(window.takeAll(), 2u) << "the owner stops: what was counted, ended or not";
  EXPECT_EQ(window.takeAll(), 0u);
  EXPECT_TRUE(window.line(t0 + 47s).write) << "and the next line begins afresh";
}

}  // namespace
}  // namespace veltrune
