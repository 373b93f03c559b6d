#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <set>

#include "tests/Daemon/DaemonFixture.h"
#include "tests/Daemon/PeerProcesses.h"
#include "tests/Support/ScopeExit.h"

namespace veltrune::daemon::testing {
namespace {

using control::TunnelStatus;

// The daemon's answer to a status request on a connection to `socketPath`, by hand (a forked
// child that asks starts no threads); nothing when it cannot connect or no answer comes.
std::optional<nlohmann::json> statusReplyAt(const std::string& socketPath) {
  RawPeer peer(socketPath);
  if (!peer.connected()) return std::nullopt;
  peer.trySend(R"({"id":1,"method":"status"})");
  return peer.receive();
}
bool statusAllowedAt(const std::string& socketPath) {
  auto reply = statusReplyAt(socketPath);
  return reply && reply->value("ok", false);
}
bool statusForbiddenAt(const std::string& socketPath) {
  auto reply = statusReplyAt(socketPath);
  return reply && !reply->value("ok", true) && (*reply)["error"].value("code", "") == control::kErrorForbidden;
}

TEST_F(DaemonFixture, SavedProfileIsPrivateAndLoadsWithoutItsSecrets) {
  serve();
  auto c = client();
  EXPECT_EQ(c->status().value, TunnelStatus::invalid);
  auto empty = c->loadProfile();
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value->has_value());

  ASSERT_EQ(c->saveProfile(sampleProfile()), std::nullopt);
  EXPECT_EQ(c->status().value, TunnelStatus::disconnected);

  struct stat info {};
  ASSERT_EQ(::stat(store->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_FALSE(std::filesystem::exists(store->path().string() + ".tmp"));

  auto loaded = c->loadProfile();
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded.value->has_value());
  const auto& profile = **loaded.value;
  EXPECT_EQ(profile.localizedDescription, "Quorlane");
  EXPECT_EQ(profile.providerConfiguration.value("internalIP", ""), "10.66.0.7");
  EXPECT_FALSE(profile.providerConfiguration.contains("identity"));
  EXPECT_FALSE(profile.providerConfiguration.contains("cipher"));
  // The daemon itself keeps them, for the next start.
  ASSERT_TRUE(c->start().ok());
  ASSERT_TRUE(c->stop().ok());
  EXPECT_EQ(provider.configurations.at(0).value("identity", ""), "secret-token-123");
}

TEST_F(DaemonFixture, MalformedRequestsGetAnErrorReplyAndChangeNothing) {
  serve();
  ASSERT_EQ(client()->saveProfile(sampleProfile()), std::nullopt);
  const auto before = store->load();

  struct Case {
    const char* name;
    std::string body;
    const char* code;
  };
  const Case cases[] = {
      {"not JSON", "{\"id\":1,", control::kErrorMalformed},
      {"not an object", "[1,2]", control::kErrorMalformed},
      {"no id", R"({"method":"status"})", control::kErrorMalformed},
      {"negative id", R"({"id":-3,"method":"status"})", control::kErrorMalformed},
      {"method not text", R"({"id":4,"method":7})", control::kErrorMalformed},
      {"params not an object", R"({"id":5,"method":"start","params":[]})", control::kErrorMalformed},
      {"unknown method", R"({"id":6,"method":"format"})", control::kErrorUnknownMethod},
      {"profile missing", R"({"id":7,"method":"saveProfile","params":{}})", control::kErrorInvalidParams},
      {"profile with a nested value",
       R"({"id":8,"method":"saveProfile","params":{"profile":{"localizedDescription":"x","serverAddress":"y","username":"u","enabled":true,"providerConfiguration":{"gw":{"a":1}}}}})",
       control::kErrorInvalidParams},
      {"message not base64", R"({"id":9,"method":"message","params":{"data":"@@@@"}})", control::kErrorInvalidParams},
      {"stop reason not a number", R"({"id":10,"method":"stop","params":{"reason":"x"}})", control::kErrorInvalidParams},
  };
  RawPeer peer(socketPath);
  ASSERT_TRUE(peer.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.send(c.body);
    auto reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->value("ok", true));
    EXPECT_EQ((*reply)["error"].value("code", ""), c.code);
  }
  // The connection survives every one of them.
  peer.send(R"({"id":11,"method":"status"})");
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 11);
  EXPECT_EQ((*reply)["result"]["status"], 1);
  EXPECT_EQ(store->load(), before);
  EXPECT_TRUE(provider.callLog().empty());
}

