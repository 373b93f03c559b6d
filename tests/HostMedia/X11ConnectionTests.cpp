// Opening an X display whose server never answers (a silent X display on loopback): the caller is
// let go after its limit, no second connection is made while the first still waits, and the
// capture and the input sink give up likewise, instead of holding the host's threads (and a host's
// stop, which waits for them) until the server answers, which may be never.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Platform/Capture/X11Connection.h"
#include "Platform/Capture/X11ScreenCapturer.h"
#include "Platform/Input/InputSink.h"
#include "tests/Support/ScopedEnv.h"
#include "tests/Support/SilentXServer.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
using Outcome = X11Connection::Outcome;
using testing::SilentXServer;

TEST(X11Connection, ASilentServerIsGivenUpOnAndNotAskedTwice) {
  SilentXServer server;
  EXPECT_EQ(X11Connection::open(server.display(), 200ms).outcome(), Outcome::noAnswer);
  ASSERT_TRUE(server.waitForAccepted(1));
  // The first connect still waits for the server: a second caller waits for it, not for a
  // connection of its own.
  EXPECT_EQ(X11Connection::open(server.display(), 200ms).outcome(), Outcome::noAnswer);

  // Once the server hangs up, the first connect ends; the next caller then makes its own, which
  // the server ends too: a display that closes on us is one that failed.
  server.hangUp();
  std::thread hangUpAgain([&] {
    if (server.waitForAccepted(2)) server.hangUp();
  });
  EXPECT_EQ(X11Connection::open(server.display(), 30s).outcome(), Outcome::failed);
  hangUpAgain.join();
  EXPECT_EQ(server.accepted(), 2);
}

TEST(X11Connection, NoDisplayNamedOrNobodyServingIt) {
  {
    testing::ScopedEnv unset("DISPLAY", nullptr);
    EXPECT_EQ(X11Connection::open({}).outcome(), Outcome::noDisplay);
  }
  // The socket of a display number no server uses.
  EXPECT_EQ(X11Connection::open("unix:32767").outcome(), Outcome::failed);
}

// The host's capture starts on a worker thread that the host's stop waits for, and its input
// sink on the host's control thread: on a silent display both give up. (The server hangs up
// after 30 s, so that a build whose capture waits for it fails here instead of hanging.)
TEST(X11Connection, TheCaptureAndTheInputSinkGiveUpOnASilentDisplay) {
  SilentXServer server(30s);
  X11CaptureOptions options;
  options.display = server.display();
  options.answerLimit = 300ms;
  auto capturer = makeX11ScreenCapturer(options);
  const auto error = capturer->start(30, 0);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "capture: the X display does not answer");
  EXPECT_EQ(makeXTestInputSink(server.display()), nullptr);
  ASSERT_TRUE(server.waitForAccepted(1));
  EXPECT_EQ(server.accepted(), 1) << "the sink made a connection of its own beside the one still waiting";
}

}  // namespace
}  // namespace veltrune
