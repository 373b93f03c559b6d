#pragma once
// The network model, headless, against real daemons: the test relay in one network namespace,
// packetmoor A (driven by the model) and packetmoor B (the other member) in two more, and the
// HTTPS test API on A's loopback. The calling thread moves itself into A's namespace, so every
// socket the model opens (API, probes) lives there; nothing leaves the namespaces. Used by the
// end-to-end test and the connect benchmark. Needs root and /dev/net/tun.
//
//   ns A (10.202.1.2) ---veth--- ns relay (10.202.1.1 / 10.202.2.1) ---veth--- ns B (10.202.2.2)
//   overlay 10.66.0.0/16: A gets its address from the test API, B is 10.66.0.3.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "App/Network/DaemonProfileControl.h"
#include "App/Network/NetworkModel.h"
#include "Platform/Http/HttpClient.h"
#include "Platform/Tunnel/ControlClient.h"
#include "tests/Network/QtTestSupport.h"
#include "tools/testapi/TestApiProcess.h"
#include "tests/E2E/NetnsProcess.h"

namespace veltrune::e2e {

class NetworkTestbed {
 public:
  static constexpr const char* kRelayKey = "e2e-relay-key-text-of-32-bytes!!";  // 32 bytes, test-only
  static constexpr int kRelayPort = 7443;
  static constexpr const char* kTimeScale = "0.05";

  // Why the testbed cannot run here ("" when it can).
  static std::string missingPrerequisite() {
    if (::geteuid() != 0) return "not root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "the kernel offers no TUN device (/dev/net/tun)";
    return "";
  }