TEST_F(DaemonFixture, OversizedAndStalledMessagesEndTheConnection) {
  serve([](control::ControlServerOptions& options) { options.messageTimeout = 500ms; });
  {
    RawPeer peer(socketPath);
    peer.sendFrame(control::kMaxMessageSize + 1, "");
    auto reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"].value("code", ""), control::kErrorTooLarge);
    EXPECT_FALSE(peer.receive());  // closed
  }
  {
    // A header that promises more than ever comes: the slot is given back after the deadline.
    RawPeer peer(socketPath);
    peer.sendFrame(100, "{\"id\":");
    EXPECT_FALSE(peer.receive());
  }
}

// A client request too large to send is refused on the client side, and nothing changed.
TEST_F(DaemonFixture, AClientRequestTooLargeIsRefusedBeforeItIsSent) {
  serve();
  auto c = client();
  auto profile = sampleProfile();
  profile.providerConfiguration["direct"] = std::string(control::kMaxMessageSize, 'x');
  auto error = c->saveProfile(profile);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, control::kErrorTooLarge);
  EXPECT_FALSE(store->load());
  EXPECT_EQ(c->status().value, TunnelStatus::invalid);
}

TEST_F(DaemonFixture, ProviderMessagesRoundTripAnyBytes) {
  messages = [](std::vector<std::uint8_t> message, auto completion) {
    if (message == std::vector<std::uint8_t>{'l', 'e', 'v', 'e', 'l', ':'}) return completion(std::nullopt);
    completion(std::optional<std::vector<std::uint8_t>>(std::move(message)));
  };
  serve();
  auto c = client();
  const std::vector<std::vector<std::uint8_t>> payloads = {{}, {0xff, 0x00, 0xfe}, {'s', 't', 'a', 't', 's'}, std::vector<std::uint8_t>(1000, 0x80)};
  for (const auto& payload : payloads) {
    auto reply = c->sendProviderMessage(payload);
    ASSERT_TRUE(reply.ok());
    ASSERT_TRUE(reply.value->has_value());
    EXPECT_EQ(**reply.value, payload);
  }
  auto none = c->sendProviderMessage({'l', 'e', 'v', 'e', 'l', ':'});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value->has_value());
}

TEST_F(DaemonFixture, ASaveWhoseProfileCouldNotBeLoadedBackIsRefused) {
  serve();
  auto c = client();
  ASSERT_EQ(c->saveProfile(sampleProfile()), std::nullopt);
  // 1E9 is written back as 1000000000.0: the request fits, the stored form does not.
  std::string configuration = R"({"serverIP":"10.20.0.1")";
  for (int i = 0; i < 3800; ++i) configuration += ",\"k" + std::to_string(10000 + i) + "\":1E9";
  configuration += "}";
  const std::string request = R"({"id":7,"method":"saveProfile","params":{"profile":{"localizedDescription":"Q",)"
                              R"("serverAddress":"a","username":"u","enabled":true,"providerConfiguration":)" +
                              configuration + "}}}";
  ASSERT_LE(request.size(), control::kMaxMessageSize);
  RawPeer peer(socketPath);
  peer.send(request);
  auto reply = peer.receive();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->value("ok", true));
  EXPECT_EQ((*reply)["error"].value("code", ""), control::kErrorTooLarge);
  // The earlier profile is kept and still loads.
  auto loaded = c->loadProfile();
  ASSERT_TRUE(loaded.ok()) << loaded.error->message;
  ASSERT_TRUE(loaded.value->has_value());
  EXPECT_EQ((**loaded.value).serverAddress, sampleProfile().serverAddress);

  // Just below the limit is still accepted and loads back.
  std::string fits = R"({"serverIP":"10.20.0.1")";
  for (int i = 0; i < 1700; ++i) fits += ",\"k" + std::to_string(10000 + i) + "\":1E9";
  fits += "}";
  peer.send(R"({"id":8,"method":"saveProfile","params":{"profile":{"localizedDescription":"Q",)"
            R"("serverAddress":"b","username":"u","enabled":true,"providerConfiguration":)" + fits + "}}}");
  reply = peer.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->value("ok", false)) << reply->dump();
  loaded = c->loadProfile();
  ASSERT_TRUE(loaded.ok()) << loaded.error->message;
  EXPECT_EQ((**loaded.value).serverAddress, "b");
}

