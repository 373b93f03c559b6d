// A host destroyed at any moment after a viewer's correct hello, while its capture is starting,
// running or stopping: the destruction returns, every capturer it made was stopped exactly once,
// after its start had returned and never alongside another call, and no picture comes after.
// Thousands of rounds with a capturer that starts and stops the way the X11 one does (a capture
// thread the stop joins), a few hundred with the real one on a private Xvfb; a watchdog ends the
// process if a destruction hangs. And the control thread's rule under it: no posted job runs
// behind the shutdown's last job.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "App/RemoteDesktop/HostControl.h"
#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/Protocol.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Capture/FakeScreenCapturer.h"
#include "Platform/Capture/X11ScreenCapturer.h"
#include "Platform/Encoder/FakeVideoEncoder.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktop/RawPeer.h"

namespace veltrune::rd {
namespace {

using namespace std::chrono_literals;

// Ends the process, naming what it waited for, when a step takes longer than `limit`; a hang
// fails the test instead of stalling the suite.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  std::chrono::seconds limit() const { return limit_; }
  void kick(std::string step) {
    std::lock_guard guard(mutex_);
    step_ = std::move(step);
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "watchdog: no progress for %lld s during %s\n", static_cast<long long>(limit_.count()),
                     step_.c_str());
        std::fflush(stderr);
        std::abort();
      }
      wake_.wait_until(lock, deadline_);
    }
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::string step_ = "the start";
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + limit_;
  std::thread thread_;
};

// A job posted before the shutdown runs before its last job; one posted once the shutdown has
// begun (here from a pool-like thread while the last job runs) is refused and never runs.
TEST(HostControl, PostsRunBeforeTheLastJobAndNoneAfterIt) {
  HostControl control;
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto note = [&](const char* what) {
    std::lock_guard guard(mutex);
    ran.push_back(what);
  };
  ASSERT_TRUE(control.post([&] { note("before"); }));
  bool acceptedDuring = true;
  control.shutDown([&] {
    std::thread([&] { acceptedDuring = control.post([&] { note("during"); }); }).join();
    note("last");
  });
  EXPECT_FALSE(acceptedDuring);
  EXPECT_FALSE(control.post([&] { note("after"); }));
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "last"}));
}

// How the host used one capturer.
struct Usage {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> overlaps{0};      // a call made while another call on it ran
  std::atomic<int> inside{0};        // calls running now
  std::atomic<bool> hostGone{false};  // pictures are no longer passed on
};

// Passes the host's calls on to the capturer it wraps and notes how they came. A call that
// overlaps another is noted and not passed on: the capturers are not made for it (the X11 one
// joins its thread twice and hangs), and the test is to fail, not to hang.
class WatchedCapturer final : public ScreenCapturer {
 public:
  WatchedCapturer(std::unique_ptr<ScreenCapturer> inner, std::shared_ptr<Usage> usage)
      : inner_(std::move(inner)), usage_(std::move(usage)) {}

  std::optional<HostError> start(int fps, int maxEdge) override {
    if (!enter()) return HostError::capture("overlapping call");
    usage_->starts += 1;
    inner_->onFrame = [usage = usage_, onFrame = onFrame](VideoFramePtr frame, int64_t pts) {
      if (!usage->hostGone && onFrame) onFrame(std::move(frame), pts);
    };
    std::optional<HostError> error = inner_->start(fps, maxEdge);
    usage_->inside -= 1;
    return error;
  }
  void stop() override {
    if (!enter()) return;
    usage_->stops += 1;
    inner_->stop();
    usage_->inside -= 1;
  }
  int captureWidth() const override { return inner_->captureWidth(); }
  int captureHeight() const override { return inner_->captureHeight(); }
  DisplayRect displayBounds() const override { return inner_->displayBounds(); }

