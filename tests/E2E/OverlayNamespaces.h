#pragma once
// Three network namespaces that a test creates, with the test relay in the middle one; members
// start their daemons in the outer two. Nothing leaves the namespaces. Needs root and
// /dev/net/tun.
//
// It owns what it starts: however the test or a constructor after it ends (a throw half-way
// included), the relay and every daemon it started are stopped and the namespaces (and the veths
// in them) deleted. A daemon counts as started once it answers on its control socket, not when
// the socket's file appears.
//
//   ns A (10.202.1.2) ---veth--- ns relay (10.202.1.1 / 10.202.2.1) ---veth--- ns B (10.202.2.2)

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Tunnel/ControlClient.h"
#include "tests/E2E/NetnsProcess.h"
#include "tests/Support/Wait.h"

namespace veltrune::e2e {

class OverlayNamespaces {
 public:
  static constexpr const char* kRelayKey = "e2e-relay-key-text-of-32-bytes!!";  // 32 bytes, test-only
  static constexpr int kRelayPort = 7443;
  static constexpr const char* kTimeScale = "0.05";

  // Why the namespaces cannot be made here ("" when they can).
  static std::string missingPrerequisite() {
    if (::geteuid() != 0) return "not root";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "the kernel offers no TUN device (/dev/net/tun)";
    return "";
  }

  // Builds the namespaces and starts the relay; throws on failure. `kind` names the temporary
  // folder that keeps the logs; `relayOptions` go to the relay after the usual ones.
  explicit OverlayNamespaces(const std::string& kind = "network-e2e", std::vector<std::string> relayOptions = {})
      : relayOptions_(std::move(relayOptions)) {
    const std::string tag = "vtn" + std::to_string(::getpid());
    relayNs = tag + "r", nsA = tag + "a", nsB = tag + "b";
    std::string pattern = "/tmp/" + kind + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir = pattern;
    try {
      build();
    } catch (...) {
      tearDown();
      throw;
    }
  }

  ~OverlayNamespaces() { tearDown(); }
  OverlayNamespaces(const OverlayNamespaces&) = delete;
  OverlayNamespaces& operator=(const OverlayNamespaces&) = delete;

  // The named logs in the folder (e.g. "relay.log"), each under a heading, for a failed test.
  std::string logs(std::initializer_list<std::string> names) const {
    std::string text;
    for (const auto& name : names) {
      std::ifstream in(dir + "/" + name);
      text += "---- " + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    return text;
  }

  // The relay goes away with `signal` (SIGKILL: no goodbye to the daemons); startRelay() brings a
  // new one up on the same address and key.
  void stopRelay(int signal) {
    finish(relay, signal);
    relay = -1;
  }
  void startRelay() {
    std::vector<std::string> argv = {TESTRELAY_PATH, "--listen", "0.0.0.0", "--port", std::to_string(kRelayPort),
                                     "--key-file", keyFile, "--time-scale", kTimeScale};
    argv.insert(argv.end(), relayOptions_.begin(), relayOptions_.end());
    relay = spawn(relayNs, argv, dir + "/relay.log");
    if (!veltrune::testing::waitUntil([&] { return sh("ip netns exec " + relayNs + " ss -Hltn 'sport = :7443' | grep -q LISTEN") == 0; }))
      throw std::runtime_error("the relay did not start");
  }

  // Starts packetmoor in `ns` on the socket `<dir>/<name>.sock`, logging to `<dir>/<name>.log`,
  // with `options` after the usual ones; returns once it answers there. Throws when it does not
  // (it is stopped then).
  pid_t startDaemon(const std::string& ns, const std::string& name, const std::vector<std::string>& options = {}) {
    const std::string socket = dir + "/" + name + ".sock";
    std::filesystem::remove(socket);
    std::vector<std::string> argv = {PACKETMOOR_PATH, "--socket", socket, "--state-dir", dir + "/" + name + "-state", "--tun", "vtun0",
                                     "--log-stderr", "--session-time-scale", kTimeScale};
    argv.insert(argv.end(), options.begin(), options.end());
    const pid_t pid = spawn(ns, argv, dir + "/" + name + ".log");
    daemons_.push_back(pid);
    bool exited = false;
    const bool up = veltrune::testing::waitUntil([&] {
      exited = ::waitpid(pid, nullptr, WNOHANG) != 0;
      return exited || answers(socket);
    });
    if (!up || exited) {
      stopDaemon(pid, SIGKILL);
      throw std::runtime_error("daemon " + name + (exited ? " exited at its start" : " did not answer on its socket"));
    }
    return pid;
  }

  // Stops a daemon started here with `signal`; its exit status, or -1 (finish()).
  int stopDaemon(pid_t pid, int signal) {
    std::erase(daemons_, pid);
    return finish(pid, signal);
  }

  // Whether a daemon answers a status request on `socket`: its file can exist a moment before it
  // listens, and a connect then is refused.
  static bool answers(const std::string& socket) {
    platform::control::ControlClient client(socket, veltrune::testing::mustHappenWithin());
    return !client.connect() && client.status().ok();
  }

  std::string dir, keyFile, relayNs, nsA, nsB;
  std::vector<std::string> created;
  pid_t relay = -1;
  bool keepDir = false;  // a failed run may keep its logs

 protected:
  static void need(int status, const std::string& what) {
    if (status != 0) throw std::runtime_error("failed: " + what);
  }

 private:
  void build() {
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
  }

  // Everything started here stops before its namespace goes.
  void tearDown() {
    for (const pid_t pid : std::vector<pid_t>(daemons_)) stopDaemon(pid, SIGKILL);
    finish(relay, SIGKILL);
    relay = -1;
    for (const auto& ns : created) sh("ip netns del " + ns);
    created.clear();
    if (!dir.empty() && !keepDir) std::filesystem::remove_all(dir);
  }

  std::vector<std::string> relayOptions_;
  std::vector<pid_t> daemons_;  // started here and not stopped yet
};

}  // namespace veltrune::e2e
