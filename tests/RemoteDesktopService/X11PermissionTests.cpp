// The look at the display against private Xvfb servers, each with an extension turned off or a
// screen the capture cannot read: what it finds, and that the capture itself agrees. A Wayland
// session asks no server; a display that nothing serves, or none named, is no X11 session; one
// whose server never answers is given up, without holding the window.

#include <gtest/gtest.h>

#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "App/RemoteDesktop/HostPermissions.h"
#include "Platform/Capture/X11ScreenCapturer.h"
#include "tests/HostMedia/FrameCollector.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktopService/ServiceFixture.h"
#include "tests/Support/ScopedEnv.h"
#include "tests/Support/SilentXServer.h"

namespace veltrune::rd {
namespace {

using Session = DisplayCheck::Session;
using test::ServiceFixture;
using test::processEventsUntil;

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

// The service asks for the input permission every 2 s, on the main thread. XTEST cannot come or go
// on a running server, so no server is asked for it: the answer is what the last check found on
// $DISPLAY (kept after that server has gone); a display no check has reached says no, even one
// whose server would never answer.
TEST(DisplayCheck, InputIsWhatTheLastCheckFound) {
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
    EXPECT_FALSE(permissions->inputPermission()) << "no check has reached it yet";
    EXPECT_TRUE(permissions->check().input());
    EXPECT_TRUE(permissions->inputPermission());
    ::setenv("DISPLAY", withoutXTest.name().c_str(), 1);
    EXPECT_FALSE(permissions->check().input());
    EXPECT_FALSE(permissions->inputPermission());
  }
  ::setenv("DISPLAY", gone.c_str(), 1);
  EXPECT_TRUE(permissions->inputPermission());

  veltrune::testing::SilentXServer silent(std::chrono::seconds(30));  // ends a connect that would wait for ever
  ::setenv("DISPLAY", silent.display().c_str(), 1);
  EXPECT_FALSE(permissions->inputPermission());
  EXPECT_EQ(silent.accepted(), 0);
}

// The program's checks, counted, each held at its start until the test lets it go (at most 30 s).
class HeldPermissions final : public HostPermissions {
 public:
  explicit HeldPermissions(std::shared_ptr<HostPermissions> checks) : checks_(std::move(checks)) {}
  DisplayCheck check() override {
    {
      std::unique_lock lock(mutex_);
      ++started_;
      if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; })) stuck_ = true;
    }
    return checks_->check();
  }
  bool inputPermission() override { return checks_->inputPermission(); }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // A check was held for the whole 30 s: nobody could let it go.
  bool stuck() {
    std::lock_guard lock(mutex_);
    return stuck_;
  }

 private:
  std::shared_ptr<HostPermissions> checks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  bool released_ = false;
  bool stuck_ = false;
};

// A display whose server accepts and never answers (a hung X server; a TCP display behind a dropped
// route took over two minutes): the service looks at it on a worker, so the window goes on while
// the look waits, and "重新检测" asked meanwhile joins the look under way; the look gives up after
// its bound and tells the display "连不上". (The server hangs up after 30 s, so that a build that
// looks on the main thread fails here instead of hanging.)
TEST_F(ServiceFixture, ASilentDisplayIsLookedAtOffTheMainThreadAndGivenUp) {
  veltrune::testing::SilentXServer server(std::chrono::seconds(30));
  ScopedEnv display("DISPLAY", server.display().c_str());
  ScopedEnv session("XDG_SESSION_TYPE", nullptr);
  ScopedEnv waylandDisplay("WAYLAND_DISPLAY", nullptr);
  auto held = std::make_shared<HeldPermissions>(makeX11HostPermissions(std::chrono::milliseconds(300)));
  auto deps = dependencies();
  deps.permissions = held;
  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start();

  service_ = std::make_unique<RemoteDesktopService>(*settings_, deps);
  auto& service = *service_;
  // The first look is under way (held at its start): the event loop goes on meanwhile.
  ASSERT_TRUE(processEventsUntil([&] { return held->started() == 1 && ticks >= 3; }));
  EXPECT_TRUE(service.isCheckingDisplay());
  service.requestPermissions();
  service.requestPermissions();
  held->release();
  ASSERT_TRUE(processEventsUntil([&] { return !service.isCheckingDisplay(); }));
  EXPECT_FALSE(held->stuck()) << "the window stood still while the display was asked";
  EXPECT_EQ(held->started(), 1);

  const QString warning = QStringLiteral("连不上 X 显示 ") + QString::fromStdString(server.display()) +
                          QStringLiteral("，对方连进来会被拒绝。请在登录的 X11 桌面里打开本程序，或等显示恢复后点「重新检测」。");
  EXPECT_EQ(service.screenPermissionState(), QStringLiteral("连不上 X 显示"));
  EXPECT_EQ(service.permissionWarning(), warning);
  EXPECT_TRUE(service.canRecheck());
  EXPECT_EQ(loggedCount(QStringLiteral("远程桌面重新检测：") + warning), 1);
  ASSERT_TRUE(server.waitForAccepted(1));

  // Asked again: a new look, which waits for the first connection (still unanswered) rather than
  // making a second, and finds the same.
  recheck(service);
  EXPECT_EQ(held->started(), 2);
  EXPECT_TRUE(service.recheckNote().has_value());
  EXPECT_EQ(loggedCount(QStringLiteral("远程桌面重新检测：") + warning), 2);
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace veltrune::rd
