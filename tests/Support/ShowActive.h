#pragma once
// Windows in front in the screens' tests, on the offscreen platform and on a bare X server. The
// waits are for a loaded machine: they end as soon as the window is there, and give up only after
// kWindowWaitMs (mustHappenWithin(), tests/Support/Wait.h).

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "tests/Support/Wait.h"

namespace veltrune::testing {

inline constexpr int kWindowWaitMs = kMustHappenWithinMs;

// Shows the window and waits until it has the focus. A bare X server has no window manager to
// hand out focus, so the window asks for it itself. A window already shown is only brought to
// the front.
inline ::testing::AssertionResult showActive(QWidget& window) {
  window.show();
  if (!QTest::qWaitForWindowExposed(&window, kWindowWaitMs)) return ::testing::AssertionFailure() << "never exposed";
  window.activateWindow();
  QApplication::setActiveWindow(&window);
  if (!QTest::qWaitForWindowActive(&window, kWindowWaitMs)) return ::testing::AssertionFailure() << "never active";
  return ::testing::AssertionSuccess();
}

}  // namespace veltrune::testing
