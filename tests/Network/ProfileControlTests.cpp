// The program's profile control against a control server on a private socket, and the profile
// roads against the in-memory fake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QThread>

#include <filesystem>

#include "App/Network/DaemonProfileControl.h"
#include "App/Network/FakeProfileControl.h"
#include "App/Network/ProfileRoad.h"
#include "tests/Network/FakeDaemon.h"
#include "tests/Network/QtTestSupport.h"

namespace veltrune::network {
namespace {

namespace control = platform::control;
using veltrune::testing::FakeDaemon;
using veltrune::testing::processEventsUntil;

// A test has a fresh temporary directory with no socket served in it until the test builds a
// FakeDaemon on path_. That lets it choose which side comes up first: daemon before control,
// control before daemon, or no daemon at all.
class DaemonProfileControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { veltrune::testing::ensureQtApplication(); }
  void SetUp() override {
    char pattern[] = "/tmp/veltrune-profile-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a writable
    // array and not a pointer to a literal.
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    path_ = (dir_ / "control.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The default uid matches because FakeDaemon is created inside this same test process. The 50 ms
  // reconnect delay is short so that tests which replace the daemon, or start it late, see the
  // control connect again well within their waits.
  DaemonProfileControlOptions options(unsigned uid = ::geteuid()) {
    DaemonProfileControlOptions o;
    o.socketPath = path_;
    o.trustedUid = uid;
    o.reconnectDelay = std::chrono::milliseconds(50);
    o.callTimeout = std::chrono::milliseconds(3000);
    return o;
  }
  std::filesystem::path dir_;
  std::string path_;
};

// Carries one secret entry (identity) and one plain entry (internalIP), so that a save followed by
// a load can show the first held back and the second returned.
control::TunnelProfile sampleProfile() {
  control::TunnelProfile profile;
  profile.localizedDescription = "Quorlane";
  profile.serverAddress = "127.0.0.2";
  profile.username = "username";
  profile.providerConfiguration = {{"identity", "secret-token"}, {"cipher", "key"}, {"internalIP", "10.100.0.2"}};
  return profile;
}

TEST_F(DaemonProfileControlTest, LoadSaveStartStopWithStatusOnTheMainThread) {
  FakeDaemon daemon(path_);
  DaemonProfileControl profiles(options());
  std::vector<TunnelStatus> seen;
  bool offMainThread = false;
  // Connected without a context object, so the lambda runs directly in whichever thread emits the
  // signal; that is what makes the currentThread() check below meaningful.
  QObject::connect(&profiles, &ProfileControl::statusChanged, [&](TunnelStatus status) {
    seen.push_back(status);
    offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
  });
  // The status is invalid until a daemon has been reached, so disconnected here means the
  // connection stands and requests can be sent.
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::disconnected; }));
  EXPECT_FALSE(profiles.instance().isEmpty());

  bool saved = false;
  profiles.save(sampleProfile(), [&](std::optional<ProfileError> error) { saved = !error; });
  ASSERT_TRUE(processEventsUntil([&] { return saved; }));
  std::optional<control::TunnelProfile> loaded;
  profiles.load([&](std::optional<control::TunnelProfile> profile, std::optional<ProfileError>) { loaded = profile; });
  ASSERT_TRUE(processEventsUntil([&] { return loaded.has_value(); }));
  EXPECT_FALSE(loaded->providerConfiguration.contains("identity"));  // the daemon keeps secrets
  EXPECT_EQ(loaded->providerConfiguration["internalIP"], "10.100.0.2");

  bool started = false;
  profiles.start([&](std::optional<ProfileError> error) { started = !error; });
  // The start callback and the status change are separate signals of success. The wait asks for
  // both, so the test does not depend on which comes first.
  ASSERT_TRUE(processEventsUntil([&] { return started && profiles.status() == TunnelStatus::connected; }));
  bool stopped = false;
  profiles.stop([&](std::optional<ProfileError> error) { stopped = !error; });
  ASSERT_TRUE(processEventsUntil([&] { return stopped && profiles.status() == TunnelStatus::disconnected; }));
  using S = TunnelStatus;
  // The whole sequence is compared, so a repeated status or a skipped connecting step fails the
  // test. Stopping goes from connected straight to disconnected.
  EXPECT_EQ(seen, (std::vector<S>{S::disconnected, S::connecting, S::connected, S::disconnected}));
  EXPECT_FALSE(offMainThread);