 private:
  bool enter() {
    if (usage_->inside.fetch_add(1) == 0) return true;
    usage_->inside -= 1;
    usage_->overlaps += 1;
    return false;
  }
  std::unique_ptr<ScreenCapturer> inner_;
  std::shared_ptr<Usage> usage_;
};

// Starts and stops like the X11 capturer: the start takes a while, then a capture thread hands
// out a picture about every millisecond until the stop, which joins it when it is joinable.
class ThreadedCapturer final : public ScreenCapturer {
 public:
  explicit ThreadedCapturer(std::chrono::microseconds startTime) : startTime_(startTime) {
    FakeScreenCapturer::Script script;
    picture_ = FakeScreenCapturer(script).solidFrame(40);
  }
  ~ThreadedCapturer() override { stop(); }

  std::optional<HostError> start(int, int) override {
    std::this_thread::sleep_for(startTime_);
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
  }
  void stop() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  int captureWidth() const override { return 64; }
  int captureHeight() const override { return 48; }
  DisplayRect displayBounds() const override { return {0, 0, 64, 48}; }

 private:
  void run() {
    std::int64_t pts = 0;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      if (onFrame) onFrame(picture_, pts += 1'000'000);
      lock.lock();
      wake_.wait_for(lock, 1ms, [this] { return stopping_; });
    }
  }

  const std::chrono::microseconds startTime_;
  VideoFramePtr picture_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs the owner's events until `done`, sleeping until each arrives (the watchdog ends a wait for
// one that never comes).
void pumpUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

class HostLifetime : public ::testing::Test {
 protected:
  HostLifetime() {
    previousLog_ = setRemoteLogSink([](RemoteLogLevel, const std::string&) {});
    deps_.makeEncoder = [](const EncoderSettings& s) -> EncoderResult { return std::make_shared<FakeVideoEncoder>(s); };
    deps_.makeInputSink = [] { return std::unique_ptr<InputSink>(); };
    settings_.port = 0;
    settings_.pin = "123456";
    settings_.bindAddress = "127.0.0.1";
    hello_ = test::frame(Message{Hello{2, "123456", "viewer-a", 0, 0}}.encode());
  }
  ~HostLifetime() override { setRemoteLogSink(previousLog_); }

  // Wraps every capturer `make` returns, so its use is recorded.
  void captureWith(std::function<std::unique_ptr<ScreenCapturer>()> make) {
    deps_.makeCapturer = [this, make = std::move(make)]() -> std::unique_ptr<ScreenCapturer> {
      auto usage = std::make_shared<Usage>();
      std::lock_guard guard(mutex_);
      usages_.push_back(usage);
      return std::make_unique<WatchedCapturer>(make(), usage);
    };
  }

