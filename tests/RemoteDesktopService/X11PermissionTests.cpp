// The X11 permission checks against a private Xvfb: capture through MIT-SHM and XTEST are there;
// a Wayland session and a display that nothing serves are refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "App/RemoteDesktop/HostPermissions.h"
#include "tests/HostMedia/Xvfb.h"

namespace veltrune::rd {
namespace {

TEST(X11Permissions, OnXvfbBothAreThereAndWaylandRefusesTheScreen) {
  {
    veltrune::test::Xvfb xvfb("320x240x24");
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    EXPECT_TRUE(x11ScreenCaptureWorks(xvfb.name().c_str(), false));
    EXPECT_FALSE(x11ScreenCaptureWorks(xvfb.name().c_str(), true));
    EXPECT_TRUE(x11HasXTest(xvfb.name().c_str()));
  }
  // Not the number of the server above: tests beside this one start servers that take the lowest
  // free number, so a number just freed can be served again at once.
  EXPECT_FALSE(x11ScreenCaptureWorks(":32767", false));
  EXPECT_FALSE(x11HasXTest(":32767"));
}

// The service asks for the input permission every 2 s. XTEST cannot come or go on a running
// server, so the display is opened for it once: later answers come without a new connection
// (they stay yes even after the server has gone). A display that cannot be opened says no and
// is asked again.
TEST(X11Permissions, InputIsAskedOncePerDisplay) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved != nullptr ? saved : "";
  auto permissions = makeX11HostPermissions({});
  std::string gone;
  {
    veltrune::test::Xvfb xvfb("320x240x24");
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    gone = xvfb.name();
    ::setenv("DISPLAY", gone.c_str(), 1);
    EXPECT_TRUE(permissions->inputPermission());
  }
  EXPECT_TRUE(permissions->inputPermission());

  ::setenv("DISPLAY", ":32767", 1);
  EXPECT_FALSE(permissions->inputPermission());
  {
    veltrune::test::Xvfb other("320x240x24");
    ASSERT_FALSE(other.name().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", other.name().c_str(), 1);
    EXPECT_TRUE(permissions->inputPermission());
  }
  if (saved != nullptr) ::setenv("DISPLAY", restore.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace veltrune::rd
