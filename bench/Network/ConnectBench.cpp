// Time from "connect" to the first packet through the tunnel: the network model's whole road
// (node list, node choice, address, profile, daemon start, relay session) until the status is
// connected and a ping to the other member is answered. Real packetmoor daemons and the test
// relay in namespaces, the test API on loopback (tests/E2E/NetworkTestbed.h). Needs root.
//
//   connect_bench [--runs N]      (default 10; prints every run and the median)

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

#include "tests/E2E/NetworkTestbed.h"

int main(int argc, char** argv) {
  using veltrune::e2e::NetworkTestbed;
  using veltrune::testing::processEventsUntil;
  int runs = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  const auto missing = NetworkTestbed::missingPrerequisite();
  if (!missing.empty()) {
    std::fprintf(stderr, "connect_bench cannot run: %s\n", missing.c_str());
    return 2;
  }
  try {
    NetworkTestbed bed;
    bed.makeModel({});
    auto& model = *bed.model;
    std::vector<double> toConnected, toPacket;
    for (int run = 0; run < runs; ++run) {
      QElapsedTimer clock;
      clock.start();
      model.connect();
      if (!processEventsUntil([&] { return model.status() == veltrune::network::TunnelStatus::connected && !model.isBusy(); })) throw std::runtime_error("no connection");
      toConnected.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
      if (!veltrune::testing::waitUntil([] { return NetworkTestbed::ping("10.66.0.3", "0.2"); }))
        throw std::runtime_error("no ping answered");
      toPacket.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
      std::printf("run %d: connected after %.0f ms, first ping answered after %.0f ms\n", run + 1, toConnected.back(),
                  toPacket.back());
      model.disconnect();
      if (!processEventsUntil([&] { return !model.isBusy() && model.status() == veltrune::network::TunnelStatus::disconnected; })) throw std::runtime_error("no disconnect");
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::printf("median of %d: connected after %.0f ms, first packet through the tunnel after %.0f ms\n", runs,
                median(toConnected), median(toPacket));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "connect_bench failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
