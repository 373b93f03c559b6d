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
#include "tests/Support/QtWait.h"
#include "tools/testapi/TestApiProcess.h"
#include "tests/E2E/OverlayNamespaces.h"

namespace veltrune::e2e {

class NetworkTestbed : public OverlayNamespaces {
 public:
  // Builds the namespaces and starts the relay, member B and daemon A; throws on failure, having
  // stopped what it started (the daemons and the relay go with OverlayNamespaces).
  NetworkTestbed() {
    try {
      build();
    } catch (...) {
      tearDown();
      throw;
    }
  }

  ~NetworkTestbed() { tearDown(); }

  // The logs of the relay and both daemons, for a failed test.
  std::string logs() const { return OverlayNamespaces::logs({"relay.log", "a.log", "b.log"}); }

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
    if (!veltrune::testing::processEventsUntil([&] { return loggedIn.has_value(); }) || !*loggedIn)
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
    model->setTunnelLogsWanted(true);  // as with the logs page shown
  }

  void restartDaemonA() {
    stopDaemon(daemonA, SIGTERM);
    startDaemonA();
  }

  static bool ping(const std::string& to, const char* wait = "1") {  // from A's namespace
    return sh(std::string("ping -c 1 -W ") + wait + " " + to) == 0;
  }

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
  void build() {
    veltrune::testing::ensureQtApplication();
    // From here this thread (and every thread and process it starts) lives in A's namespace.
    home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/var/run/netns/" + nsA).c_str(), O_RDONLY | O_CLOEXEC);
    const bool moved = target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!moved) throw std::runtime_error("setns");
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

  // What runs in A's namespace stopped, and this thread back in its own namespace. The daemons
  // stop here too, before the namespaces go with OverlayNamespaces.
  void tearDown() {
    model.reset();
    profiles.reset();
    client.reset();
    api.reset();
    if (home >= 0) {
      ::setns(home, CLONE_NEWNET);
      ::close(home);
      home = -1;
    }
    for (auto pid : {daemonA, daemonB}) stopDaemon(pid, SIGKILL);
  }

  void startDaemonA() { daemonA = startDaemon(nsA, "a", daemonAOptions); }
  // Member B joins the overlay with a profile of its own, through its daemon's socket.
  void startMemberB() {
    daemonB = startDaemon(nsB, "b");
    platform::control::ControlClient b(dir + "/b.sock", veltrune::testing::mustHappenWithin());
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
    if (!veltrune::testing::waitUntil([&] { return b.status().value == platform::control::TunnelStatus::connected; }))
      throw std::runtime_error("member B did not connect");
  }

  pid_t daemonA = -1, daemonB = -1;
  int home = -1;
};

}  // namespace veltrune::e2e
