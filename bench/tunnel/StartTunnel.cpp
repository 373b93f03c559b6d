// bench_tunnel_start: saves a profile into a running packetmoor through its control socket,
// starts the tunnel and waits until it reports connected.
//
//   bench_tunnel_start SOCKET RELAY_ADDRESS RELAY_PORT VIRTUAL_ADDRESS KEY_FILE [TIMEOUT_SECONDS]
//
// The relay key is read from KEY_FILE (never from the command line, which any user can read) and
// is never printed. Exit status 0 once connected, 1 on any failure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/Tunnel/ControlClient.h"

namespace {

namespace control = veltrune::platform::control;

int fail(const std::string& what) {
  std::fprintf(stderr, "bench_tunnel_start: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "usage: bench_tunnel_start SOCKET RELAY_ADDRESS RELAY_PORT VIRTUAL_ADDRESS KEY_FILE [TIMEOUT_SECONDS]\n");
    return 2;
  }
  const std::string socket = argv[1], relay = argv[2], virtualAddress = argv[4], keyFile = argv[5];
  const int port = std::atoi(argv[3]);
  const int timeoutSeconds = argc == 7 ? std::atoi(argv[6]) : 15;
  if (port <= 0 || port > 65535 || timeoutSeconds <= 0) return fail("bad port or timeout");

  std::ifstream in(keyFile, std::ios::binary);
  if (!in) return fail("cannot read the key file");
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string key = buffer.str();
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();

  control::ControlClient client(socket, std::chrono::seconds(10));
  if (auto error = client.connect()) return fail("cannot reach the daemon: " + *error);

  control::TunnelProfile profile;
  profile.localizedDescription = "bench";
  profile.serverAddress = relay;
  profile.username = "bench";
  profile.providerConfiguration = {{"serverIP", relay},       {"serverPort", port},          {"identity", "identity-" + virtualAddress},
                                   {"uniqId", "lease-" + virtualAddress}, {"clusterID", 7}, {"gw", "10.66.0.1"},
                                   {"internalIP", virtualAddress}, {"internalMask", 16},    {"routes", "[]"},
                                   {"cipher", key},          {"direct", ""},                {"did", "device-" + virtualAddress},
                                   {"nodeName", "relay"}};
  if (auto error = client.saveProfile(profile)) return fail("save failed: " + error->code + " " + error->message);
  if (auto started = client.start(); !started.ok()) return fail("start failed: " + started.error->code + " " + started.error->message);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = client.status();
    if (status.ok() && status.value == control::TunnelStatus::connected) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("the tunnel did not connect in time");
}
