// Who gets a place on the control socket when members of the group compete for them: stalled
// peers, members holding every place, connections closed a moment ago, and a flood from many users.
// The members are processes with user ids of their own, so these tests need root.

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>

#include "tests/Daemon/DaemonFixture.h"
#include "tests/Daemon/PeerProcesses.h"
#include "tests/Support/DescriptorShortage.h"
#include "tests/Support/ScopeExit.h"

namespace veltrune::daemon::testing {
namespace {

using control::TunnelStatus;

#define NEEDS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users"

TEST_F(DaemonFixture, StalledConnectionsOfOneMemberLockOutNeitherRootNorOtherMembers) {
  NEEDS_ROOT();
  serveToAnyone([](control::ControlServerOptions& options) { options.messageTimeout = 1s; });
  constexpr uid_t attacker = 65534;
  constexpr uid_t member = 65533;
  constexpr int kStalled = 32;
  // The attacker (a group member) opens 32 connections: half send nothing, half 3 of the 4 header
  // bytes. It exits with the number of them the daemon closed.
  MemberProcesses members;
  members.add(attacker, *allowedGroup, [&](int ready, int proceed) {
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i) {
      const int fd = connectTo(socketPath);
      if (fd < 0) return kMemberFailed + 1;
      if (i % 2 == 1) {
        // Past the per-user cap the daemon may have closed it already; it counts as closed.
        const std::uint8_t partial[3] = {0, 0, 0};
        ::send(fd, partial, 3, MSG_NOSIGNAL);
      }
      fds.push_back(fd);
    }
    return countClosedWhenLetGo(fds, ready, proceed, {&members.closedByAll(), kStalled});
  });
  ASSERT_TRUE(members.waitReady()) << "the attacker stopped early";

  // Root gets in at once, and so does another member of the group.
  EXPECT_TRUE(statusAnswered(socketPath));
  EXPECT_TRUE(asUser(member, *allowedGroup, {}, [&] { return statusAnswered(socketPath); }));
  auto c = client();
  EXPECT_EQ(c->status().value, TunnelStatus::invalid);

