// The X11 permission checks against a private Xvfb: capture through MIT-SHM and XTEST are there;
// a Wayland session and a display that is gone are refused.

#include <gtest/gtest.h>

#include <string>

#include "App/RemoteDesktop/HostPermissions.h"
#include "tests/HostMedia/Xvfb.h"

namespace veltrune::rd {
namespace {

TEST(X11Permissions, OnXvfbBothAreThereAndWaylandRefusesTheScreen) {
  std::string gone;
  {
    veltrune::test::Xvfb xvfb("320x240x24");
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    EXPECT_TRUE(x11ScreenCaptureWorks(xvfb.name().c_str(), false));
    EXPECT_FALSE(x11ScreenCaptureWorks(xvfb.name().c_str(), true));
    EXPECT_TRUE(x11HasXTest(xvfb.name().c_str()));
    gone = xvfb.name();
  }
  EXPECT_FALSE(x11ScreenCaptureWorks(gone.c_str(), false));
  EXPECT_FALSE(x11HasXTest(gone.c_str()));
}

}  // namespace
}  // namespace veltrune::rd
