#pragma once
// Two network namespaces that a test creates, joined by a veth pair, for a host on one side and
// a peer on the other. The calling thread steps into either (setns on that thread only; threads
// it starts there stay there, so an object that starts its own threads is made inside the
// namespace it belongs to). cut() makes the link drop everything, both ways, without a word: a
// blackhole queue on both ends, so no FIN, no reset and no error reaches either side, as when a
// cable is pulled or a NAT forgets the connection. Nothing leaves the namespaces. Needs root and
// iproute2.
//
//   ns <tag>h (10.203.0.1, vh) ---veth--- ns <tag>v (10.203.0.2, vv)

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/E2E/NetnsProcess.h"

namespace veltrune::e2e {

class NamespacePair {
 public:
  static constexpr const char* kHostAddress = "10.203.0.1";
  static constexpr const char* kPeerAddress = "10.203.0.2";

  // Why the namespaces cannot be made here ("" when they can).
  static std::string missingPrerequisite() {
    if (::geteuid() != 0) return "not root";
    if (sh("ip -V") != 0 || sh("tc -V") != 0) return "iproute2 (ip, tc) is missing";
    return "";
  }

  // Builds both namespaces and the link; throws on failure. The thread that makes the pair is
  // the one that may enter its namespaces and must be the one that destroys it.
  NamespacePair() {
    const std::string tag = "vrd" + std::to_string(::getpid());
    hostNs = tag + "h";
    peerNs = tag + "v";
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) throw std::runtime_error("cannot open this thread's network namespace");
    for (const auto& ns : {hostNs, peerNs}) {
      sh("ip netns del " + ns);  // left over by a run that was killed
      need("ip netns add " + ns);
      created_.push_back(ns);
      need("ip -n " + ns + " link set lo up");
    }
    for (const std::string& command :
         {"ip -n " + hostNs + " link add vh type veth peer name vv", "ip -n " + hostNs + " link set vv netns " + peerNs,
          "ip -n " + hostNs + " addr add " + kHostAddress + "/24 dev vh",
          "ip -n " + peerNs + " addr add " + kPeerAddress + "/24 dev vv", "ip -n " + hostNs + " link set vh up",
          "ip -n " + peerNs + " link set vv up"})
      need(command);
  }

  ~NamespacePair() {
    goHome();
    if (home_ >= 0) ::close(home_);
    for (const auto& ns : created_) sh("ip netns del " + ns);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  void enterHost() { enter(hostNs); }
  void enterPeer() { enter(peerNs); }
  void goHome() {
    if (home_ >= 0) ::setns(home_, CLONE_NEWNET);
  }

  // From now on every packet on the link is dropped, both ways, and neither side is told.
  void cut() {
    need("ip netns exec " + peerNs + " tc qdisc replace dev vv root blackhole");
    need("ip netns exec " + hostNs + " tc qdisc replace dev vh root blackhole");
  }

  std::string hostNs, peerNs;

 private:
  void enter(const std::string& ns) {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) throw std::runtime_error("cannot enter " + ns);
  }
  static void need(const std::string& command) {
    if (sh(command) != 0) throw std::runtime_error("failed: " + command);
  }

  int home_ = -1;
  std::vector<std::string> created_;
};

}  // namespace veltrune::e2e