  // Past the per-user cap they are refused; the rest are closed once the deadline passes.
  EXPECT_EQ(members.finish(), std::vector<int>{kStalled});
}

// Four members hold every place with subscribers that never read (subscribers may idle): a fifth
// member, who holds no connection, is still let in and answered, and the room is made by closing
// one connection of theirs, no more.
TEST_F(DaemonFixture, AMemberWithoutAConnectionIsLetInWhenOthersHoldEveryPlace) {
  NEEDS_ROOT();
  constexpr int kMembers = 4;
  constexpr int kEach = 8;
  serveToAnyone([](control::ControlServerOptions& options) {
    options.maxConnections = kMembers * kEach;
    options.maxConnectionsPerUser = kEach;
  });
  MemberProcesses members;
  for (int m = 0; m < kMembers; ++m) {
    members.add(static_cast<uid_t>(65501 + m), *allowedGroup,
                [&](int ready, int proceed) { return holdSubscribers(socketPath, kEach, ready, proceed, {&members.closedByAll(), 1}); });
  }
  ASSERT_TRUE(members.waitReady());

  EXPECT_TRUE(asUser(65505, *allowedGroup, {}, [&] { return statusAnswered(socketPath); }))
      << "the fifth member was turned away";
  EXPECT_TRUE(statusAnswered(socketPath));  // root

  int closed = 0;
  for (int code : members.finish()) {
    ASSERT_LT(code, kMemberFailed) << "a member failed";
    closed += code;
  }
  EXPECT_EQ(closed, 1);
}

// Members hold places, each some connections; one more member, who holds none, comes. Nobody's only
// connection is ever closed to make room for it: it comes in when a place is free or when some
// member holds more than one (that member gives one up), and is refused with a clear error when
// every place is some member's only connection.
struct PlacesCase {
  const char* name;
  std::size_t places;
  std::vector<int> held;  // connections of each member, the desktop's user (lowest uid) first
  bool admitted;
  std::vector<int> closed;  // what each member loses
};

void PrintTo(const PlacesCase& c, std::ostream* out) { *out << c.name; }

class Places : public DaemonFixture, public ::testing::WithParamInterface<PlacesCase> {};

TEST_P(Places, NobodysOnlyConnectionIsClosedToMakeRoom) {
  NEEDS_ROOT();
  const auto& c = GetParam();
  serveToAnyone([&](control::ControlServerOptions& options) {
    if (c.places > 0) options.maxConnections = c.places;
  });
  MemberProcesses members;
  const ExpectedCloses expected{&members.closedByAll(), std::accumulate(c.closed.begin(), c.closed.end(), 0)};
  for (std::size_t m = 0; m < c.held.size(); ++m) {
    const uid_t uid = m == 0 ? 1000 : static_cast<uid_t>(65500 + m);
    const int count = c.held[m];
    members.add(uid, *allowedGroup, [&, count](int ready, int proceed) { return holdSubscribers(socketPath, count, ready, proceed, expected); });
  }
  ASSERT_TRUE(members.waitReady());

  const bool asExpected = asUser(65600, *allowedGroup, {}, [&] {
    auto answer = statusReply(socketPath);
    if (!answer || !answer->is_object()) return false;
    if (c.admitted) return answer->value("ok", false);
    // Refused, and told so.
    const auto error = answer->value("error", nlohmann::json::object());
    return !answer->value("ok", true) && error.value("code", "") == control::kErrorUnavailable &&
           error.value("message", "").find("too many connections") != std::string::npos;
  });
  EXPECT_TRUE(asExpected) << (c.admitted ? "the newcomer was turned away" : "the newcomer was not refused clearly");
  EXPECT_TRUE(statusAnswered(socketPath));  // root
  EXPECT_EQ(members.finish(), c.closed);
}

INSTANTIATE_TEST_SUITE_P(
    DaemonFixture, Places,
    ::testing::Values(
        // The desktop's user and 31 others with one subscription each: the daemon's own numbers
        // leave places to spare.
        PlacesCase{"ThirtyTwoMembersWithOneEach", 0, std::vector<int>(32, 1), true, std::vector<int>(32, 0)},
        PlacesCase{"EveryPlaceSomeonesOnlyConnection", 6, {1, 1, 1, 1, 1, 1}, false, {0, 0, 0, 0, 0, 0}},
        PlacesCase{"OneMemberHoldsTwo", 6, {1, 1, 2, 1, 1}, true, {0, 0, 1, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A member's connection that the daemon is not reading (it waits for the answers to requests the
// member pipelined) is closed by the member, which connects again at once. Its place is free again
// by then: the daemon forgets a connection whose peer has gone before it judges the next one,
// whatever else its I/O thread has to do first.
struct ForgottenCase {
  const char* name;
  std::size_t places;
  std::size_t perUser;
};

void PrintTo(const ForgottenCase& c, std::ostream* out) { *out << c.name; }

class Forgotten : public DaemonFixture, public ::testing::WithParamInterface<ForgottenCase> {};

TEST_P(Forgotten, AClosedConnectionIsForgottenBeforeTheNextIsJudged) {
  NEEDS_ROOT();
  // Every provider message waits for an answer that never comes.
  std::mutex mutex;
  std::vector<std::function<void(std::optional<std::vector<std::uint8_t>>)>> parked;
  messages = [&](std::vector<std::uint8_t>, auto completion) {
    std::lock_guard lock(mutex);
    parked.push_back(std::move(completion));
  };
  serveToAnyone([&](control::ControlServerOptions& options) {
    options.maxConnections = GetParam().places;
    options.maxConnectionsPerUser = GetParam().perUser;
  });
  MemberProcesses members;
  // Exits 0 when "status" on the new connection is answered, 1 when refused, 2 with no answer.
  members.add(65501, *allowedGroup, [&](int ready, int proceed) {
    const int fd = connectTo(socketPath);
    if (fd < 0) return kMemberFailed + 1;
    std::string requests;
    for (int i = 1; i <= 24; ++i) {
      requests += RawPeer::frame(R"({"id":)" + std::to_string(i) + R"(,"method":"message","params":{"data":"aGk="}})");
    }
    if (::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size())) return kMemberFailed + 2;
    char byte = 'r';
    if (::write(ready, &byte, 1) != 1) return kMemberFailed + 3;
    if (::read(proceed, &byte, 1) < 0) return kMemberFailed + 4;
    ::close(fd);
    auto reply = statusReply(socketPath);
    if (!reply || !reply->is_object()) return 2;
    return reply->value("ok", false) ? 0 : 1;
  });
  ASSERT_TRUE(members.waitReady());
  auto parkedCount = [&] {
    std::lock_guard lock(mutex);
    return parked.size();
  };
  // Until the daemon takes no more of its requests: it no longer reads that connection. (The
  // first request must come; the pause after it only makes the case sharper, and a loaded machine
  // that ends it early leaves fewer requests read, which the checks below still allow.)
  std::size_t last = 0;
  const auto deadline = std::chrono::steady_clock::now() + mustHappenWithin();
  for (int quiet = 0; (last == 0 || quiet < 3) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    const auto now = parkedCount();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  ASSERT_GT(last, 0u);
  ASSERT_LT(last, 24u) << "the daemon read on: nothing waits behind the close";
  EXPECT_EQ(members.finish(), std::vector<int>{0});
  server->stop();  // no handler runs past here: they refer to this test's locals
}

INSTANTIATE_TEST_SUITE_P(DaemonFixture, Forgotten,
                         ::testing::Values(ForgottenCase{"AtTheUsersCap", 32, 1}, ForgottenCase{"WithEveryPlaceTaken", 1, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// Provider messages that take long to answer (a "logs:" reply is some 50 KB to build) keep the
// worker busy, not the I/O threads: "status" on other connections is answered meanwhile.
TEST_F(DaemonFixture, ProviderMessagesSlowToAnswerHoldUpNoStatus) {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool release = false;
  const auto letGo = [&] {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  };
  messages = [&](std::vector<std::uint8_t> message, auto completion) {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait_for(lock, mustHappenWithin(), [&] { return release; });
    completion(std::optional<std::vector<std::uint8_t>>(std::move(message)));
  };
  serve();
  // One slow message on each of as many connections as the daemon has I/O threads here.
  std::vector<std::unique_ptr<RawPeer>> slow;
  for (int i = 0; i < static_cast<int>(threads.size()); ++i) {
    slow.push_back(std::make_unique<RawPeer>(socketPath));
    slow.back()->send(R"({"id":1,"method":"message","params":{"data":"aGk="}})");
  }
  // Where the messages would hold the I/O threads, all of them are once the daemon has read them
  // and the first has started.
  const bool read = waitUntil([&] { return std::all_of(slow.begin(), slow.end(), [](const auto& peer) { return allReadByPeer(peer->fd()); }); });
  bool anyStarted = false;
  {
    std::unique_lock lock(mutex);
    anyStarted = changed.wait_for(lock, mustHappenWithin(), [&] { return started > 0; });
  }
  if (!read || !anyStarted) letGo();
  ASSERT_TRUE(read) << "the daemon did not read the messages";
  ASSERT_TRUE(anyStarted);
  const bool answered = statusAnswered(socketPath);
  letGo();
  EXPECT_TRUE(answered) << "status waited for the provider's answers";
  for (auto& peer : slow) {
    auto reply = peer->receive();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->value("ok", false));
  }
  server->stop();  // no handler runs past here: they refer to this test's locals
}

// A member's body: `connections` connections that pipeline `request` as fast as the daemon reads
// them and read every reply, connecting again when one is closed (a bounded number of times);
// ready once all are connected; stops when let go (or when the test is gone), at the latest well
// after every wait of the test for a reply has given up.
int floodPipelining(const std::string& path, int connections, const std::string& request, int ready, int proceed) {
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += RawPeer::frame(request);
  auto open = [&] {
    const int fd = connectTo(path);
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  };
  std::vector<int> fds;
  std::vector<std::size_t> offsets(static_cast<std::size_t>(connections), 0);
  for (int i = 0; i < connections; ++i) {
    fds.push_back(open());
    if (fds.back() < 0) return kMemberFailed + 1;
  }
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1) return kMemberFailed + 2;
  int reconnects = 100 * connections;
  std::vector<char> buffer(256 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + 4 * mustHappenWithin();
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN | POLLOUT, 0});
    polled.push_back({proceed, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 100) < 0) return kMemberFailed + 3;
    if (polled.back().revents != 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      bool closed = (polled[i].revents & (POLLHUP | POLLERR)) != 0;
      if (polled[i].revents & POLLIN) {
        const auto n = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        closed = closed || n == 0 || (n < 0 && errno != EAGAIN);
      }
      if (!closed && (polled[i].revents & POLLOUT)) {
        const auto n = ::send(fds[i], burst.data() + offsets[i], burst.size() - offsets[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) offsets[i] = (offsets[i] + static_cast<std::size_t>(n)) % burst.size();
      }
      if (closed) {
        ::close(fds[i]);
        offsets[i] = 0;
        fds[i] = reconnects-- > 0 ? open() : -1;
      }
    }
  }
  return 0;
}

// Sixteen members pipeline requests whose replies are large on eight connections each and read
// the replies as fast as they come, so the daemon always has work. A member who holds no
// connection, and root, still get "status" answered while they flood (how soon is the
// benchmark's figure), and the flood goes on after them.
TEST_F(DaemonFixture, StatusIsAnsweredWhileSixteenMembersFlood) {
  NEEDS_ROOT();
  std::atomic<int> handled = 0;
  messages = [&](std::vector<std::uint8_t>, auto completion) {
    ++handled;
    completion(std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(40 * 1024, 'r')));
  };
  serveToAnyone();
  const std::string request = R"({"id":1,"method":"message","params":{"data":"bG9nczow"}})";
  MemberProcesses members;
  for (int m = 0; m < 16; ++m) {
    members.add(static_cast<uid_t>(65401 + m), *allowedGroup,
                [&](int ready, int proceed) { return floodPipelining(socketPath, 8, request, ready, proceed); });
  }
  ASSERT_TRUE(members.waitReady());
  // Once it is under way, every connection keeps requests waiting (hundreds in all).
  ASSERT_TRUE(waitUntil([&] { return handled >= 100; })) << "the flood did not start";

  const int before = handled;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(asUser(65400, *allowedGroup, {}, [&] { return statusAnswered(socketPath); }));
    EXPECT_TRUE(statusAnswered(socketPath));  // root
  }
  EXPECT_TRUE(waitUntil([&] { return handled > before; })) << "the flood stopped";
  for (int code : members.finish()) EXPECT_EQ(code, 0);
  server->stop();  // no handler runs past here: they refer to this test's locals
}


// Running out of descriptors while a peer waits in the backlog: accept fails and the listening
// socket stays readable. The server must rest between tries rather than spin, and take the peer
// once descriptors are free. The server's only thread here is the test's, so the handlers it runs
// can be counted.
TEST(ControlServerAccept, OutOfDescriptorsItRestsAndAcceptsAgainOnceSomeAreFree) {
  char pattern[] = "/tmp/packetmoor-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  asio::io_context io;
  control::ControlServerOptions options;
  options.socketPath = (dir / "control.sock").string();
  auto server = std::make_unique<control::ControlServer>(io, options);
  ASSERT_EQ(server->start(), std::nullopt);
  io.poll();  // the first accept is armed
  // The peer's socket exists before the limit falls; it connects after.
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  veltrune::testing::DescriptorShortage shortage;
  ASSERT_TRUE(shortage.active());
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, options.socketPath.c_str(), sizeof to.sun_path - 1);
  const bool connected = ::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  // Resting, a quarter of a second per try, it runs a handful of handlers in this time; spinning,
  // thousands. A loaded machine only makes it fewer.
  const std::size_t handlers = connected ? io.run_for(600ms) : 0;
  ASSERT_TRUE(shortage.end());
  ASSERT_TRUE(connected);
  EXPECT_LT(handlers, 40u);

  // The peer that waited is taken: its request gets the server's answer (a bound on the wait
  // only so that a deaf server fails the test instead of hanging it).
  patientReceive(peer);
  std::thread runner([&] { io.run(); });
  // However the test ends from here, the server stops and its thread is joined.
  const veltrune::testing::ScopeExit stopped([&] {
    ::close(peer);
    server->stop();
    io.stop();
    runner.join();
    server.reset();
    std::filesystem::remove_all(dir);
  });
  const std::string request = R"({"id":1,"method":"nothing-of-the-kind"})";
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(request.size()));
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame += request;
  EXPECT_EQ(::send(peer, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::string reply(4096, '\0');
  const ssize_t got = ::recv(peer, reply.data(), reply.size(), 0);
  ASSERT_GT(got, 4);
  EXPECT_NE(reply.find(control::kErrorUnknownMethod), std::string::npos);
}

}  // namespace
}  // namespace veltrune::daemon::testing
