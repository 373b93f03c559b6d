// The program's network model, headless, against real daemons: the test relay in one network
// namespace, packetmoor A (driven by the model) and packetmoor B (the other member) in two more,
// the HTTPS test API on A's loopback. The test thread moves itself into A's namespace, so every
// socket the model opens (API, probes) lives there; nothing leaves the namespaces.
//
//   ns A (10.202.1.2) ---veth--- ns relay (10.202.1.1 / 10.202.2.1) ---veth--- ns B (10.202.2.2)
//   overlay 10.66.0.0/16: A gets its address from the test API, B is 10.66.0.3.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "App/Network/DaemonProfileControl.h"
#include "App/Network/NetworkModel.h"
#include "Platform/Http/HttpClient.h"
#include "Platform/Tunnel/ControlClient.h"
#include "tests/Network/QtTestSupport.h"
#include "tools/testapi/TestApiProcess.h"

namespace veltrune::e2e {
namespace {

using namespace std::chrono_literals;
namespace control = platform::control;
using veltrune::testing::waitUntil;

constexpr const char* kRelayKey = "e2e-relay-key-text-of-32-bytes!!";  // 32 bytes, test-only
constexpr int kRelayPort = 7443;
constexpr const char* kTimeScale = "0.05";

int sh(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t spawn(const std::string& ns, std::vector<std::string> argv, const std::string& logFile) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execvp("ip", args.data());
    ::_exit(127);
  }
  return pid;
}

int finish(pid_t pid, int signal, std::chrono::milliseconds timeout = 10s) {
  if (pid <= 0) return -1;
  ::kill(pid, signal);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

class NetworkModelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    std::string missing;
    if (::geteuid() != 0) missing = "not root";
    else if (::access("/dev/net/tun", R_OK | W_OK) != 0) missing = "the kernel offers no TUN device (/dev/net/tun)";
    if (!missing.empty()) {
      if (ci) FAIL() << "end-to-end test cannot run in CI: " << missing;
      GTEST_SKIP() << "end-to-end test skipped: " << missing;
    }
    veltrune::testing::ensureQtApplication();
    const std::string tag = "vtn" + std::to_string(::getpid());
    relayNs = tag + "r";
    nsA = tag + "a";
    nsB = tag + "b";
    char pattern[] = "/tmp/network-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    for (const auto& ns : {relayNs, nsA, nsB}) {
      ASSERT_EQ(sh("ip netns add " + ns), 0) << "cannot create namespace " << ns;
      created.push_back(ns);
      ASSERT_EQ(sh("ip -n " + ns + " link set lo up"), 0);
    }
    ASSERT_EQ(sh("ip -n " + relayNs + " link add ra type veth peer name pa"), 0);
    ASSERT_EQ(sh("ip -n " + relayNs + " link set pa netns " + nsA), 0);
    ASSERT_EQ(sh("ip -n " + relayNs + " link add rb type veth peer name pb"), 0);
    ASSERT_EQ(sh("ip -n " + relayNs + " link set pb netns " + nsB), 0);
    ASSERT_EQ(sh("ip -n " + relayNs + " addr add 10.202.1.1/24 dev ra"), 0);
    ASSERT_EQ(sh("ip -n " + relayNs + " addr add 10.202.2.1/24 dev rb"), 0);
    ASSERT_EQ(sh("ip -n " + relayNs + " link set ra up"), 0);
    ASSERT_EQ(sh("ip -n " + relayNs + " link set rb up"), 0);
    ASSERT_EQ(sh("ip -n " + nsA + " addr add 10.202.1.2/24 dev pa"), 0);
    ASSERT_EQ(sh("ip -n " + nsA + " link set pa up"), 0);
    ASSERT_EQ(sh("ip -n " + nsB + " addr add 10.202.2.2/24 dev pb"), 0);
    ASSERT_EQ(sh("ip -n " + nsB + " link set pb up"), 0);
    keyFile = dir + "/relay.key";
    {
      std::ofstream key(keyFile);
      key << kRelayKey;
    }
    ::chmod(keyFile.c_str(), 0600);
    relay = spawn(relayNs, {TESTRELAY_PATH, "--listen", "0.0.0.0", "--port", std::to_string(kRelayPort), "--key-file", keyFile,
                            "--time-scale", kTimeScale},
                  dir + "/relay.log");
    ASSERT_TRUE(waitFor([&] { return sh("ip netns exec " + relayNs + " ss -Hltn 'sport = :7443' | grep -q LISTEN") == 0; }, 5s));