TEST_F(DaemonFixture, PipelinedRequestsOfOneConnectionAreBounded) {
  // The provider holds every answer until the test lets go, so requests pile up unanswered.
  std::mutex mutex;
  std::vector<std::function<void(std::optional<std::vector<std::uint8_t>>)>> parked;
  messages = [&](std::vector<std::uint8_t>, auto completion) {
    std::lock_guard lock(mutex);
    parked.push_back(std::move(completion));
  };
  serve([](control::ControlServerOptions& options) {
    options.maxQueuedBytes = 64 << 20;  // the bound by count is what is shown here
  });
  auto parkedCount = [&] {
    std::lock_guard lock(mutex);
    return parked.size();
  };
  RawPeer peer(socketPath);
  constexpr int kSent = 40;
  for (int i = 1; i <= kSent; ++i) peer.send(R"({"id":)" + std::to_string(i) + R"(,"method":"message","params":{"data":"aGk="}})");
  // Past the bound the daemon stops reading that connection: the rest wait in its socket.
  const auto bound = control::ControlServerOptions{}.maxPendingRequests;
  ASSERT_TRUE(waitUntil([&] { return parkedCount() >= bound; }));
  // A daemon that read on would take the next request, whose bytes already wait, in the same turn
  // of the connection's strand; "status" on another connection, answered after that, went through
  // the same I/O threads, however slowly they run.
  EXPECT_TRUE(statusAnswered(socketPath));
  EXPECT_EQ(parkedCount(), bound);
  EXPECT_FALSE(allReadByPeer(peer.fd()));

  // Answers make room, and every request is answered in the end.
  std::set<std::uint64_t> answered;
  const auto deadline = std::chrono::steady_clock::now() + mustHappenWithin();
  while (answered.size() < static_cast<std::size_t>(kSent) && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::function<void(std::optional<std::vector<std::uint8_t>>)>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(parked);
    }
    EXPECT_LE(batch.size(), bound);
    for (auto& completion : batch) completion(std::nullopt);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto reply = peer.receive();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->value("ok", false));
      answered.insert((*reply)["id"].get<std::uint64_t>());
    }
    if (batch.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kSent));
}