  // Builds the namespaces and starts the relay, member B and daemon A; throws on failure.
  NetworkTestbed() {
    veltrune::testing::ensureQtApplication();
    const std::string tag = "vtn" + std::to_string(::getpid());
    relayNs = tag + "r", nsA = tag + "a", nsB = tag + "b";
    char pattern[] = "/tmp/network-e2e-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
    dir = pattern;
    for (const auto& ns : {relayNs, nsA, nsB}) {
      need(sh("ip netns add " + ns), "ip netns add " + ns);
      created.push_back(ns);
      need(sh("ip -n " + ns + " link set lo up"), "lo up");
    }
    for (const auto& command :
         {"ip -n " + relayNs + " link add ra type veth peer name pa", "ip -n " + relayNs + " link set pa netns " + nsA,
          "ip -n " + relayNs + " link add rb type veth peer name pb", "ip -n " + relayNs + " link set pb netns " + nsB,
          "ip -n " + relayNs + " addr add 10.202.1.1/24 dev ra", "ip -n " + relayNs + " addr add 10.202.2.1/24 dev rb",
          "ip -n " + relayNs + " link set ra up", "ip -n " + relayNs + " link set rb up",
          "ip -n " + nsA + " addr add 10.202.1.2/24 dev pa", "ip -n " + nsA + " link set pa up",
          "ip -n " + nsB + " addr add 10.202.2.2/24 dev pb", "ip -n " + nsB + " link set pb up"})
      need(sh(command), command);
    keyFile = dir + "/relay.key";
    {
      std::ofstream key(keyFile);
      key << kRelayKey;
    }
    ::chmod(keyFile.c_str(), 0600);
    startRelay();

    // From here this thread (and every thread and process it starts) lives in A's namespace.
    home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + nsA).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) throw std::runtime_error("setns");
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
    startMemberB();
    startDaemonA();
  }

  ~NetworkTestbed() {
    model.reset();
    profiles.reset();
    client.reset();
    api.reset();
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
    }
    for (auto pid : {daemonA, daemonB, relay}) finish(pid, SIGKILL, std::chrono::seconds(2));
    for (const auto& ns : created) sh("ip netns del " + ns);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // The logs of the relay and both daemons, for a failed test.
  std::string logs() const {
    std::string text;
    for (const char* log : {"/relay.log", "/a.log", "/b.log"}) {
      std::ifstream in(dir + log);
      text += std::string("---- ") + log + "\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return text;
  }

  // Logs in through the login endpoint and makes the model over daemon A's socket (root only).
  void makeModel(network::NetworkTimings timings) {
    http::HttpOptions httpOptions;
    httpOptions.caFile = api->caFile();
    api::APIClientOptions options;
    options.http = http::makeCurlHttpClient(httpOptions);
    options.deviceIdentifier = [] { return std::string("device-a"); };
    options.diagnostics = [](const std::string&) {};
    client = std::make_unique<api::APIClient>(std::vector<std::string>{api->primaryUrl()}, std::move(options));
    std::optional<bool> loggedIn;
    client->login(api->email(), api->password(), "", 3, [&](api::ApiResult<LoginData> result) { loggedIn = result.ok(); });
    if (!veltrune::testing::waitUntil([&] { return loggedIn.has_value(); }, 15000) || !*loggedIn)
      throw std::runtime_error("login failed");
    network::DaemonProfileControlOptions controlOptions;
    controlOptions.socketPath = dir + "/a.sock";
    controlOptions.reconnectDelay = std::chrono::milliseconds(100);
    profiles = std::make_unique<network::DaemonProfileControl>(controlOptions);
    network::NetworkServices services;
    services.api = client.get();
    services.profiles = profiles.get();
    services.prober = &prober;
    services.log = [this](network::StoreLevel, const std::string& text) { lines.push_back(text); };
    services.appendTunnelRecord = [this](network::StoreLevel, const std::string& text, double) { records.push_back(text); };
    services.deviceName = [] { return std::string("member-a"); };
    services.deviceUUID = [] { return std::string("device-a"); };
    services.tunnelLogLevel = [] { return LogLevel::debug; };
    model = std::make_unique<network::NetworkModel>(services, timings);
  }

  // The relay goes away with `signal` (SIGKILL: no goodbye to the daemons); startRelay() brings a
  // new one up on the same address and key.
  void stopRelay(int signal) {
    finish(relay, signal, std::chrono::seconds(5));
    relay = -1;
  }
  void startRelay() {
    relay = spawn(relayNs, {TESTRELAY_PATH, "--listen", "0.0.0.0", "--port", std::to_string(kRelayPort), "--key-file", keyFile,
                            "--time-scale", kTimeScale},
                  dir + "/relay.log");
    if (!waitFor([&] { return sh("ip netns exec " + relayNs + " ss -Hltn 'sport = :7443' | grep -q LISTEN") == 0; },
                 std::chrono::seconds(5)))
      throw std::runtime_error("the relay did not start");
  }

  void restartDaemonA() {
    finish(daemonA, SIGTERM, std::chrono::seconds(10));
    startDaemonA();
  }

  static bool ping(const std::string& to, const char* wait = "1") {  // from A's namespace
    return sh(std::string("ping -c 1 -W ") + wait + " " + to) == 0;
  }

  template <class P>
  static bool waitFor(P predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
  }

  // The folder holding the logs, sockets and state folders of the relay and both daemons.
  const std::string& directory() const { return dir; }
  std::string socketA() const { return dir + "/a.sock"; }
  std::string stateDirA() const { return dir + "/a-state"; }
  const std::string& namespaceA() const { return nsA; }
  const std::string& namespaceB() const { return nsB; }
  pid_t daemonAPid() const { return daemonA; }

  // Extra options for daemon A, used from its next start (restartDaemonA()).
  std::vector<std::string> daemonAOptions;

  std::unique_ptr<testapi::TestApiProcess> api;
  std::unique_ptr<api::APIClient> client;
  std::unique_ptr<network::DaemonProfileControl> profiles;
  network::TcpProber prober;
  std::unique_ptr<network::NetworkModel> model;
  std::vector<std::string> lines, records;

 private:
  static void need(int status, const std::string& what) {
    if (status != 0) throw std::runtime_error("failed: " + what);
  }
  pid_t startDaemon(const std::string& ns, const std::string& name, const std::vector<std::string>& options = {}) {
    const std::string socket = dir + "/" + name + ".sock";
    std::filesystem::remove(socket);
    std::vector<std::string> argv = {PACKETMOOR_PATH, "--socket", socket, "--state-dir", dir + "/" + name + "-state", "--tun", "vtun0",
                                     "--log-stderr", "--session-time-scale", kTimeScale};
    argv.insert(argv.end(), options.begin(), options.end());
    const pid_t pid = spawn(ns, argv, dir + "/" + name + ".log");
    if (!waitFor([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5)))
      throw std::runtime_error("daemon " + name + " did not start");
    return pid;
  }
  void startDaemonA() { daemonA = startDaemon(nsA, "a", daemonAOptions); }
  // Member B joins the overlay with a profile of its own, through its daemon's socket.
  void startMemberB() {
    daemonB = startDaemon(nsB, "b");
    platform::control::ControlClient b(dir + "/b.sock", std::chrono::seconds(10));
    if (b.connect()) throw std::runtime_error("cannot reach daemon B");
    platform::control::TunnelProfile p;
    p.localizedDescription = "Quorlane";
    p.serverAddress = "10.202.2.1";
    p.username = "username";
    p.providerConfiguration = {{"serverIP", "10.202.2.1"}, {"serverPort", kRelayPort}, {"identity", "identity-b"},
                               {"uniqId", "lease-b"},     {"clusterID", 7},          {"gw", "10.66.0.1"},
                               {"internalIP", "10.66.0.3"}, {"internalMask", 16},    {"routes", "[]"},
                               {"cipher", kRelayKey},     {"direct", ""},            {"did", "device-b"},
                               {"nodeName", "relay"}};
    if (b.saveProfile(p) || !b.start().ok()) throw std::runtime_error("member B did not start");
    if (!waitFor([&] { return b.status().value == platform::control::TunnelStatus::connected; }, std::chrono::seconds(15)))
      throw std::runtime_error("member B did not connect");
  }

  std::string dir, keyFile, relayNs, nsA, nsB;
  std::vector<std::string> created;
  pid_t relay = -1, daemonA = -1, daemonB = -1;
  int home = -1;
};

}  // namespace veltrune::e2e