  // One round: a host, a viewer's correct hello, a wait of `delay` (from the moment the host made
  // its capturer when `afterCapture`), then the host is destroyed. Returns how many capturers the
  // round made, each checked.
  int round(int index, std::chrono::microseconds delay, Watchdog& watchdog, bool afterCapture) {
    watchdog.kick("the start of round " + std::to_string(index));
    std::uint16_t port = 0;
    auto host = std::make_unique<HostServer>(settings_, deps_);
    host->onStatusChange = [&port](const HostStatus& s) {
      if (s.kind == HostStatus::Kind::listening) port = s.port;
    };
    host->start();
    pumpUntil([&] { return port != 0; });
    const int fd = test::connectTo(port);
    EXPECT_GE(fd, 0) << "round " << index;
    if (fd >= 0) test::writeAll(fd, hello_);
    if (afterCapture && fd >= 0) {
      watchdog.kick("the host making its capturer after the hello in round " + std::to_string(index));
      const auto deadline = std::chrono::steady_clock::now() + watchdog.limit() * 3 / 4;
      while (!capturerMade() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
      EXPECT_TRUE(capturerMade()) << "round " << index << ": no capturer " << (watchdog.limit() * 3 / 4).count()
                                  << " s after a correct hello";
    }
    std::this_thread::sleep_for(delay);
    watchdog.kick("the destruction of the host in round " + std::to_string(index) + ", " +
                  std::to_string(delay.count()) + " µs after the hello");
    host.reset();
    if (fd >= 0) ::close(fd);

    std::vector<std::shared_ptr<Usage>> usages;
    {
      std::lock_guard guard(mutex_);
      usages.swap(usages_);
    }
    for (const auto& u : usages) u->hostGone = true;
    for (const auto& u : usages) {
      EXPECT_EQ(u->overlaps, 0) << "round " << index << ": a start or stop overlapped another call";
      EXPECT_EQ(u->starts, 1) << "round " << index;
      EXPECT_EQ(u->stops, 1) << "round " << index << ": stopped exactly once, by the time the host is gone";
    }
    return static_cast<int>(usages.size());
  }

  bool capturerMade() {
    std::lock_guard guard(mutex_);
    return !usages_.empty();
  }

  HostSettings settings_;
  HostDependencies deps_;
  test::ByteVec hello_;
  std::mutex mutex_;  // guards usages_
  std::vector<std::shared_ptr<Usage>> usages_;
  RemoteLogSink previousLog_;
};

TEST_F(HostLifetime, DestroyedAtAnyMomentAfterAHelloStopsEachCaptureOnceAndReturns) {
  // Capturers are made on the control thread, one round after the other.
  std::mt19937 startRandom(33);
  std::uniform_int_distribution<int> startTime(0, 300);
  captureWith([&]() -> std::unique_ptr<ScreenCapturer> {
    return std::make_unique<ThreadedCapturer>(std::chrono::microseconds(startTime(startRandom)));
  });
  std::mt19937 random(33);
  std::uniform_int_distribution<int> delay(0, 1200);
  Watchdog watchdog(std::chrono::duration_cast<std::chrono::seconds>(veltrune::testing::mustHappenWithin()));
  // Two thousand rounds take a few seconds; a slow machine stops at the time limit instead.
  QElapsedTimer spent;
  spent.start();
  int rounds = 0;
  int captures = 0;
  for (; rounds < 2000 && spent.elapsed() < 10'000 && !HasFailure(); ++rounds) {
    captures += round(rounds, std::chrono::microseconds(delay(random)), watchdog, rounds % 4 == 0);
  }
  // How many of the other rounds get as far as a capture depends on the machine's load; every
  // fourth waits for it.
  EXPECT_GE(captures, (rounds + 3) / 4);
  std::printf("%d rounds, %d captures, %lld ms\n", rounds, captures, static_cast<long long>(spent.elapsed()));
}

TEST_F(HostLifetime, DestroyedAtAnyMomentWithTheX11CaptureOnXvfb) {
  veltrune::test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty());
  captureWith([name = xvfb.name()] {
    X11CaptureOptions options;
    options.display = name;
    return makeX11ScreenCapturer(options);
  });
  std::mt19937 random(33);
  std::uniform_int_distribution<int> delay(0, 6000);
  Watchdog watchdog(std::chrono::duration_cast<std::chrono::seconds>(veltrune::testing::mustHappenWithin()));
  // A few hundred rounds, and no more than a few seconds of them.
  QElapsedTimer spent;
  spent.start();
  int rounds = 0;
  int captures = 0;
  for (; rounds < 300 && spent.elapsed() < 8000 && !HasFailure(); ++rounds) {
    captures += round(rounds, std::chrono::microseconds(delay(random)), watchdog, rounds % 4 == 0);
  }
  // How many of the other rounds get as far as a capture depends on the machine's load; every
  // fourth waits for it.
  EXPECT_GE(captures, (rounds + 3) / 4);
  std::printf("%d rounds, %d captures, %lld ms\n", rounds, captures, static_cast<long long>(spent.elapsed()));
}

}  // namespace
}  // namespace veltrune::rd
