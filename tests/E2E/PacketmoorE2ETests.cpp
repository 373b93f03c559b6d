// Two packetmoor daemons and the test relay, each in a network namespace of its own, joined by
// veth pairs on private addresses that never leave the namespaces:
//
//   ns A (10.202.1.2) ---veth--- ns relay (10.202.1.1 / 10.202.2.1) ---veth--- ns B (10.202.2.2)
//   overlay: A = 10.66.0.2, B = 10.66.0.3, both /16, through each daemon's TUN and the relay.
//
// A direct site (10.99.0.0/24) is served by a second test relay in the relay namespace on its own
// port, standing in for the site's gateway. Both relays log every packet they receive, so the test
// reads from their logs which one carried what.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <future>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/Tunnel/ControlClient.h"
#include "tests/E2E/NetnsProcess.h"
#include "tests/E2E/OverlayNamespaces.h"
#include "tests/Support/Wait.h"

namespace veltrune::e2e {
namespace {

using namespace std::chrono_literals;
namespace control = platform::control;
using control::TunnelStatus;

constexpr const char* kRelayKey = OverlayNamespaces::kRelayKey;
constexpr int kRelayPort = OverlayNamespaces::kRelayPort;
constexpr int kGatewayPort = 7444;
// Daemons and relays alike, so heartbeats match dead-peer checks.
constexpr const char* kTimeScale = OverlayNamespaces::kTimeScale;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

using veltrune::testing::mustHappenWithin;
using veltrune::testing::waitUntil;

// A socket made inside network namespace `ns` (it stays there), or -1.
int socketIn(const std::string& ns, int type) {
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (own >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // the test process must not stay in there
  }
  if (own >= 0) ::close(own);
  if (target >= 0) ::close(target);
  return fd;
}

sockaddr_in address(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  const timeval tv{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One counter of /proc/net/snmp inside `ns` ("Ip" "InReceives", "Tcp" "InCsumErrors"); -1 when absent.
long long snmpCounter(const std::string& ns, const std::string& group, const std::string& name) {
  FILE* pipe = ::popen(("ip netns exec " + ns + " cat /proc/net/snmp").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  ::pclose(pipe);
  std::istringstream lines(text);
  for (std::string names, values; std::getline(lines, names) && std::getline(lines, values);) {
    if (!names.starts_with(group + ":")) continue;
    std::istringstream n(names), v(values);
    for (std::string key, value; n >> key && v >> value;)
      if (key == name) return std::stoll(value);
  }
  return -1;
}

// The byte at `offset` of the test stream: not periodic in any segment size.
std::uint8_t streamByte(std::size_t offset) { return static_cast<std::uint8_t>((offset * 131) ^ (offset >> 11)); }

// Sends `bytes` of the test stream over one TCP connection from namespace `from` to `to`:`port`,
// listened on in namespace `at`, and checks every byte that arrives. "" when all arrived in order,
// else what went wrong; bounded by `limit` (a stream that stalls, on packets the kernel drops,
// fails there).
std::string streamBytes(const std::string& from, const std::string& at, const char* to, int port, std::size_t bytes,
                        std::chrono::milliseconds limit) {
  const int listener = socketIn(at, SOCK_STREAM);
  if (listener < 0) return "no socket in " + at;
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in target = address(to, port);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 || ::listen(listener, 1) != 0) {
    ::close(listener);
    return std::string("cannot listen: ") + std::strerror(errno);
  }
  setTimeouts(listener, limit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    const int peer = ::accept(listener, nullptr, nullptr);
    if (peer < 0) return "accept failed";
    setTimeouts(peer, limit);
    std::vector<std::uint8_t> buffer(256 << 10);
    std::size_t got = 0;
    std::string error;
    while (error.empty()) {
      if (std::chrono::steady_clock::now() > deadline) {
        error = "only " + std::to_string(got) + " bytes by the deadline";
        break;
      }
      const auto n = ::recv(peer, buffer.data(), buffer.size(), 0);
      if (n == 0) break;
      if (n < 0) {
        error = "recv failed after " + std::to_string(got) + " bytes";
        break;
      }
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        if (buffer[i] != streamByte(got + i)) {
          error = "byte " + std::to_string(got + i) + " differs";
          break;
        }
      }
      got += static_cast<std::size_t>(n);
    }
    ::close(peer);
    if (error.empty() && got != bytes) error = "got " + std::to_string(got) + " bytes";
    return error;
  });
  std::string sendError;
  const int client = socketIn(from, SOCK_STREAM);
  if (client < 0) {
    sendError = "no socket in " + from;
  } else {
    setTimeouts(client, limit);
    if (::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      sendError = std::string("connect: ") + std::strerror(errno);
    } else {
      std::vector<std::uint8_t> stream(bytes);
      for (std::size_t i = 0; i < bytes; ++i) stream[i] = streamByte(i);
      for (std::size_t sent = 0; sent < bytes && std::chrono::steady_clock::now() < deadline;) {
        const auto n = ::send(client, stream.data() + sent, bytes - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // stalled: the deadline decides
        if (n <= 0) {
          sendError = "send failed after " + std::to_string(sent) + " bytes: " + std::strerror(errno);
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
    }
  }
  if (!sendError.empty()) ::shutdown(listener, SHUT_RDWR);  // an accept that waits ends
  std::string readError = reader.get();  // ends by the deadline (plus one receive time-out)
  if (client >= 0) ::close(client);
  ::close(listener);
  return !readError.empty() ? readError : sendError;
}

class PacketmoorE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    const std::string missing = OverlayNamespaces::missingPrerequisite();
    if (!missing.empty()) {
      if (ci) FAIL() << "end-to-end test cannot run in CI: " << missing;
      GTEST_SKIP() << "end-to-end test skipped: " << missing;
    }

    try {
      net = std::make_unique<OverlayNamespaces>("packetmoor-e2e", relayOptions());
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    dir = net->dir, keyFile = net->keyFile, relayNs = net->relayNs, nsA = net->nsA, nsB = net->nsB;
  }

  void TearDown() override {
    if (net) {
      for (auto& daemon : daemons) net->stopDaemon(daemon, SIGKILL);
    }
    finish(gateway, SIGKILL);
    if (HasFailure() && !dir.empty()) {
      for (const char* log : {"/relay.log", "/gateway.log", "/a.log", "/b.log"}) {
        std::ifstream in(dir + log);
        if (!in) continue;  // not every test starts every process
        std::cerr << "---- " << log << "\n" << in.rdbuf() << "\n";
        std::cerr.clear();  // an empty log sets failbit, which would silence the ones after it
      }
    }
    net.reset();
  }

  // Both relays log every packet, so the test reads which one carried what.
  virtual std::vector<std::string> relayOptions() const { return {"--log-packets"}; }

  // The site's gateway: a second test relay in the relay namespace that logs every packet; its pid
  // once it listens.
  pid_t spawnRelay(int port, const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> argv = {TESTRELAY_PATH, "--listen", "0.0.0.0", "--port", std::to_string(port),
                                     "--key-file", keyFile, "--log-packets", "--time-scale", kTimeScale};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const pid_t pid = spawn(relayNs, argv, dir + "/" + name + ".log");
    EXPECT_TRUE(waitUntil([&] { return sh("ip netns exec " + relayNs + " ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q LISTEN") == 0; }))
        << name << " did not start listening";
    return pid;
  }

  // Starts a daemon in `ns` and waits until it answers; its control socket path.
  std::string startDaemon(const std::string& ns, const std::string& name) {
    try {
      daemons.push_back(net->startDaemon(ns, name));
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    return dir + "/" + name + ".sock";
  }

  // `routes` and `direct`: the JSON texts of those configuration keys.
  static control::TunnelProfile profile(const std::string& relayAddress, const std::string& virtualAddress, const std::string& device,
                                        const std::string& routes = "[]", const std::string& direct = "") {
    control::TunnelProfile p;
    p.localizedDescription = "Quorlane";
    p.serverAddress = relayAddress;
    p.username = "username";
    p.providerConfiguration = {{"serverIP", relayAddress}, {"serverPort", kRelayPort}, {"identity", "identity-" + device},
                               {"uniqId", "lease-" + device}, {"clusterID", 7},       {"gw", "10.66.0.1"},
                               {"internalIP", virtualAddress}, {"internalMask", 16},  {"routes", routes},
                               {"cipher", kRelayKey},         {"direct", direct},      {"did", "device-" + device},
                               {"nodeName", "relay"}};
    return p;
  }

  bool ping(const std::string& from, const std::string& to) {
    return sh("ip netns exec " + from + " ping -c 1 -W 1 " + to) == 0;
  }

  // One echo request into the tunnel; nothing answers it, so the reply is not waited for long.
  void probe(const std::string& from, const std::string& to) { sh("ip netns exec " + from + " ping -c 1 -W 0.3 " + to); }

  std::unique_ptr<OverlayNamespaces> net;
  std::string dir, keyFile, relayNs, nsA, nsB;
  pid_t gateway = -1;
  std::vector<pid_t> daemons;
};

TEST_F(PacketmoorE2E, TwoDaemonsPingThroughTheRelaySurviveItsRestartAndCleanUpOnStopAndExit) {
  const auto socketA = startDaemon(nsA, "a");
  const auto socketB = startDaemon(nsB, "b");
  control::ControlClient a(socketA, mustHappenWithin()), b(socketB, mustHappenWithin());
  ASSERT_EQ(a.connect(), std::nullopt);
  ASSERT_EQ(b.connect(), std::nullopt);
  ASSERT_EQ(a.saveProfile(profile("10.202.1.1", "10.66.0.2", "a")), std::nullopt);
  ASSERT_EQ(b.saveProfile(profile("10.202.2.1", "10.66.0.3", "b")), std::nullopt);
  ASSERT_TRUE(a.start().ok());
  ASSERT_TRUE(b.start().ok());
  ASSERT_TRUE(waitUntil([&] { return a.status().value == TunnelStatus::connected; }));
  ASSERT_TRUE(waitUntil([&] { return b.status().value == TunnelStatus::connected; }));

  EXPECT_TRUE(waitUntil([&] { return ping(nsA, "10.66.0.3"); })) << "A cannot reach B through the relay";
  EXPECT_TRUE(waitUntil([&] { return ping(nsB, "10.66.0.2"); })) << "B cannot reach A through the relay";

  // The relay goes away and comes back: the sessions reconnect and traffic flows again.
  net->stopRelay(SIGKILL);
  EXPECT_TRUE(waitUntil([&] { return !ping(nsA, "10.66.0.3"); }));
  net->startRelay();
  EXPECT_TRUE(waitUntil([&] { return ping(nsA, "10.66.0.3") && ping(nsB, "10.66.0.2"); }))
      << "traffic did not come back after the relay restart";

  // Stop tears the interface, its routes and the rule down.
  EXPECT_EQ(a.stop().value, TunnelStatus::disconnected);
  EXPECT_NE(sh("ip -n " + nsA + " link show vtun0"), 0) << "vtun0 still exists after stop";
  EXPECT_NE(sh("ip -n " + nsA + " route show table all | grep -q 10.66.0.0"), 0) << "overlay route left behind";
  EXPECT_NE(sh("ip -n " + nsA + " rule show | grep -q 'not from all fwmark'"), 0) << "fwmark rule left behind";
  EXPECT_FALSE(ping(nsB, "10.66.0.2"));

  // A second run on a fresh device carries traffic again.
  ASSERT_TRUE(a.start().ok());
  ASSERT_TRUE(waitUntil([&] { return a.status().value == TunnelStatus::connected; }));
  EXPECT_TRUE(waitUntil([&] { return ping(nsA, "10.66.0.3"); })) << "no traffic after a stop and a new start";

  // SIGTERM: B takes its running tunnel down and exits cleanly.
  a.close();
  b.close();
  EXPECT_EQ(net->stopDaemon(daemons[1], SIGTERM), 0);
  daemons.pop_back();
  EXPECT_NE(sh("ip -n " + nsB + " link show vtun0"), 0) << "vtun0 still exists after SIGTERM";
  EXPECT_FALSE(std::filesystem::exists(socketB));
  EXPECT_EQ(net->stopDaemon(daemons[0], SIGTERM), 0);
  daemons.clear();
}

TEST_F(PacketmoorE2E, DirectSiteTrafficGoesToTheGatewayAndFallsBackToTheRelayWhileTheGatewayIsDown) {
  gateway = spawnRelay(kGatewayPort, "gateway", {"--echo"});
  const std::string site = "10.99.0.0/24";
  const nlohmann::json direct = {{site,
                                  {{"id", 1}, {"created_at", 0}, {"updated_at", 0}, {"protocol", "tcp"}, {"ip", "10.202.1.1"},
                                   {"port", kGatewayPort}, {"cipher", kRelayKey}, {"edge_id", 1}, {"name", " e2e site "}}}};
  const auto socketA = startDaemon(nsA, "a");
  control::ControlClient a(socketA, mustHappenWithin());
  ASSERT_EQ(a.connect(), std::nullopt);
  ASSERT_EQ(a.saveProfile(profile("10.202.1.1", "10.66.0.2", "a", nlohmann::json::array({site}).dump(), direct.dump())),
            std::nullopt);
  ASSERT_TRUE(a.start().ok());
  ASSERT_TRUE(waitUntil([&] { return a.status().value == TunnelStatus::connected; }));

  // The daemon writes this line once its site session can send; the gateway log alone could win
  // the race against the session's own state change.
  const std::string siteUp = "已直连站点 e2e site（10.99.0.0/24）";
  const auto daemonLog = [&] { return readFile(dir + "/a.log"); };
  ASSERT_TRUE(waitUntil([&] { return occurrences(daemonLog(), siteUp) > 0; })) << "the site session never connected";

  const auto relayLog = [&] { return readFile(dir + "/relay.log"); };
  const auto gatewayLog = [&] { return readFile(dir + "/gateway.log"); };
  const std::string toSite = "(10.66.0.2): packet to 10.99.0.5,";
  const std::string toPeer = "(10.66.0.2): packet to 10.66.0.3,";

  // Inside the site's network: the gateway's session carries it. Outside: the relay.
  EXPECT_TRUE(waitUntil([&] { probe(nsA, "10.99.0.5"); return occurrences(gatewayLog(), toSite) > 0; }))
      << "a packet for the site never reached its gateway";
  EXPECT_TRUE(waitUntil([&] { probe(nsA, "10.66.0.3"); return occurrences(relayLog(), toPeer) > 0; }))
      << "a packet outside the site never reached the relay";
  EXPECT_EQ(occurrences(relayLog(), toSite), 0u) << "the relay saw traffic meant for the site's gateway";
  EXPECT_EQ(occurrences(gatewayLog(), toPeer), 0u) << "the gateway saw traffic outside its site";

  // Gateway down: the site session cannot send, so the relay carries the site's traffic.
  finish(gateway, SIGKILL);
  gateway = -1;
  EXPECT_TRUE(waitUntil([&] { probe(nsA, "10.99.0.5"); return occurrences(relayLog(), toSite) > 0; }))
      << "with the gateway down, site traffic did not fall back to the relay";

  // Gateway back: the session reconnects by itself and the site's traffic leaves the relay again.
  const auto reachedGateway = occurrences(gatewayLog(), toSite);
  const auto connections = occurrences(daemonLog(), siteUp);
  gateway = spawnRelay(kGatewayPort, "gateway", {"--echo"});
  ASSERT_TRUE(waitUntil([&] { return occurrences(daemonLog(), siteUp) > connections; }))
      << "the site session did not reconnect";
  const auto viaRelay = occurrences(relayLog(), toSite);
  EXPECT_TRUE(waitUntil([&] { probe(nsA, "10.99.0.5"); return occurrences(gatewayLog(), toSite) > reachedGateway; }))
      << "site traffic did not return to the gateway";
  EXPECT_EQ(occurrences(relayLog(), toSite), viaRelay) << "the relay still carries the site's traffic";

  EXPECT_EQ(a.stop().value, TunnelStatus::disconnected);
}

// Lines near and past what one reply can carry: log polling must always move on, never answer
// A profile whose relay key the relay does not hold: the relay ends every connection right after
// the handshake. The tunnel must not read "connected" while that lasts, and the daemon must ask
// the relay ever more slowly; once the relay takes the key, the tunnel is connected again.
TEST_F(PacketmoorE2E, ARelayThatRefusesTheKeyMakesTheTunnelReassertAndItsRetriesSlowDown) {
  const auto socketA = startDaemon(nsA, "a");
  control::ControlClient a(socketA, mustHappenWithin());
  std::mutex mutex;
  std::vector<int> statuses;
  a.setEventHandler([&](const control::StatusEvent& event) {
    std::lock_guard lock(mutex);
    statuses.push_back(static_cast<int>(event.status));
  });
  ASSERT_EQ(a.connect(), std::nullopt);
  const std::string profileKey = "another-relay-key-of-32-bytes!!!";  // 32 bytes, test-only
  auto p = profile("10.202.1.1", "10.66.0.2", "a");
  p.providerConfiguration["cipher"] = profileKey;
  ASSERT_EQ(a.saveProfile(p), std::nullopt);
  ASSERT_TRUE(a.subscribe().ok());
  ASSERT_TRUE(a.start().ok());
  ASSERT_TRUE(waitUntil([&] { return a.status().value == TunnelStatus::reasserting; }));

  const auto refusals = [&] { return occurrences(readFile(dir + "/relay.log"), "handshake rejected"); };
  const auto before = refusals();
  // At the first wait (0.15 s here) that would be some 20 tries. A ceiling that load cannot break
  // (it only makes tries fewer); the doubling of the wait itself is shown in order by the session's
  // own test (TunnelSessionBackoffTest).
  std::this_thread::sleep_for(3s);
  EXPECT_LE(refusals() - before, 8u) << "the retries do not slow down";
  EXPECT_EQ(a.status().value, TunnelStatus::reasserting);

  net->stopRelay(SIGKILL);
  {
    std::ofstream key(keyFile, std::ios::trunc);
    key << profileKey;
  }
  net->startRelay();
  ASSERT_TRUE(waitUntil([&] { return a.status().value == TunnelStatus::connected; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(statuses, (std::vector<int>{1, 2, 3, 4, 3})) << "connected shows only before the first refusal and after the key is taken";
}

// A TCP stream of several megabytes from A to B: every byte arrives in order, B's kernel finds no
// bad checksum, and it took fewer packets than the stream has segments (the receiving daemon
// wrote runs of them as one).
TEST_F(PacketmoorE2E, ATcpStreamOfSeveralMegabytesArrivesByteForByteInFewerWritesThanSegments) {
  const auto socketA = startDaemon(nsA, "a");
  const auto socketB = startDaemon(nsB, "b");
  control::ControlClient a(socketA, mustHappenWithin()), b(socketB, mustHappenWithin());
  ASSERT_EQ(a.connect(), std::nullopt);
  ASSERT_EQ(b.connect(), std::nullopt);
  ASSERT_EQ(a.saveProfile(profile("10.202.1.1", "10.66.0.2", "a")), std::nullopt);
  ASSERT_EQ(b.saveProfile(profile("10.202.2.1", "10.66.0.3", "b")), std::nullopt);
  ASSERT_TRUE(a.start().ok());
  ASSERT_TRUE(b.start().ok());
  ASSERT_TRUE(waitUntil([&] { return ping(nsA, "10.66.0.3"); })) << "A cannot reach B through the relay";

  const long long receivedBefore = snmpCounter(nsB, "Ip", "InReceives");
  const long long badBefore = snmpCounter(nsB, "Tcp", "InCsumErrors");
  constexpr std::size_t kBytes = 6 << 20;
  // A few seconds here; a stream that stalls (packets the kernel drops) fails at the deadline.
  EXPECT_EQ(streamBytes(nsA, nsB, "10.66.0.3", 5201, kBytes, 2 * mustHappenWithin()), "");

  EXPECT_EQ(snmpCounter(nsB, "Tcp", "InCsumErrors"), badBefore) << "B's kernel dropped packets for their checksum";
  // The overlay's MTU of 1400 leaves at most 1348 bytes of data in a segment that carries timestamps.
  const long long packets = snmpCounter(nsB, "Ip", "InReceives") - receivedBefore;
  const long long segments = static_cast<long long>(kBytes / 1348);
  std::cout << "B received " << packets << " packets for at least " << segments << " segments\n";
  EXPECT_LT(packets, segments) << "no run of segments was written as one packet";

  // What A's kernel handed over in large sends went into the tunnel as packets of the MTU: the
  // relay logs each packet it forwards with its size.
  std::istringstream relayLog(readFile(dir + "/relay.log"));
  std::size_t largest = 0, forwarded = 0;
  for (std::string line; std::getline(relayLog, line);) {
    const auto to = line.find("packet to 10.66.0.3, ");
    if (to == std::string::npos) continue;
    largest = std::max<std::size_t>(largest, std::stoul(line.substr(to + 21)));
    ++forwarded;
  }
  EXPECT_GE(forwarded, static_cast<std::size_t>(segments));
  EXPECT_GT(largest, 1300u);
  EXPECT_LE(largest, 1400u) << "a packet larger than the tunnel's MTU went to the relay";
}

// A site behind member B: B's kernel forwards what B's daemon writes for 10.203.0.0/24 to host C
// in a namespace of its own, and the relay sends that subnet's packets to B. The relay damages
// TCP data on the way (a word +1 in one segment, -1 in the flow's next: errors that cancel out in
// a sum over both). A forwarding kernel checks no TCP checksum and writes fresh ones as it splits
// a joined packet, and a receiving one checks a joined packet's sum alone; so whatever B's daemon
// joins must be segments whose own checksums verify. Every byte must arrive as sent, at C and at
// B itself, the damaged segments dropped by the kernel that checks them and sent again.
class PacketmoorForwardingE2E : public PacketmoorE2E {
 protected:
  std::vector<std::string> relayOptions() const override {
    return {"--route", "10.203.0.0/24=10.66.0.3", "--damage-tcp", "61"};
  }

  // Host C at 10.203.0.2 behind B (10.203.0.1), B forwarding.
  void addHostBehindB() {
    nsC = nsB.substr(0, nsB.size() - 1) + "c";
    ASSERT_EQ(sh("ip netns add " + nsC), 0);
    net->created.push_back(nsC);  // removed with the others
    for (const auto& command :
         {"ip -n " + nsC + " link set lo up", "ip -n " + nsB + " link add bc type veth peer name cb",
          "ip -n " + nsB + " link set cb netns " + nsC, "ip -n " + nsB + " addr add 10.203.0.1/24 dev bc",
          "ip -n " + nsB + " link set bc up", "ip -n " + nsC + " addr add 10.203.0.2/24 dev cb",
          "ip -n " + nsC + " link set cb up", "ip -n " + nsC + " route add default via 10.203.0.1",
          "ip netns exec " + nsB + " sysctl -qw net.ipv4.ip_forward=1"})
      ASSERT_EQ(sh(command), 0) << command;
  }

  std::string nsC;
};

TEST_F(PacketmoorForwardingE2E, DamagedTcpDataReachesNoApplicationBehindAForwardingMemberOrOnIt) {
  ASSERT_NO_FATAL_FAILURE(addHostBehindB());
  const auto socketA = startDaemon(nsA, "a");
  const auto socketB = startDaemon(nsB, "b");
  control::ControlClient a(socketA, mustHappenWithin()), b(socketB, mustHappenWithin());
  ASSERT_EQ(a.connect(), std::nullopt);
  ASSERT_EQ(b.connect(), std::nullopt);
  ASSERT_EQ(a.saveProfile(profile("10.202.1.1", "10.66.0.2", "a", R"(["10.203.0.0/24"])")), std::nullopt);
  ASSERT_EQ(b.saveProfile(profile("10.202.2.1", "10.66.0.3", "b")), std::nullopt);
  ASSERT_TRUE(a.start().ok());
  ASSERT_TRUE(b.start().ok());
  ASSERT_TRUE(waitUntil([&] { return ping(nsA, "10.203.0.2"); })) << "A cannot reach C behind B";

  constexpr std::size_t kBytes = 3 << 20;
  const auto damaged = [&] { return occurrences(readFile(dir + "/relay.log"), "damaged a TCP segment"); };
  for (const auto& [ns, address, port] : {std::tuple<std::string, const char*, int>{nsC, "10.203.0.2", 5201},
                                          std::tuple<std::string, const char*, int>{nsB, "10.66.0.3", 5202}}) {
    const long long badBefore = snmpCounter(ns, "Tcp", "InCsumErrors");
    const auto damagedBefore = damaged();
    EXPECT_EQ(streamBytes(nsA, ns, address, port, kBytes, 2 * mustHappenWithin()), "") << "to " << address;
    EXPECT_GE(damaged() - damagedBefore, 20u) << "to " << address << ": the relay damaged too little to tell";
    // The damaged segments arrived with checksums that give them away, and were dropped there.
    EXPECT_GT(snmpCounter(ns, "Tcp", "InCsumErrors"), badBefore) << "to " << address;
  }
}

// Without a system bus the tunnel has no DNS takeover: a condition of the machine, said once as a
// warning for the daemon's life, never an error (the program's log page shows errors red).
TEST_F(PacketmoorE2E, NoSystemBusIsOneWarningNotAnError) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/packetmoor-e2e-bus", 1);
  const auto socketA = startDaemon(nsA, "a");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  control::ControlClient a(socketA, mustHappenWithin());
  ASSERT_EQ(a.connect(), std::nullopt);
  auto p = profile("10.202.1.1", "10.66.0.2", "a");
  p.providerConfiguration["teamDNS"] = R"({"server":"10.66.0.1","domains":["corp.e2e.test"]})";
  ASSERT_EQ(a.saveProfile(p), std::nullopt);
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(a.start().ok());
    ASSERT_TRUE(waitUntil([&] { return a.status().value == TunnelStatus::connected; }));
    EXPECT_EQ(a.stop().value, TunnelStatus::disconnected);
  }
  std::istringstream log(readFile(dir + "/a.log"));
  std::vector<std::string> resolvedLines;
  for (std::string line; std::getline(log, line);) {
    if (line.find("systemd-resolved") != std::string::npos) resolvedLines.push_back(line);
  }
  ASSERT_EQ(resolvedLines.size(), 1u);
  EXPECT_TRUE(resolvedLines[0].starts_with("packetmoor INFO ")) << resolvedLines[0];
  EXPECT_NE(resolvedLines[0].find("warning: systemd-resolved is not reachable"), std::string::npos) << resolvedLines[0];
}

// "too-large" for ever while the records roll out of the ring unread.
TEST_F(PacketmoorE2E, LogPollingMovesPastLongLinesNearAndPastTheMessageCap) {
  const auto socketA = startDaemon(nsA, "a");
  control::ControlClient a(socketA, mustHappenWithin());
  ASSERT_EQ(a.connect(), std::nullopt);
  // A start whose configuration misses every required key logs one line listing the keys it has:
  // a key of the wanted length makes a line of that length.
  const auto logLineOf = [&](std::size_t length) {
    control::TunnelProfile p = profile("10.202.1.1", "10.66.0.2", "a");
    p.providerConfiguration = {{std::string(length, 'k'), "x"}};
    ASSERT_EQ(a.saveProfile(p), std::nullopt);
    ASSERT_TRUE(a.start().ok());
    ASSERT_TRUE(waitUntil([&] { return a.status().value == TunnelStatus::disconnected; }));
  };
  logLineOf(30000);
  logLineOf(30000);
  logLineOf(60000);  // alone past what a reply holds

  std::uint64_t cursor = 0;
  std::vector<std::string> longLines;
  for (int polls = 0; polls < 20; ++polls) {
    const std::string request = "logs:" + std::to_string(cursor);
    auto reply = a.sendProviderMessage({request.begin(), request.end()});
    ASSERT_TRUE(reply.ok()) << reply.error->code << ": " << reply.error->message;
    ASSERT_TRUE(reply.value->has_value());
    const auto& bytes = **reply.value;
    auto records = nlohmann::json::parse(bytes.begin(), bytes.end());
    if (records.empty()) break;
    for (const auto& record : records) {
      EXPECT_GT(record["s"].get<std::uint64_t>(), cursor);
      cursor = record["s"].get<std::uint64_t>();
      const auto message = record["m"].get<std::string>();
      if (message.size() > 20000) longLines.push_back(message);
    }
  }
  ASSERT_EQ(longLines.size(), 3u);
  EXPECT_NE(longLines[0].find(std::string(30000, 'k')), std::string::npos);
  EXPECT_NE(longLines[1].find(std::string(30000, 'k')), std::string::npos);
  // The one that cannot fit comes cut, with a mark that says so.
  EXPECT_LT(longLines[2].size(), 60000u);
  EXPECT_TRUE(longLines[2].ends_with("…（已截断）"));

  // Without the group the daemon says what to do, as a warning rather than an error.
  if (!::getgrnam("veltrune")) {
    const auto log = readFile(dir + "/a.log");
    EXPECT_NE(log.find("packetmoor INFO main.cpp"), std::string::npos);
    EXPECT_NE(log.find("warning: group veltrune does not exist"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("ERROR main.cpp"), std::string::npos);
    EXPECT_NE(log.find("groupadd --system veltrune"), std::string::npos);
  }
}

// The processes whose command line names `text`.
std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = readFile(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A testbed whose construction fails after it started a daemon (as root) stops what it started:
// no daemon or relay outlives it, and its namespaces, with the veths in them, are gone.
TEST(OverlayNamespacesTest, AConstructionThatFailsHalfWayLeavesNothingRunning) {
  const std::string missing = OverlayNamespaces::missingPrerequisite();
  if (!missing.empty()) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "cannot run in CI: " << missing;
    GTEST_SKIP() << "skipped: " << missing;
  }
  struct Started {
    std::string dir;
    std::vector<std::string> namespaces;
    pid_t daemon = -1;
  } started;
  struct FailsHalfWay : OverlayNamespaces {
    explicit FailsHalfWay(Started& started) : OverlayNamespaces("packetmoor-e2e") {
      keepDir = true;  // its path stays unique while the test looks for processes naming it
      started.dir = dir;
      started.namespaces = {relayNs, nsA, nsB};
      started.daemon = startDaemon(nsA, "a");
      throw std::runtime_error("a later step failed");
    }
  };
  EXPECT_THROW(FailsHalfWay{started}, std::runtime_error);
  ASSERT_GT(started.daemon, 0) << "the daemon did not start";
  EXPECT_EQ(processesNaming(started.dir), std::vector<pid_t>{}) << "a daemon or the relay outlived its testbed";
  for (const auto& ns : started.namespaces) EXPECT_NE(sh("ip netns pids " + ns), 0) << ns << " still exists";
  std::filesystem::remove_all(started.dir);
}

}  // namespace
}  // namespace veltrune::e2e
