#pragma once
// A tunnel client on a fake host with fake sessions, and what its start reported.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "Platform/Tunnel/FakeTunnelHost.h"
#include "Records/Network.h"
#include "TunnelCore/ClockFake.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelClient.h"
#include "tests/TunnelClient/FakeSessions.h"

namespace veltrune::testing {

// Outlives the loop, which the client destroys once stopped.
struct RenewCounts {
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

struct FakeRenewLoop final : RenewLoop {
  explicit FakeRenewLoop(std::shared_ptr<RenewCounts> counts) : counts(std::move(counts)) {}
  void start() override { ++counts->starts; }
  void stop() override { ++counts->stops; }
  std::shared_ptr<RenewCounts> counts;
};

inline TunnelClientConfiguration baseConfiguration() {
  TunnelClientConfiguration c;
  c.uniqId = "lease-1";
  c.identity = "token-secret";
  c.clusterID = 7;
  c.gw = "10.8.0.1";
  c.internalIP = "10.8.0.5";
  c.internalMask = 16;
  c.serverIP = "127.0.0.1";
  c.serverPort = 4433;
  c.routes = {"192.168.1.0/24"};
  c.cipher = "relay-key";
  c.did = "device-1";
  c.nodeName = "东京";
  return c;
}

inline Node siteNode(std::string name, std::string ip, std::int64_t port) {
  Node node;
  node.name = std::move(name);
  node.ip = std::move(ip);
  node.port = port;
  node.cipher = "site-key";
  node.protocolType = "tcp";
  return node;
}

inline std::string directText(const std::map<std::string, Node>& sites) {
  return *codec::encodeText(sites);
}

class ClientFixture : public ::testing::Test {
 protected:
  template <class Client = TunnelClient>
  std::shared_ptr<Client> makeClient(TunnelClientConfiguration configuration = baseConfiguration()) {
    auto made = std::make_shared<Client>(std::move(configuration), factory, counter, limiter,
                                         [this](std::weak_ptr<TunnelClient>) {
                                           return std::make_unique<FakeRenewLoop>(renewLoop);
                                         });
    client = made;
    return made;
  }

  void start() {
    client->start(host, [this](std::optional<TunnelError> error) {
      std::lock_guard lock(mutex);
      completions.push_back(std::move(error));
    });
  }

  // Starts and makes the relay ready; returns the relay.
  std::shared_ptr<FakeSession> startReady(std::size_t sessionCount = 1) {
    start();
    auto sessions = factory->waitForRunning(sessionCount);
    EXPECT_EQ(sessions.size(), sessionCount);
    if (sessions.empty()) return nullptr;
    sessions.front()->ready();
    return sessions.front();
  }

  std::vector<std::optional<TunnelError>> completed() {
    std::lock_guard lock(mutex);
    return completions;
  }

  // The client's own meters, declared first: the uplink that the host's pending read keeps
  // alive holds them until the host goes. The limiter's time moves only when a test moves it.
  TrafficCounter counter;
  FakeClock clock;
  RateLimiter limiter{clock};
  platform::FakeTunnelHost host;
  std::shared_ptr<FakeSessionFactory> factory = std::make_shared<FakeSessionFactory>();
  std::shared_ptr<RenewCounts> renewLoop = std::make_shared<RenewCounts>();
  std::shared_ptr<TunnelClient> client;
  std::mutex mutex;
  std::vector<std::optional<TunnelError>> completions;
};

}  // namespace veltrune::testing
