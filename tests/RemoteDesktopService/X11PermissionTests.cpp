// The look at the display against private Xvfb servers, each with an extension turned off or a
// screen the capture cannot read: what it finds, and that the capture itself agrees. A Wayland
// session asks no server; a display that nothing serves, or none named, is no X11 session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostPermissions.h"
#include "Platform/Capture/X11ScreenCapturer.h"
#include "tests/HostMedia/FrameCollector.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/Support/ScopedEnv.h"

namespace veltrune::rd {
namespace {

using Session = DisplayCheck::Session;

// A display nothing serves. Not the number of a server of these tests: they take the lowest free
// number, so a number just freed can be served again at once. Through the socket only: ":N"
// would go on to TCP port 6000 + N on loopback, where any test's listener may sit and never answer.
constexpr const char* kNobody = "unix:32767";

using veltrune::testing::ScopedEnv;

struct ServerCase {
  const char* name;
  std::string screen;
  std::vector<std::string> arguments;
  bool readable;
  bool sharedMemory;
  bool xtest;
};

// Whether the capture, as the host runs it, starts on `display` and delivers a first picture.
bool captureDeliversAPicture(const std::string& display) {
  X11CaptureOptions options;
  options.display = display;
  auto capturer = makeX11ScreenCapturer(options);
  veltrune::test::FrameCollector frames;
  capturer->onFrame = frames.callback();
  if (capturer->start(30, 0)) return false;
  const bool delivered = frames.waitFor([](const veltrune::VideoFrame&) { return true; }, 0) != nullptr;
  capturer->stop();
  return delivered;
}

TEST(DisplayCheck, EachServerAsFoundAndTheCaptureAgrees) {
  const ServerCase cases[] = {
      {"everything", "320x240x24", {}, true, true, true},
      {"no MIT-SHM", "320x240x24", {"-extension", "MIT-SHM"}, true, false, true},
      {"no XTEST", "320x240x24", {"-extension", "XTEST"}, true, true, false},
      {"no DAMAGE", "320x240x24", {"-extension", "DAMAGE"}, false, false, true},
      {"16-bit colour", "320x240x16", {}, false, false, true},
  };
  for (const ServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    veltrune::test::Xvfb xvfb(c.screen, c.arguments);
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    const DisplayCheck found = checkDisplay(xvfb.name(), false);
    EXPECT_EQ(found.session, Session::x11);
    EXPECT_EQ(found.display, xvfb.name());
    EXPECT_EQ(found.readable, c.readable);
    EXPECT_EQ(found.sharedMemory, c.sharedMemory);
    EXPECT_EQ(found.xtest, c.xtest);
    EXPECT_EQ(found.screen(), c.readable);
    EXPECT_EQ(found.input(), c.xtest);
    // What the page promises a viewer: a picture exactly where the check found the screen readable.
    EXPECT_EQ(captureDeliversAPicture(xvfb.name()), c.readable);

    // A Wayland session asks nothing of the server, whatever it offers.
    const DisplayCheck wayland = checkDisplay(xvfb.name(), true);
    EXPECT_EQ(wayland.session, Session::wayland);
    EXPECT_FALSE(wayland.screen());
    EXPECT_FALSE(wayland.input());
  }
  const DisplayCheck nobody = checkDisplay(kNobody, false);
  EXPECT_EQ(nobody.session, Session::none);
  EXPECT_EQ(nobody.display, kNobody);
  EXPECT_FALSE(nobody.screen() || nobody.input());

  ScopedEnv noDisplay("DISPLAY", nullptr);
  const DisplayCheck unnamed = checkDisplay({}, false);
  EXPECT_EQ(unnamed.session, Session::none);
  EXPECT_EQ(unnamed.display, "");
}

// The program's checks read the session from the environment: on Wayland nothing counts, even a
// server of $DISPLAY (XWayland's) that has XTEST.
TEST(DisplayCheck, TheProgramsChecksFollowTheSession) {
  veltrune::test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  ScopedEnv display("DISPLAY", xvfb.name().c_str());
  ScopedEnv waylandDisplay("WAYLAND_DISPLAY", nullptr);
  {
    ScopedEnv session("XDG_SESSION_TYPE", "x11");
    auto permissions = makeX11HostPermissions();
    const DisplayCheck found = permissions->check();
    EXPECT_EQ(found.session, Session::x11);
    EXPECT_TRUE(found.screen() && found.input());
    EXPECT_TRUE(permissions->inputPermission());
  }
  for (const auto& [name, value] : {std::pair{"XDG_SESSION_TYPE", "wayland"}, std::pair{"WAYLAND_DISPLAY", "wayland-0"}}) {
    SCOPED_TRACE(name);
    ScopedEnv wayland(name, value);
    auto permissions = makeX11HostPermissions();
    EXPECT_EQ(permissions->check().session, Session::wayland);
    EXPECT_FALSE(permissions->inputPermission());
  }
}

// The service asks for the input permission every 2 s. XTEST cannot come or go on a running
// server, so the display is opened for it once: later answers come without a new connection
// (they stay yes even after the server has gone). A display that cannot be opened says no and is
// asked again.
TEST(DisplayCheck, InputIsAskedOncePerDisplay) {
  ScopedEnv session("XDG_SESSION_TYPE", nullptr);
  ScopedEnv waylandDisplay("WAYLAND_DISPLAY", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  auto permissions = makeX11HostPermissions();
  veltrune::test::Xvfb withoutXTest("320x240x24", {"-extension", "XTEST"});
  ASSERT_FALSE(withoutXTest.name().empty()) << "Xvfb did not start";
  std::string gone;
  {
    // Both run at once, so their numbers differ.
    veltrune::test::Xvfb xvfb("320x240x24");
    ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
    gone = xvfb.name();
    ::setenv("DISPLAY", gone.c_str(), 1);
    EXPECT_TRUE(permissions->inputPermission());
    ::setenv("DISPLAY", withoutXTest.name().c_str(), 1);
    EXPECT_FALSE(permissions->inputPermission());
  }
  ::setenv("DISPLAY", gone.c_str(), 1);
  EXPECT_TRUE(permissions->inputPermission());

  ::setenv("DISPLAY", kNobody, 1);
  EXPECT_FALSE(permissions->inputPermission());
  {
    veltrune::test::Xvfb other("320x240x24");
    ASSERT_FALSE(other.name().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", other.name().c_str(), 1);
    // Unless it took the number of the one that has gone, whose answer is kept.
    EXPECT_TRUE(permissions->inputPermission());
  }
}

}  // namespace
}  // namespace veltrune::rd