// Peers that pipeline requests whose replies are large ("logs:" replies are about 54 KB once long
// lines are logged) and read none of them: each connection is read on only while another reply of
// the largest size would fit in its bound, so what waits for them stays within it. What the daemon
// holds for a peer is what it answered for it less what reached the peer's socket. Others are
// answered meanwhile, a flooder that starts reading gets every reply in order, and nothing more is
// done for them once they leave.
TEST_F(DaemonFixture, PeersThatPipelineLargeRepliesAndReadNoneAreBoundedInBytes) {
  constexpr int kPeers = 8;
  const std::vector<std::uint8_t> payload(40 * 1024, 'r');
  std::array<std::atomic<int>, kPeers + 1> handled{};  // by peer; the last one for any other
  const auto flooded = [&] {
    int sum = 0;
    for (int p = 0; p < kPeers; ++p) sum += handled[static_cast<std::size_t>(p)];
    return sum;
  };
  messages = [&](std::vector<std::uint8_t> message, auto completion) {
    const int peer = message.size() == 1 && message[0] < kPeers ? message[0] : kPeers;
    ++handled[peer];
    completion(std::optional<std::vector<std::uint8_t>>(payload));
  };
  auto total = [&] {
    int sum = 0;
    for (const auto& count : handled) sum += count;
    return sum;
  };
  constexpr std::size_t kBound = 256 * 1024;
  serve([&](control::ControlServerOptions& options) {
    options.writeTimeout = 4 * mustHappenWithin();  // the flooders stay until the test lets them go
    options.maxQueuedBytes = kBound;
  });
  constexpr int kRequests = 32;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int p = 0; p < kPeers; ++p) {
    const std::uint8_t tag = static_cast<std::uint8_t>(p);
    const std::string data = control::base64Encode(std::span<const std::uint8_t>(&tag, 1));
    std::vector<std::string> requests;
    for (int i = 1; i <= kRequests; ++i) {
      requests.push_back(R"({"id":)" + std::to_string(i) + R"(,"method":"message","params":{"data":")" + data + R"("}})");
    }
    peers.push_back(std::make_unique<RawPeer>(socketPath));
    ASSERT_TRUE(peers.back()->connected());
    peers.back()->sendAll(requests);
  }
  // The bytes of the replies to a peer's first `count` requests.
  const auto replyBytes = [&](int count) {
    std::size_t bytes = 0;
    for (int id = 1; id <= count; ++id) {
      bytes += control::encodeFrame(control::makeReply(static_cast<std::uint64_t>(id), {{"data", control::base64Encode(payload)}}))->size();
    }
    return bytes;
  };
  // What the daemon holds for each peer: replies made for it that its socket does not hold yet.
  const auto held = [&] {
    std::vector<std::size_t> bytes;
    for (int p = 0; p < kPeers; ++p) {
      int waiting = 0;
      EXPECT_EQ(::ioctl(peers[static_cast<std::size_t>(p)]->fd(), FIONREAD, &waiting), 0);
      bytes.push_back(replyBytes(handled[static_cast<std::size_t>(p)]) - static_cast<std::size_t>(waiting));
    }
    return bytes;
  };
  const auto sum = [](const std::vector<std::size_t>& bytes) { return std::accumulate(bytes.begin(), bytes.end(), std::size_t{0}); };
  // Until the daemon takes no more of their requests: some replies wait, and none came for 300 ms.
  // (Replies must come to wait; the pause only makes the case sharper, and a loaded machine that
  // ends it early leaves fewer replies made, which the checks below still allow.)
  const auto deadline = std::chrono::steady_clock::now() + mustHappenWithin();
  for (int last = -1, quiet = 0; (quiet < 3 || sum(held()) == 0) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    quiet = total() == last ? quiet + 1 : 0;
    last = total();
  }
  // Beyond what the socket buffers hold, each connection had at most a few replies queued.
  EXPECT_LT(total(), kPeers * kRequests / 2);
  const auto waiting = held();
  EXPECT_LE(*std::max_element(waiting.begin(), waiting.end()), kBound);
  EXPECT_GT(sum(waiting), 0u);

  auto c = client();
  EXPECT_EQ(c->status().value, TunnelStatus::invalid);
  auto large = c->sendProviderMessage({'l', 'o', 'g', 's', ':', '0'});
  ASSERT_TRUE(large.ok());
  ASSERT_TRUE(large.value->has_value());
  EXPECT_EQ((*large.value)->size(), 40u * 1024);

  for (int i = 1; i <= kRequests; ++i) {
    auto reply = peers.front()->receive();
    ASSERT_TRUE(reply) << "reply " << i;
    EXPECT_EQ((*reply)["id"], i);
    EXPECT_TRUE(reply->value("ok", false));
  }
  peers.clear();
  // The worker takes provider messages in order: once one sent after they left is answered, every
  // request of theirs that it had taken is done. Past that nothing more may be done for them; the
  // quiet period ends with another message through the worker, so a request of theirs read late
  // would have been answered before it however slowly the machine runs.
  ASSERT_TRUE(c->sendProviderMessage({'x'}).ok());
  const int left = flooded();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c->sendProviderMessage({'x'}).ok());
  EXPECT_EQ(flooded(), left) << "requests of peers that left were still answered";
  server->stop();  // no handler runs past here: they refer to this test's locals
}

TEST_F(DaemonFixture, StatusStreamStartsWithTheCurrentStateAndFollowsTheTunnel) {
  serve();
  auto c = client();
  ASSERT_EQ(c->saveProfile(sampleProfile()), std::nullopt);
  EventLog events;
  auto watcher = client(&events);
  ASSERT_EQ(watcher->subscribe().value, TunnelStatus::disconnected);
  ASSERT_TRUE(events.waitFor(TunnelStatus::disconnected));

  EXPECT_EQ(c->start().value, TunnelStatus::connecting);
  ASSERT_TRUE(events.waitFor(TunnelStatus::connecting));
  provider.complete();
  ASSERT_TRUE(events.waitFor(TunnelStatus::connected));

  // A late subscriber is in sync at once.
  EventLog late;
  auto second = client(&late);
  ASSERT_EQ(second->subscribe().value, TunnelStatus::connected);
  ASSERT_TRUE(late.waitFor(TunnelStatus::connected));

  EXPECT_EQ(c->stop(3).value, TunnelStatus::disconnected);
  ASSERT_TRUE(events.waitFor(TunnelStatus::disconnected));
  EXPECT_EQ(events.statuses(), (std::vector<int>{1, 2, 3, 5, 1}));
  EXPECT_EQ(provider.callLog(), (std::vector<std::string>{"start", "stop 3"}));
  EXPECT_FALSE(device.isOpen);
}