  std::optional<QByteArray> reply;
  profiles.sendProviderMessage("stats", [&](std::optional<QByteArray> r, std::optional<ProfileError>, QString instance) {
    // A failed request is turned into the text "none", so the wait below still ends and the
    // comparison shows the wrong answer instead of a time-out.
    reply = r.value_or("none");
    EXPECT_EQ(instance, profiles.instance());
  });
  ASSERT_TRUE(processEventsUntil([&] { return reply.has_value(); }));
  EXPECT_EQ(*reply, R"({"upload":5,"download":7})");
}

// The socket is served by the main thread's loop: the control starts no thread, so an idle
// program polling the tunnel wakes once per reply and nothing else does.
TEST_F(DaemonProfileControlTest, TheSocketIsServedWithoutThreadsOfItsOwn) {
  // On Linux /proc/self/task has one entry per thread of the process, so the number of entries is
  // the thread count.
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  FakeDaemon daemon(path_);
  // Counted after the daemon is built and before the control exists, so threads belonging to the
  // fake are in the baseline and a difference at the end would come from the control.
  const auto before = threads();
  DaemonProfileControl profiles(options());
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::disconnected; }));
  // Several requests on their way at once, each answered by its own reply.
  std::vector<QByteArray> replies;
  for (int i = 0; i < 3; ++i)
    profiles.sendProviderMessage("stats", [&](std::optional<QByteArray> r, std::optional<ProfileError>, QString) {
      replies.push_back(r.value_or("none"));
    });
  // No events have been processed since the three calls, so an entry here would mean a callback
  // ran inside sendProviderMessage itself.
  EXPECT_TRUE(replies.empty()) << "answered only from the loop";
  ASSERT_TRUE(processEventsUntil([&] { return replies.size() == 3; }));
  EXPECT_EQ(replies.back(), R"({"upload":5,"download":7})");
  EXPECT_EQ(threads(), before);
}

TEST_F(DaemonProfileControlTest, ALostSocketReadsAsDisconnectedAndReconnects) {
  auto daemon = std::make_unique<FakeDaemon>(path_);
  DaemonProfileControl profiles(options());
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::disconnected; }));
  // Status 3 is the one the control reports as connected, as the next wait shows.
  daemon->publish(3);
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::connected; }));
  daemon.reset();
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::disconnected; }));
  bool failed = false;
  // With no daemon on the path, the save must complete with an error; it is not kept back until a
  // later connection. The wait ends before the new daemon is created.
  profiles.save(sampleProfile(), [&](std::optional<ProfileError> error) { failed = error.has_value(); });
  ASSERT_TRUE(processEventsUntil([&] { return failed; }));

  daemon = std::make_unique<FakeDaemon>(path_);
  daemon->publish(3);  // the new connection's stream starts with the current state
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::connected; }));
}

// The tunnel comes up while the program is still asking the daemon what it runs on: the event
// stream said so after the subscription's answer, and the older answer must not undo it.
TEST_F(DaemonProfileControlTest, AStatusEventAfterTheSubscriptionIsNotUndoneByItsAnswer) {
  // Whether the event and the answer cross depends on timing, so one passing round proves little.
  // Each round has its own daemon and control, and the control is destroyed first, being declared
  // last.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    FakeDaemon daemon(path_);
    daemon.publishBeforeStatusAnswer = 3;
    DaemonProfileControl profiles(options());
    int answers = 0;
    QObject::connect(&profiles, &ProfileControl::daemonAnswered, [&] { ++answers; });
    // Waits for the answer and not for the status: connected could be seen before the older answer
    // is handled, and the check would then miss that answer overwriting it.
    ASSERT_TRUE(processEventsUntil([&] { return answers == 1; }));
    EXPECT_EQ(profiles.status(), TunnelStatus::connected);
  }
}