    // From here this thread (and every thread and process it starts) lives in A's namespace.
    home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + nsA).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    ::close(target);
    testapi::TestApiOptions apiOptions;
    apiOptions.relay = "10.202.1.1:" + std::to_string(kRelayPort);
    ::setenv("VELTRUNE_RELAY_KEY", kRelayKey, 1);
    api = std::make_unique<testapi::TestApiProcess>(apiOptions);
    ::unsetenv("VELTRUNE_RELAY_KEY");
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    api->patchState({{"network", {{"subnet", "10.66.0.0"}, {"gateway", "10.66.0.1"}, {"mask", 16}, {"mtu", 1400},
                                  {"dns", nlohmann::json::array()}, {"routes", nlohmann::json::array()}, {"clusterId", 7},
                                  {"teamDns", nullptr}, {"leaseSeconds", 86400}}},
                     {"devices", {{{"did", "device-b"}, {"hostname", "member-b"}, {"ip", "10.66.0.3"}, {"platform", "linux"},
                                   {"active_at", now}}}},
                     {"edges", nlohmann::json::array()}});
  }

  void TearDown() override {
    model.reset();
    profiles.reset();
    client.reset();
    api.reset();
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
    }
    for (auto pid : {daemonA, daemonB, relay}) finish(pid, SIGKILL, 2s);
    for (const auto& ns : created) sh("ip netns del " + ns);
    if (HasFailure() && !dir.empty()) {
      for (const char* log : {"/relay.log", "/a.log", "/b.log"}) {
        std::ifstream in(dir + log);
        std::cerr << "---- " << log << "\n" << in.rdbuf() << "\n";
      }
    }
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  template <class P>
  static bool waitFor(P predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (predicate()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return predicate();
  }

  pid_t startDaemon(const std::string& ns, const std::string& name) {
    const std::string socket = dir + "/" + name + ".sock";
    std::filesystem::remove(socket);
    const pid_t pid = spawn(ns, {PACKETMOOR_PATH, "--socket", socket, "--state-dir", dir + "/" + name + "-state", "--tun", "vtun0",
                                 "--log-stderr", "--session-time-scale", kTimeScale},
                            dir + "/" + name + ".log");
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(socket); }, 5s)) << "daemon " << name << " did not start";
    return pid;
  }

  // Member B joins the overlay with a profile of its own, through its daemon's socket.
  void startMemberB() {
    daemonB = startDaemon(nsB, "b");
    control::ControlClient b(dir + "/b.sock", 10s);
    ASSERT_EQ(b.connect(), std::nullopt);
    control::TunnelProfile p;
    p.localizedDescription = "Quorlane";
    p.serverAddress = "10.202.2.1";
    p.username = "username";
    p.providerConfiguration = {{"serverIP", "10.202.2.1"}, {"serverPort", kRelayPort}, {"identity", "identity-b"},
                               {"uniqId", "lease-b"},     {"clusterID", 7},          {"gw", "10.66.0.1"},
                               {"internalIP", "10.66.0.3"}, {"internalMask", 16},    {"routes", "[]"},
                               {"cipher", kRelayKey},     {"direct", ""},            {"did", "device-b"},
                               {"nodeName", "relay"}};
    ASSERT_EQ(b.saveProfile(p), std::nullopt);
    ASSERT_TRUE(b.start().ok());
    ASSERT_TRUE(waitFor([&] { return b.status().value == control::TunnelStatus::connected; }, 15s));
  }

  void makeModel() {
    http::HttpOptions httpOptions;
    httpOptions.caFile = api->caFile();
    api::APIClientOptions options;
    options.http = http::makeCurlHttpClient(httpOptions);
    options.deviceIdentifier = [] { return std::string("device-a"); };
    options.diagnostics = [](const std::string&) {};
    client = std::make_unique<api::APIClient>(std::vector<std::string>{api->primaryUrl()}, std::move(options));
    // Logged in through the login endpoint itself, as the program does.
    std::optional<bool> loggedIn;
    client->login(api->email(), api->password(), "", 3, [&](api::ApiResult<LoginData> result) { loggedIn = result.ok(); });
    ASSERT_TRUE(waitUntil([&] { return loggedIn.has_value(); }, 15000));
    ASSERT_TRUE(*loggedIn);

    network::DaemonProfileControlOptions controlOptions;
    controlOptions.socketPath = dir + "/a.sock";
    controlOptions.reconnectDelay = 100ms;
    profiles = std::make_unique<network::DaemonProfileControl>(controlOptions);  // trusts root only
    network::NetworkServices services;
    services.api = client.get();
    services.profiles = profiles.get();
    services.prober = &prober;
    services.log = [this](network::StoreLevel, const std::string& text) { lines.push_back(text); };
    services.appendTunnelRecord = [this](network::StoreLevel, const std::string& text, double) { records.push_back(text); };
    services.deviceName = [] { return std::string("member-a"); };
    services.deviceUUID = [] { return std::string("device-a"); };
    services.tunnelLogLevel = [] { return LogLevel::debug; };
    network::NetworkTimings timings;
    timings.tick = 200ms;
    timings.disconnectDeadline = 8s;
    model = std::make_unique<network::NetworkModel>(services, timings);
  }

  bool ping(const std::string& to) { return sh("ping -c 1 -W 1 " + to) == 0; }  // from A's namespace

  // Connects through the model and checks what a user would see of the running tunnel.
  void connectAndCheck() {
    auto& m = *model;
    ASSERT_TRUE(waitUntil([&] { return m.status() == 1 || (m.status() == 0 && m.canToggleConnection()); }, 10000));
    m.connect();
    ASSERT_TRUE(waitUntil([&] { return m.status() == 3 && !m.isBusy(); }, 30000))
        << "status " << m.status() << ", error " << m.networkErrorMessage().value_or("").toStdString();
    ASSERT_TRUE(m.overlayAddress());
    EXPECT_TRUE(m.overlayAddress()->startsWith("10.66.0."));
    EXPECT_EQ(m.nodeName(), QString("Local relay"));
    EXPECT_TRUE(waitUntil([&] { return ping("10.66.0.3"); }, 15000)) << "no traffic to member B through the tunnel";
    EXPECT_TRUE(waitUntil([&] { return m.uploadBytes() > 0 && m.downloadBytes() > 0; }, 10000)) << "no traffic counts";
    const auto before = records.size();
    EXPECT_TRUE(waitUntil([&] { return records.size() > before; }, 10000)) << "no tunnel log records";
    EXPECT_TRUE(waitUntil([&] {
      return std::any_of(m.members().begin(), m.members().end(),
                         [](const network::MemberCard& c) { return c.id == "device-device-b" && c.isOnline; });
    }, 10000)) << "member B is not listed online";
    EXPECT_NE(m.onlineDurationText(), "--:--:--");
  }

  void disconnectAndCheck() {
    auto& m = *model;
    m.disconnect();
    ASSERT_TRUE(waitUntil([&] { return !m.isBusy(); }, 15000));
    EXPECT_EQ(m.status(), 1);
    EXPECT_FALSE(m.networkErrorMessage());
    EXPECT_EQ(m.uploadBytes(), 0u);
    EXPECT_FALSE(ping("10.66.0.3"));
  }

  std::string dir, keyFile, relayNs, nsA, nsB;
  std::vector<std::string> created;
  pid_t relay = -1, daemonA = -1, daemonB = -1;
  int home = -1;
  std::unique_ptr<testapi::TestApiProcess> api;
  std::unique_ptr<api::APIClient> client;
  std::unique_ptr<network::DaemonProfileControl> profiles;
  network::TcpProber prober;
  std::unique_ptr<network::NetworkModel> model;
  std::vector<std::string> lines, records;
};

TEST_F(NetworkModelE2E, ConnectsThroughPacketmoorAndAgainAfterTheDaemonRestarts) {
  startMemberB();
  daemonA = startDaemon(nsA, "a");
  makeModel();
  connectAndCheck();
  const auto firstInstance = model->tunnelLogInstance();
  const auto cursor = model->lastTunnelLogSeq();
  EXPECT_GT(cursor, 0u);
  disconnectAndCheck();
  // Down and up on the same daemon: the cursor is kept, so no record comes twice.
  EXPECT_GE(model->lastTunnelLogSeq(), cursor);

  // The daemon restarts underneath the program.
  EXPECT_EQ(finish(daemonA, SIGTERM), 0);
  daemonA = startDaemon(nsA, "a");
  ASSERT_TRUE(waitUntil([&] { return model->tunnelLogInstance() != firstInstance; }, 10000));
  EXPECT_EQ(model->lastTunnelLogSeq(), 0u);
  const auto recordsBefore = records.size();
  connectAndCheck();
  EXPECT_GT(records.size(), recordsBefore);
  disconnectAndCheck();
}

}  // namespace
}  // namespace veltrune::e2e