// "status" also tells the program the tunnel device's name (the program tells the tunnel from the
// local networks by it) and whether an upgrade replaced the daemon's program file since it started.
TEST_F(DaemonFixture, StatusSaysTheDeviceAndWhetherTheProgramFileWasReplaced) {
  std::atomic<bool> replaced = false;
  facts = DaemonFacts{"vtrun0", [&] { return replaced.load(); }};
  serve();
  auto c = client();
  EXPECT_EQ(c->daemonStatus().value, (control::DaemonStatus{TunnelStatus::invalid, "vtrun0", false}));
  replaced = true;
  EXPECT_EQ(c->daemonStatus().value, (control::DaemonStatus{TunnelStatus::invalid, "vtrun0", true}));
  EXPECT_EQ(c->status().value, TunnelStatus::invalid) << "what older programs read is unchanged";
}

// A running program whose file an upgrade renamed a new one over, or removed, is told apart from
// one whose file is still in place.
TEST(ProgramFile, AReplacedOrRemovedProgramFileIsSeen) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "renamed over");
    char pattern[] = "/tmp/packetmoor-exe-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    const auto program = dir / "sleeper";
    std::filesystem::copy_file("/bin/sleep", program);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), "sleeper", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // The link names the copy once the child has exec'd it.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::read_symlink(link) == program; }));
    EXPECT_FALSE(programFileReplaced(link));
    if (remove) {
      std::filesystem::remove(program);
    } else {
      std::filesystem::copy_file("/bin/sleep", dir / "sleeper.new");
      std::filesystem::rename(dir / "sleeper.new", program);
    }
    EXPECT_TRUE(programFileReplaced(link));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
  EXPECT_FALSE(programFileReplaced("/proc/self/exe"));
}

TEST_F(DaemonFixture, FailuresTakeTheTunnelDownWithTheirError) {
  serve();
  auto c = client();
  EXPECT_EQ(c->start().error.value_or(control::ControlError{}).code, control::kErrorNoProfile);
  ASSERT_EQ(c->saveProfile(sampleProfile()), std::nullopt);
  EventLog events;
  auto watcher = client(&events);
  ASSERT_TRUE(watcher->subscribe().ok());

  // The provider refuses the configuration: the device it was given goes away again.
  ASSERT_TRUE(c->start().ok());
  ASSERT_TRUE(events.waitFor(TunnelStatus::connecting));
  provider.complete(ProviderFailure{"PacketTunnelProvider", -1, "Invalid serverPort type"});
  ASSERT_TRUE(events.waitFor(TunnelStatus::disconnected));
  ASSERT_TRUE(events.events().back().error);
  EXPECT_EQ(events.events().back().error->message, "Invalid serverPort type");
  EXPECT_FALSE(device.isOpen);

  // The provider gives up a running tunnel.
  ASSERT_TRUE(c->start().ok());
  provider.complete();
  ASSERT_TRUE(events.waitFor(TunnelStatus::connected));
  controller->providerCancelled(provider.run(provider.runs.size() - 1),
                                platform::TunnelCancelError{"TunnelProvider", 401, "login expired"});
  ASSERT_TRUE(events.waitFor(TunnelStatus::disconnected));
  EXPECT_EQ(events.events().back().error, (ProviderFailure{"TunnelProvider", 401, "login expired"}));
  EXPECT_FALSE(device.isOpen);

  // No device: the start is refused and nothing runs.
  device.failOpen = true;
  auto refused = c->start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->code, control::kErrorFailed);
  EXPECT_EQ(c->status().value, TunnelStatus::disconnected);
  EXPECT_EQ(provider.callLog(), (std::vector<std::string>{"start", "stop 0", "start", "stop 0"}));
}

// While the relay refuses the running tunnel's handshakes the status is reasserting, not
// connected; a reassertion of an earlier run changes nothing.
TEST_F(DaemonFixture, AReassertingTunnelIsNotReportedConnected) {
  serve();
  auto c = client();
  ASSERT_EQ(c->saveProfile(sampleProfile()), std::nullopt);
  EventLog events;
  auto watcher = client(&events);
  ASSERT_TRUE(watcher->subscribe().ok());
  ASSERT_TRUE(c->start().ok());
  provider.complete();
  ASSERT_TRUE(events.waitFor(TunnelStatus::connected));
  const auto run = provider.run(0);

  controller->providerReasserting(run, true);
  ASSERT_TRUE(events.waitFor(TunnelStatus::reasserting));
  EXPECT_EQ(c->status().value, TunnelStatus::reasserting);
  controller->providerReasserting(run, false);
  ASSERT_TRUE(events.waitFor(TunnelStatus::connected));

  controller->providerReasserting(run + 99, true);  // not this run
  EXPECT_EQ(c->stop().value, TunnelStatus::disconnected);
  ASSERT_TRUE(events.waitFor(TunnelStatus::disconnected));  // the watcher's copy travels apart
  controller->providerReasserting(run, true);  // after the stop
  ASSERT_TRUE(controllerSettled());
  EXPECT_EQ(c->status().value, TunnelStatus::disconnected);
  EXPECT_EQ(events.statuses(), (std::vector<int>{1, 2, 3, 4, 3, 5, 1}));
}