// Each daemon that answers says what it runs on; a restarted one may say something else, and a
// daemon that says nothing of it leaves the last word standing.
TEST_F(DaemonProfileControlTest, EachDaemonThatAnswersSaysWhatItRunsOn) {
  auto daemon = std::make_unique<FakeDaemon>(path_, nlohmann::json{{"interface", "vtrun0"}, {"programReplaced", true}});
  DaemonProfileControl profiles(options());
  int answers = 0;
  QObject::connect(&profiles, &ProfileControl::daemonAnswered, [&] { ++answers; });
  ASSERT_TRUE(processEventsUntil([&] { return answers == 1; }));
  EXPECT_EQ(profiles.daemonFacts(), (DaemonFacts{"vtrun0", true}));

  daemon.reset();
  daemon = std::make_unique<FakeDaemon>(path_, nlohmann::json{{"interface", "vt1"}, {"programReplaced", false}});
  ASSERT_TRUE(processEventsUntil([&] { return answers == 2; }));
  EXPECT_EQ(profiles.daemonFacts(), (DaemonFacts{"vt1", false}));

  daemon.reset();
  // The interface is a number instead of a string and programReplaced is absent. Neither changes
  // the stored facts, so vt1 and false remain, yet the reply still counts as the third answer.
  daemon = std::make_unique<FakeDaemon>(path_, nlohmann::json{{"interface", 7}});
  ASSERT_TRUE(processEventsUntil([&] { return answers == 3; }));
  EXPECT_EQ(profiles.daemonFacts(), (DaemonFacts{"vt1", false}));
  EXPECT_EQ(profiles.status(), TunnelStatus::disconnected) << "the connection itself stands";
}

TEST_F(DaemonProfileControlTest, APeerOfAnotherUidIsNeverTrusted) {
  FakeDaemon daemon(path_);
  // Any uid other than our own will do: with an effective uid of 1000 the control expects 5242 and
  // turns the daemon down.
  DaemonProfileControl profiles(options(::geteuid() + 4242));
  ASSERT_TRUE(processEventsUntil([&] { return !profiles.lastConnectProblem().isEmpty(); }));
  EXPECT_TRUE(profiles.lastConnectProblem().contains("refused"));
  std::optional<ProfileError> error;
  // A save that wrongly succeeded would store an empty ProfileError, ending the wait and failing
  // on the empty message below.
  profiles.save(sampleProfile(), [&](std::optional<ProfileError> e) { error = e.value_or(ProfileError{}); });
  ASSERT_TRUE(processEventsUntil([&] { return error.has_value(); }));
  EXPECT_FALSE(error->message.empty());
  EXPECT_EQ(daemon.saves.load(), 0);  // the token never reached the socket
  // A control whose daemon was never accepted stays invalid, unlike one that loses an accepted
  // connection, which reads as disconnected.
  EXPECT_EQ(profiles.status(), TunnelStatus::invalid);
}

// The daemon's words go to the log (detail); the user reads a fixed Chinese sentence.
TEST_F(DaemonProfileControlTest, FailuresCarryAFixedSentenceAndTheDaemonsWordsApart) {
  DaemonProfileControl absent(options());
  std::optional<ProfileError> notConnected;
  absent.start([&](std::optional<ProfileError> e) { notConnected = e.value_or(ProfileError{}); });
  ASSERT_TRUE(processEventsUntil([&] { return notConnected.has_value(); }));
  EXPECT_EQ(notConnected->message, "隧道服务 packetmoor 没有运行或无法连接。");
  EXPECT_EQ(notConnected->detail, "the tunnel daemon is not connected");

  FakeDaemon daemon(path_);
  // The connection works and only the start request is refused, so the error takes the other
  // route: a different fixed sentence, with the daemon's own text in detail.
  daemon.refuseStart = true;
  DaemonProfileControl profiles(options());
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::disconnected; }));
  std::optional<ProfileError> refused;
  profiles.start([&](std::optional<ProfileError> e) { refused = e.value_or(ProfileError{}); });
  ASSERT_TRUE(processEventsUntil([&] { return refused.has_value(); }));
  EXPECT_EQ(refused->message, "隧道服务没能完成操作，详情见日志。");
  EXPECT_EQ(refused->detail, "the tunnel profile is disabled");
}

TEST_F(DaemonProfileControlTest, NoDaemonReadsAsInvalid) {
  DaemonProfileControl profiles(options());
  ASSERT_TRUE(processEventsUntil([&] { return !profiles.lastConnectProblem().isEmpty(); }));
  EXPECT_EQ(profiles.status(), TunnelStatus::invalid);
  FakeDaemon daemon(path_);  // a daemon that comes up later is found
  ASSERT_TRUE(processEventsUntil([&] { return profiles.status() == TunnelStatus::disconnected; }));
}

