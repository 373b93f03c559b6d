#pragma once
// Three network namespaces that a test creates, with the test relay in the middle one; members
// start their daemons in the outer two. Nothing leaves the namespaces. Needs root and
// /dev/net/tun.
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

#include "tests/E2E/NetnsProcess.h"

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

  ~OverlayNamespaces() {
    finish(relay, SIGKILL, std::chrono::seconds(2));
    for (const auto& ns : created) sh("ip netns del " + ns);
    if (!dir.empty() && !keepDir) std::filesystem::remove_all(dir);
  }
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
    finish(relay, signal, std::chrono::seconds(5));
    relay = -1;
  }
  void startRelay() {
    std::vector<std::string> argv = {TESTRELAY_PATH, "--listen", "0.0.0.0", "--port", std::to_string(kRelayPort),
                                     "--key-file", keyFile, "--time-scale", kTimeScale};
    argv.insert(argv.end(), relayOptions_.begin(), relayOptions_.end());
    relay = spawn(relayNs, argv, dir + "/relay.log");
    if (!waitFor([&] { return sh("ip netns exec " + relayNs + " ss -Hltn 'sport = :7443' | grep -q LISTEN") == 0; },
                 std::chrono::seconds(5)))
      throw std::runtime_error("the relay did not start");
  }

  // Starts packetmoor in `ns` on the socket `<dir>/<name>.sock`, logging to `<dir>/<name>.log`,
  // with `options` after the usual ones.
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

  template <class P>
  static bool waitFor(P predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (predicate()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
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
  std::vector<std::string> relayOptions_;
};

}  // namespace veltrune::e2e