TEST_F(DaemonFixture, StartWhileRunningStopsTheOldRunAndLateCompletionsAreIgnored) {
  serve();
  auto c = client();
  ASSERT_EQ(c->saveProfile(sampleProfile()), std::nullopt);
  ASSERT_TRUE(c->start().ok());  // never completes: relay unreachable
  ASSERT_TRUE(c->start().ok());
  EXPECT_EQ(provider.callLog(), (std::vector<std::string>{"start", "stop 0", "start"}));
  EXPECT_EQ(device.opens, 2);
  // The first run's completion arrives late: it must not mark the second run connected.
  provider.complete();
  EXPECT_EQ(c->status().value, TunnelStatus::connecting);
  provider.complete();
  EXPECT_TRUE(waitUntil([&] { return c->status().value == TunnelStatus::connected; }));
  EXPECT_EQ(provider.overlaps, 0);

  // A cancel of the first run that comes this late (its renewal saw an expired login) leaves
  // the second run alone; the second run's own cancel takes it down.
  controller->providerCancelled(provider.run(0), platform::TunnelCancelError{"TunnelProvider", 401, "login expired"});
  ASSERT_TRUE(controllerSettled());
  EXPECT_EQ(c->status().value, TunnelStatus::connected);
  EXPECT_EQ(provider.callLog(), (std::vector<std::string>{"start", "stop 0", "start"}));
  controller->providerCancelled(provider.run(1), platform::TunnelCancelError{"TunnelProvider", 401, "login expired"});
  EXPECT_TRUE(waitUntil([&] { return c->status().value == TunnelStatus::disconnected; }));
}

TEST_F(DaemonFixture, StartDuringAStopWaitsForTheTeardown) {
  serve();
  auto stopper = client();
  ASSERT_EQ(stopper->saveProfile(sampleProfile()), std::nullopt);
  ASSERT_TRUE(stopper->start().ok());
  device.holdClose = true;
  std::thread stop([&] { EXPECT_EQ(stopper->stop().value, TunnelStatus::disconnected); });
  // However the test ends, the close is let go and the stop joined.
  const veltrune::testing::ScopeExit joined([&] {
    device.releaseClose();
    stop.join();
  });
  ASSERT_TRUE(device.waitClosing());

  RawPeer starter(socketPath);
  starter.send(R"({"id":1,"method":"start"})");
  ASSERT_TRUE(waitUntil([&] { return allReadByPeer(starter.fd()); }));
  // The daemon has read the start: one that did not wait behind the stop would be answered and
  // open the device now, while the close is held (the quiet period is all the time it gets, and
  // the double open below would show one that came later than that).
  pollfd answer{starter.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&answer, 1, 100), 0) << "the start did not wait behind the stop";
  EXPECT_EQ(device.opens, 1);
  device.releaseClose();
  const auto reply = starter.receive();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->value("ok", false));
  EXPECT_EQ(device.opens, 2);
  EXPECT_EQ(device.doubleOpens, 0);
  EXPECT_EQ(client()->status().value, TunnelStatus::connecting);
}