// These tests need no socket. The fake records the name of each operation in calls, and the tests
// compare that list to check both the steps taken and their order.
class ProfileRoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { veltrune::testing::ensureQtApplication(); }
  SessionValues values() {
    SessionValues v;
    v.serverIP = "127.0.0.2";
    v.serverPort = 7000;
    v.identity = "token";
    v.nodeName = "n1";
    return v;
  }
  // Outcomes are collected in a list so that a second completion shows as a second element. The
  // wait's result is not checked here: after a time-out the list is empty, which the callers' size
  // or equality checks catch.
  std::vector<std::optional<ProfileError>> run(FakeProfileControl& fake) {
    std::vector<std::optional<ProfileError>> outcomes;
    startTunnelWithProfile(fake, values(), [&](std::optional<ProfileError> e) { outcomes.push_back(e); });
    processEventsUntil([&] { return !outcomes.empty(); });
    veltrune::testing::processPostedInTurn();  // a second completion would show up here
    return outcomes;
  }
};

TEST_F(ProfileRoadTest, NewProfileIsNamedAndStarted) {
  FakeProfileControl fake;
  auto outcomes = run(fake);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0]);
  // The profile is loaded again after the save and before the start. There is no stop, since the
  // first load found nothing saved.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"load", "save", "load", "start"}));
  EXPECT_EQ(fake.savedProfile->localizedDescription, "Quorlane");
  EXPECT_EQ(fake.savedProfile->serverAddress, "127.0.0.2");
  EXPECT_EQ(fake.savedProfile->username, "username");
  EXPECT_TRUE(fake.savedProfile->enabled);
  EXPECT_EQ(fake.savedProfile->providerConfiguration["serverPort"], 7000);
}

TEST_F(ProfileRoadTest, ASavedProfileIsStoppedThenReusedWithItsName) {
  FakeProfileControl fake;
  control::TunnelProfile old;
  old.localizedDescription = "Mine";
  old.enabled = false;
  fake.savedProfile = old;
  auto outcomes = run(fake);
  ASSERT_EQ(outcomes.size(), 1u);
  // Finding a saved profile adds the stop before the save, even though this one is disabled. The
  // save then turns enabled on and keeps the name "Mine" instead of the default.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"load", "stop", "save", "load", "start"}));
  EXPECT_EQ(fake.savedProfile->localizedDescription, "Mine");
  EXPECT_TRUE(fake.savedProfile->enabled);
}

TEST_F(ProfileRoadTest, EachFailingStepEndsTheRoadOnce) {
  // Comparing with a list of exactly one boom checks two things in each block: the error arrives
  // unchanged, and the callback runs once.
  const ProfileError boom{"packetmoor", 7, "boom", "the daemon said boom"};
  {
    FakeProfileControl fake;
    fake.loadErrors = {boom};
    EXPECT_EQ(run(fake), (std::vector<std::optional<ProfileError>>{boom}));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"load"}));
  }
  {
    FakeProfileControl fake;
    fake.saveErrors = {boom};
    EXPECT_EQ(run(fake), (std::vector<std::optional<ProfileError>>{boom}));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"load", "save"}));  // never reaches start
  }
  {
    FakeProfileControl fake;
    // The entries are used up one per load: the first load succeeds, and the second, after the
    // save, fails.
    fake.loadErrors = {std::nullopt, boom};
    EXPECT_EQ(run(fake), (std::vector<std::optional<ProfileError>>{boom}));
  }
  {
    FakeProfileControl fake;
    fake.startErrors = {boom};
    EXPECT_EQ(run(fake), (std::vector<std::optional<ProfileError>>{boom}));
  }
}

TEST_F(ProfileRoadTest, StopWithoutAProfileDoesNothing) {
  FakeProfileControl fake;
  stopTunnelOfProfile(fake);
  // stopTunnelOfProfile takes no completion callback, so the posted events are run before calls is
  // read.
  veltrune::testing::processPostedInTurn();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"load"}));
  // An empty profile is enough: that one exists decides whether stop is called, not what it holds.
  fake.savedProfile = control::TunnelProfile{};
  stopTunnelOfProfile(fake);
  veltrune::testing::processPostedInTurn();
  EXPECT_EQ(fake.calls.back(), "stop");
}

}  // namespace
}  // namespace veltrune::network
