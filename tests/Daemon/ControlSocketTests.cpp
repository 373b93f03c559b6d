#include <grp.h>
#include <poll.h>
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
#include <random>
#include <set>

#include "tests/Daemon/DaemonFixture.h"

namespace veltrune::daemon::testing {
namespace {

using control::TunnelStatus;

// A raw connection, for what the typed client never sends.
class RawPeer {
 public:
  static std::array<std::uint8_t, 4> frameHeader(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  }

  explicit RawPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void sendFrame(std::uint32_t length, const std::string& body) {
    const auto header = frameHeader(length);
    ASSERT_EQ(::send(fd_, header.data(), 4, MSG_NOSIGNAL), 4);
    if (!body.empty()) {
      ASSERT_EQ(::send(fd_, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    }
  }
  void send(const std::string& body) { sendFrame(static_cast<std::uint32_t>(body.size()), body); }
  // Many requests in one write, as a peer that pipelines them does.
  void sendAll(const std::vector<std::string>& bodies) {
    std::string bytes;
    for (const auto& body : bodies) {
      const auto header = frameHeader(static_cast<std::uint32_t>(body.size()));
      bytes.append(header.begin(), header.end());
      bytes += body;
    }
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // For a peer the daemon may already have answered and closed (a refused one): what it wrote
  // before closing can still be read, so a failed send is no failure of its own.
  void trySend(const std::string& body) {
    const auto header = frameHeader(static_cast<std::uint32_t>(body.size()));
    if (::send(fd_, header.data(), 4, MSG_NOSIGNAL) == 4) ::send(fd_, body.data(), body.size(), MSG_NOSIGNAL);
  }

  // The next message, or none when the daemon closed the connection (or nothing came in 3 s).
  std::optional<nlohmann::json> receive() {
    std::uint8_t header[4];
    if (!readAll(header, 4)) return std::nullopt;
    const std::uint32_t length = (header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    std::string body(length, '\0');
    if (!readAll(body.data(), length)) return std::nullopt;
    return nlohmann::json::parse(body);
  }

 private:
  bool readAll(void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
      const auto n = ::recv(fd_, p, size, 0);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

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
  serve();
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
  // A client request too large to send is refused on the client side, and nothing changed.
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
    options.messageTimeout = 5s;
    options.maxQueuedBytes = 64 << 20;  // the bound by count is what is shown here
  });
  auto parkedCount = [&] {
    std::lock_guard lock(mutex);
    return parked.size();
  };
  RawPeer peer(socketPath);
  constexpr int kSent = 40;
  for (int i = 1; i <= kSent; ++i) peer.send(R"({"id":)" + std::to_string(i) + R"(,"method":"message","params":{"data":"aGk="}})");
  std::this_thread::sleep_for(300ms);
  // Past the bound the daemon stops reading that connection: the rest wait in its socket.
  EXPECT_EQ(parkedCount(), control::ControlServerOptions{}.maxPendingRequests);

  // Answers make room, and every request is answered in the end.
  std::set<std::uint64_t> answered;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (answered.size() < static_cast<std::size_t>(kSent) && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::function<void(std::optional<std::vector<std::uint8_t>>)>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(parked);
    }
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
// the largest size would fit in its bound, so what waits for them stays within it. Others are
// answered meanwhile, a flooder that starts reading gets every reply in order, and nothing stays
// queued once they leave.
TEST_F(DaemonFixture, PeersThatPipelineLargeRepliesAndReadNoneAreBoundedInBytes) {
  std::atomic<int> handled = 0;
  messages = [&](std::vector<std::uint8_t>, auto completion) {
    ++handled;
    completion(std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(40 * 1024, 'r')));
  };
  constexpr std::size_t kBound = 256 * 1024;
  serve([&](control::ControlServerOptions& options) {
    options.messageTimeout = 10s;
    options.writeTimeout = 30s;  // the flooders stay until the test lets them go
    options.maxQueuedBytes = kBound;
  });
  constexpr int kPeers = 8;
  constexpr int kRequests = 32;
  std::vector<std::string> requests;
  for (int i = 1; i <= kRequests; ++i) {
    requests.push_back(R"({"id":)" + std::to_string(i) + R"(,"method":"message","params":{"data":"bG9nczow"}})");
  }
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(std::make_unique<RawPeer>(socketPath));
    ASSERT_TRUE(peers.back()->connected());
    peers.back()->sendAll(requests);
  }
  // Until the daemon takes no more of their requests: some replies wait, and none came for 300 ms.
  for (int last = -1, quiet = 0, i = 0; i < 150 && (quiet < 3 || server->queueFigures().queuedBytes == 0); ++i) {
    std::this_thread::sleep_for(100ms);
    quiet = handled == last ? quiet + 1 : 0;
    last = handled;
  }
  // Beyond what the socket buffers hold, each connection had at most four replies queued.
  EXPECT_LT(handled.load(), kPeers * kRequests / 2);
  const auto figures = server->queueFigures();
  EXPECT_LE(figures.largestQueue, kBound);
  EXPECT_GT(figures.queuedBytes, 0u);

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
  for (int i = 0; i < 100 && server->queueFigures().queuedBytes > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server->queueFigures().queuedBytes, 0u);
  EXPECT_LE(server->queueFigures().largestQueue, kBound);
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
    for (int i = 0; i < 200 && std::filesystem::read_symlink(link) != program; ++i) std::this_thread::sleep_for(5ms);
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
  for (int i = 0; i < 100 && c->status().value != TunnelStatus::connected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->status().value, TunnelStatus::connected);
  EXPECT_EQ(provider.overlaps, 0);

  // A cancel of the first run that comes this late (its renewal saw an expired login) leaves
  // the second run alone; the second run's own cancel takes it down.
  controller->providerCancelled(provider.run(0), platform::TunnelCancelError{"TunnelProvider", 401, "login expired"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(c->status().value, TunnelStatus::connected);
  EXPECT_EQ(provider.callLog(), (std::vector<std::string>{"start", "stop 0", "start"}));
  controller->providerCancelled(provider.run(1), platform::TunnelCancelError{"TunnelProvider", 401, "login expired"});
  for (int i = 0; i < 100 && c->status().value != TunnelStatus::disconnected; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c->status().value, TunnelStatus::disconnected);
}

TEST_F(DaemonFixture, StartDuringAStopWaitsForTheTeardown) {
  serve();
  auto stopper = client();
  ASSERT_EQ(stopper->saveProfile(sampleProfile()), std::nullopt);
  ASSERT_TRUE(stopper->start().ok());
  device.holdClose = true;
  std::thread stop([&] { EXPECT_EQ(stopper->stop().value, TunnelStatus::disconnected); });
  ASSERT_TRUE(device.waitClosing());

  auto starter = client();
  std::atomic<bool> started{false};
  std::thread start([&] {
    EXPECT_TRUE(starter->start().ok());
    started = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(started);  // still waiting behind the stop
  EXPECT_EQ(device.opens, 1);
  device.releaseClose();
  stop.join();
  start.join();
  EXPECT_EQ(device.opens, 2);
  EXPECT_EQ(device.doubleOpens, 0);
  EXPECT_EQ(starter->status().value, TunnelStatus::connecting);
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

// Runs `body` in a child process with the given credentials; true when it exits 0.
bool asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::function<bool()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(DaemonFixture, PeersOutsideRootAndTheGroupAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  // World-accessible socket, so that only the daemon's own peer check stands in the way.
  ::chmod(dir.c_str(), 0755);
  serve([](control::ControlServerOptions& options) { options.socketMode = 0666; });
  // The child starts no threads (a forked copy of this multi-threaded process must not), so it
  // speaks the protocol by hand.
  auto statusReply = [this]() -> std::optional<nlohmann::json> {
    RawPeer peer(socketPath);
    if (!peer.connected()) return std::nullopt;
    peer.trySend(R"({"id":1,"method":"status"})");
    return peer.receive();
  };
  auto statusAllowed = [&] {
    auto reply = statusReply();
    return reply && reply->value("ok", false);
  };
  auto refusedAsForbidden = [&] {
    auto reply = statusReply();
    return reply && !reply->value("ok", true) && (*reply)["error"].value("code", "") == control::kErrorForbidden;
  };
  constexpr uid_t nobody = 65534;
  EXPECT_TRUE(statusAllowed());  // root
  EXPECT_TRUE(asUser(nobody, nobody, {}, refusedAsForbidden));
  EXPECT_TRUE(asUser(nobody, nobody, {100, 200}, refusedAsForbidden));
  EXPECT_TRUE(asUser(nobody, *allowedGroup, {}, statusAllowed));                // primary group
  EXPECT_TRUE(asUser(nobody, nobody, {100, *allowedGroup}, statusAllowed));     // supplementary group
}

// What the daemon did with `fd` within `timeout`: true when it closed the connection (after an
// error reply or without one), false when it kept it open.
bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const auto n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return true;  // end of stream (or reset): the slot is free again
  }
}

TEST_F(DaemonFixture, StalledConnectionsOfOneMemberLockOutNeitherRootNorOtherMembers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  ::chmod(dir.c_str(), 0755);
  serve([](control::ControlServerOptions& options) {
    options.socketMode = 0666;
    options.messageTimeout = 1s;
  });
  constexpr uid_t attacker = 65534;
  constexpr uid_t member = 65533;
  constexpr int kStalled = 32;
  int ready[2];
  int proceed[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  // The attacker (a group member) opens 32 connections: half send nothing, half 3 of the 4 header
  // bytes. It exits with the number of them the daemon closed within the deadline and a margin.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(proceed[1]);
    const gid_t group = *allowedGroup;
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(attacker) != 0) ::_exit(200);
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(201);
      if (i % 2 == 1) {
        // Past the per-user cap the daemon may have closed it already; it counts as closed.
        const std::uint8_t partial[3] = {0, 0, 0};
        ::send(fd, partial, 3, MSG_NOSIGNAL);
      }
      fds.push_back(fd);
    }
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(203);
    if (::read(proceed[0], &byte, 1) != 1) ::_exit(204);
    int closed = 0;
    for (int fd : fds) closed += closedWithin(fd, 3s) ? 1 : 0;
    ::_exit(closed);
  }
  // A child that dies early must read as an end of file here, not as a wait for ever.
  ::close(ready[1]);
  ::close(proceed[0]);
  char byte = 0;
  if (::read(ready[0], &byte, 1) != 1) {
    int status = 0;
    ::waitpid(child, &status, 0);
    FAIL() << "the attacker stopped early: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

  // Root gets in at once, and so does another member of the group.
  auto statusAllowed = [this] {
    RawPeer peer(socketPath);
    if (!peer.connected()) return false;
    peer.trySend(R"({"id":1,"method":"status"})");
    auto reply = peer.receive();
    return reply && reply->value("ok", false);
  };
  EXPECT_TRUE(statusAllowed());
  EXPECT_TRUE(asUser(member, *allowedGroup, {}, statusAllowed));
  auto c = client();
  EXPECT_EQ(c->status().value, TunnelStatus::invalid);

  ASSERT_EQ(::write(proceed[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Past the per-user cap they are refused; the rest are closed once the deadline passes.
  EXPECT_EQ(WEXITSTATUS(status), kStalled);
  for (int fd : {ready[0], proceed[1]}) ::close(fd);
}

// A subscriber that leaves its events unread until its socket is full is closed once its write
// has made no progress for the write timeout; a subscriber that reads gets every event.
TEST_F(DaemonFixture, ASubscriberThatLeavesItsEventsUnreadIsClosed) {
  // Long enough that the reading subscriber, descheduled on a busy machine, is not taken for a stalled one.
  serve([](control::ControlServerOptions& options) { options.writeTimeout = 1s; });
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
  for (int i = 0; i < 200 && events.events().size() < kEvents + 1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(events.events().size(), static_cast<std::size_t>(kEvents + 1));
  // Only now does the stalled one read: what the daemon wrote, then the end of the connection.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(closedWithin(stalled.fd(), 3s));
  EXPECT_TRUE(watcher->isConnected());
  EXPECT_EQ(watcher->status().value, TunnelStatus::invalid);
}

// A member's process for the test below: holds `count` subscribed connections whose events it
// never reads; writes one byte to `ready` once all are subscribed, waits until `proceed` ends and
// exits with the number of them that the daemon closed meanwhile (or 200 and up on a failure).
[[noreturn]] void holdSubscribers(const std::string& path, uid_t uid, gid_t group, int count, int ready, int proceed) {
  if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0) ::_exit(200);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(201);
    static const char request[] = R"({"id":1,"method":"subscribe"})";
    const auto header = RawPeer::frameHeader(sizeof request - 1);
    if (::send(fd, header.data(), 4, MSG_NOSIGNAL) != 4 || ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) ::_exit(202);
    // The reply's header and body: it says the subscription stands (an error would be shorter).
    std::uint8_t replyHeader[4];
    if (::recv(fd, replyHeader, 4, MSG_WAITALL) != 4) ::_exit(203);
    const std::size_t length = (replyHeader[0] << 24) | (replyHeader[1] << 16) | (replyHeader[2] << 8) | replyHeader[3];
    std::string body(length, '\0');
    if (length > 4096 || ::recv(fd, body.data(), length, MSG_WAITALL) != static_cast<ssize_t>(length)) ::_exit(204);
    if (body.find("\"ok\":true") == std::string::npos) ::_exit(205);
    fds.push_back(fd);
  }
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1) ::_exit(206);
  if (::read(proceed, &byte, 1) < 0) ::_exit(207);
  int closed = 0;
  for (int fd : fds) closed += closedWithin(fd, 200ms) ? 1 : 0;
  ::_exit(closed);
}

// Four members hold every place with subscribers that never read (subscribers may idle): a fifth
// member, who holds no connection, is still let in and answered, and the room is made by closing
// one connection of theirs, no more.
TEST_F(DaemonFixture, AMemberWithoutAConnectionIsLetInWhenOthersHoldEveryPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  ::chmod(dir.c_str(), 0755);
  serve([](control::ControlServerOptions& options) { options.socketMode = 0666; });
  const control::ControlServerOptions defaults;
  const int members = static_cast<int>(defaults.maxConnections / defaults.maxConnectionsPerUser);
  const int each = static_cast<int>(defaults.maxConnectionsPerUser);
  ASSERT_EQ(members, 4);
  int ready[2];
  int proceed[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(proceed), 0);
  std::vector<pid_t> children;
  for (int m = 0; m < members; ++m) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(proceed[1]);
      holdSubscribers(socketPath, static_cast<uid_t>(65501 + m), *allowedGroup, each, ready[1], proceed[0]);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  ::close(ready[1]);
  ::close(proceed[0]);
  // Every member says it is ready; one that fails ends early, which the wait sees as a short count.
  int readyCount = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readyCount < members && std::chrono::steady_clock::now() < deadline) {
    pollfd p{ready[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) break;
    ++readyCount;
  }
  ASSERT_EQ(readyCount, members);

  auto statusAllowed = [this] {
    RawPeer peer(socketPath);
    if (!peer.connected()) return false;
    peer.trySend(R"({"id":1,"method":"status"})");
    auto reply = peer.receive();
    return reply && reply->value("ok", false);
  };
  EXPECT_TRUE(asUser(65505, *allowedGroup, {}, statusAllowed)) << "the fifth member was turned away";
  EXPECT_TRUE(statusAllowed());  // root

  ::close(proceed[1]);
  int closed = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_LT(WEXITSTATUS(status), 200) << "a member failed: " << WEXITSTATUS(status);
    closed += WEXITSTATUS(status);
  }
  EXPECT_EQ(closed, 1);
  ::close(ready[0]);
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

}  // namespace
}  // namespace veltrune::daemon::testing