TEST_F(DaemonFixture, ConcurrentStartsAndStopsNeverOverlapRuns) {
  provider.autoComplete = true;
  serve();
  ASSERT_EQ(client()->saveProfile(sampleProfile()), std::nullopt);
  constexpr int kClients = 4;
  constexpr int kOperations = 25;
  std::vector<std::thread> workers;
  for (int i = 0; i < kClients; ++i) {
    workers.emplace_back([this, i] {
      auto c = client();
      std::mt19937 random(static_cast<unsigned>(i));
      for (int n = 0; n < kOperations; ++n) {
        auto result = (random() % 2) ? c->start() : c->stop();
        EXPECT_TRUE(result.ok()) << result.error->message;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  auto c = client();
  EXPECT_EQ(c->stop().value, TunnelStatus::disconnected);
  EXPECT_EQ(provider.overlaps, 0);
  EXPECT_EQ(device.doubleOpens, 0);
  EXPECT_FALSE(device.isOpen);
  EXPECT_FALSE(provider.active);
}

TEST_F(DaemonFixture, PeersOutsideRootAndTheGroupAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  // World-accessible socket, so that only the daemon's own peer check stands in the way.
  ::chmod(dir.c_str(), 0755);
  serve([](control::ControlServerOptions& options) { options.socketMode = 0666; });
  // The child starts no threads (a forked copy of this multi-threaded process must not), so it
  // speaks the protocol by hand.
  auto statusAllowed = [this] { return statusAllowedAt(socketPath); };
  auto refusedAsForbidden = [this] { return statusForbiddenAt(socketPath); };
  constexpr uid_t nobody = 65534;
  EXPECT_TRUE(statusAllowed());  // root
  EXPECT_TRUE(asUser(nobody, nobody, {}, refusedAsForbidden));
  EXPECT_TRUE(asUser(nobody, nobody, {100, 200}, refusedAsForbidden));
  EXPECT_TRUE(asUser(nobody, *allowedGroup, {}, statusAllowed));                // primary group
  EXPECT_TRUE(asUser(nobody, nobody, {100, *allowedGroup}, statusAllowed));     // supplementary group
}

// The local run's daemon, started through sudo, serves its desktop user: the socket is that user's
// alone (0600), the user gets in, another user is kept out by the file's mode and, with the mode
// opened, by the daemon's own check; members of the group are not let in.
TEST_F(DaemonFixture, AUserGivenTheSocketGetsInAndNobodyElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  static constexpr uid_t user = 65501, other = 65502;
  ::chmod(dir.c_str(), 0711);  // others may pass through, not list or write
  // As packetmoor --allow-user sets it: the user instead of the group.
  serve([](control::ControlServerOptions& options) {
    options.allowedGroup.reset();
    options.allowedUser = user;
    options.socketMode = 0600;
  });
  struct stat info {};
  ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, user);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto statusAllowed = [this] { return statusAllowedAt(socketPath); };
  auto cannotConnect = [this] { return !RawPeer(socketPath).connected(); };
  auto refusedAsForbidden = [this] { return statusForbiddenAt(socketPath); };
  EXPECT_TRUE(statusAllowed());  // root
  EXPECT_TRUE(asUser(user, user, {}, statusAllowed));
  EXPECT_TRUE(asUser(other, other, {}, cannotConnect));
  ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
  EXPECT_TRUE(asUser(other, other, {}, refusedAsForbidden));
  EXPECT_TRUE(asUser(other, *allowedGroup, {*allowedGroup}, refusedAsForbidden));
}

// A socket given to a user is made only in a folder whose entries nobody but root can swap:
// otherwise a program of that user's could put a link in its place just before the daemon sets
// its owner, and have any file of the system handed over.
TEST(ControlServerFolder, ASocketForAUserNeedsAFolderOfRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root hands a socket over";
  char pattern[] = "/tmp/packetmoor-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path base = pattern;
  ::chmod(base.c_str(), 0755);
  static constexpr uid_t user = 65501;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool throughLink;  // the socket's path names the folder through a link in `base`
    bool served;
  } cases[] = {
      {"root's, 0711", 0711, 0, false, true},
      {"root's, sticky and open to all, like /tmp", 01777, 0, false, true},
      {"the user's", 0700, user, false, false},
      {"root's, open to all", 0777, 0, false, false},
      {"root's, written by its group", 0770, 0, false, false},
      {"the user's, named through root's link", 0700, user, true, false},
  };
  asio::io_context io;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = base / ("f" + std::to_string(++n));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_EQ(::chown(folder.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto named = folder;
    if (c.throughLink) {
      named = base / ("link" + std::to_string(n));
      std::filesystem::create_directory_symlink(folder, named);
    }
    control::ControlServerOptions options;
    options.socketPath = (named / "control.sock").string();
    options.allowedUser = user;
    options.socketMode = 0600;
    control::ControlServer server(io, options);
    const auto error = server.start();
    EXPECT_EQ(!error.has_value(), c.served) << error.value_or("served");
    if (error) {
      EXPECT_NE(error->find("not root's alone"), std::string::npos) << *error;
      EXPECT_FALSE(std::filesystem::exists(named / "control.sock"));
    }
    server.stop();
  }
  std::filesystem::remove_all(base);
}

// A subscriber that leaves its events unread until its socket is full is closed once its write
// has made no progress for the write timeout; a subscriber that reads gets every event.
TEST_F(DaemonFixture, ASubscriberThatLeavesItsEventsUnreadIsClosed) {
  // Long enough that the reading subscriber, descheduled on a busy machine, is not taken for a stalled one.
  serve([](control::ControlServerOptions& options) { options.writeTimeout = mustHappenWithin() / 6; });
  EventLog events;
  auto watcher = client(&events);
  ASSERT_TRUE(watcher->subscribe().ok());
  RawPeer stalled(socketPath);
  stalled.send(R"({"id":1,"method":"subscribe"})");
  auto subscribed = stalled.receive();
  ASSERT_TRUE(subscribed);
  ASSERT_TRUE(subscribed->value("ok", false));

  // More events than the socket takes in (each write is a buffer of its own there), far fewer
  // than would fill the daemon's queue.
  constexpr int kEvents = 600;
  for (int i = 0; i < kEvents; ++i) {
    server->publish({i % 2 == 0 ? TunnelStatus::connecting : TunnelStatus::disconnected, std::nullopt});
  }
  EXPECT_TRUE(waitUntil([&] { return events.events().size() >= kEvents + 1; }));
  EXPECT_EQ(events.events().size(), static_cast<std::size_t>(kEvents + 1));
  // Only once the daemon has hung up does the stalled one read (reading earlier would make its
  // write progress): what the daemon wrote, then the end of the connection.
  EXPECT_TRUE(waitUntil([&] {
    pollfd hangUp{stalled.fd(), POLLRDHUP, 0};
    return ::poll(&hangUp, 1, 0) > 0 && (hangUp.revents & (POLLRDHUP | POLLHUP)) != 0;
  })) << "the stalled subscriber was not closed";
  EXPECT_TRUE(closedWithin(stalled.fd(), mustHappenWithin()));
  EXPECT_TRUE(watcher->isConnected());
  EXPECT_EQ(watcher->status().value, TunnelStatus::invalid);
}

TEST_F(DaemonFixture, TheSocketIsRootAndGroupOnly) {
  serve();
  struct stat info {};
  ASSERT_EQ(::stat(socketPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_gid, *allowedGroup);
  }
  server->stop();
  EXPECT_FALSE(std::filesystem::exists(socketPath));
}

// The server owns a worker thread. Started and stopped at random moments while peers pipeline
// requests for the worker and leave, it stops without waiting on any peer, and no handler starts
// once stop() has returned.
TEST_F(DaemonFixture, AServerStoppedAtAnyMomentRunsNoHandlerAfterItsStop) {
  allowedGroup = ::getegid();  // this test's own peers, whoever runs it
  std::mt19937 random(20240611);
  std::atomic<bool> stopReturned{false};
  std::atomic<int> handled{0}, late{0};
  for (int round = 0; round < 200; ++round) {
    control::ControlServerOptions options;
    options.socketPath = socketPath;
    options.allowedGroup = allowedGroup;
    auto server = std::make_unique<control::ControlServer>(io, options);
    server->handle(control::kMethodMessage, [&](const control::Request&, control::Responder responder) {
      if (stopReturned) ++late;
      ++handled;
      responder.ok({{"data", nullptr}});
    }, control::HandlerThread::worker);
    ASSERT_EQ(server->start(), std::nullopt);
    std::thread peers([&] {
      for (int i = 0; i < 3; ++i) {
        RawPeer peer(socketPath);
        for (int j = 0; j < 4 && peer.connected(); ++j) peer.trySend(R"({"id":1,"method":"message","params":{"data":"aGk="}})");
      }
    });
    const veltrune::testing::ScopeExit joined([&] {
      if (peers.joinable()) peers.join();
    });
    // Now and then a peer of the test's own waits for its answer before the stop, so that some
    // handlers certainly run whatever the load (the others' peers leave at once, and a request
    // whose peer left by its turn is dropped); otherwise the stop comes at a random moment.
    if (round % 50 == 0) {
      RawPeer kept(socketPath);
      kept.send(R"({"id":2,"method":"message","params":{"data":"aGk="}})");
      ASSERT_TRUE(kept.receive()) << "no answer from a running server";
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    server->stop();
    stopReturned = true;
    EXPECT_FALSE(std::filesystem::exists(socketPath));
    server.reset();
    peers.join();
    stopReturned = false;
  }
  EXPECT_EQ(late, 0) << "handlers ran after their server's stop";
  EXPECT_GT(handled, 0);
}

}  // namespace
}  // namespace veltrune::daemon::testing
