/*
 * Checks the in-memory host that other tests can use in place of a real device. Settings are
 * completed on another thread, or held until the test releases them in manual mode, so those tests
 * wait on a future. The packet flow calls its handler directly from the test's own call, so its
 * results are checked at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Platform/Tunnel/FakeTunnelHost.h"
#include "tests/Support/Wait.h"

namespace veltrune::platform {
namespace {

using namespace std::chrono_literals;

TEST(FakeTunnelHost, SettingsCompleteOffTheCallersThreadAndAreRecorded) {
  FakeTunnelHost host;
  TunnelNetworkSettings settings;
  settings.addresses = {"10.1.0.2"};
  settings.subnetMasks = {"255.255.0.0"};
  std::promise<std::thread::id> done;
  host.setTunnelNetworkSettings(settings, [&](std::optional<std::string> error) {
    EXPECT_FALSE(error);
    done.set_value(std::this_thread::get_id());
  });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  EXPECT_EQ(host.currentSettings(), settings);
  EXPECT_EQ(host.settingsCalls().size(), 1u);
}

TEST(FakeTunnelHost, ManualModeHoldsCompletionsAndFailuresLeaveSettingsUnapplied) {
  FakeTunnelHost host;
  host.setCompletionMode(FakeTunnelHost::CompletionMode::manual);
  host.failNextSettings("refused");
  std::promise<std::optional<std::string>> done;
  host.setTunnelNetworkSettings(TunnelNetworkSettings{}, [&](auto error) { done.set_value(error); });
  auto fut = done.get_future();
  // This timeout is the expected outcome: nothing may complete before the test asks for it.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(host.completePendingSettings(), 1u);
  ASSERT_EQ(fut.wait_for(veltrune::testing::mustHappenWithin()), std::future_status::ready);
  EXPECT_EQ(fut.get(), std::optional<std::string>("refused"));
  // The error reached the completion, and the refused settings did not become the current ones.
  EXPECT_FALSE(host.currentSettings());
}

TEST(FakeTunnelHost, FlowDeliversInjectedBatchesToOneArmedReadAndCapturesWrites) {
  FakeTunnelHost host;
  auto& flow = host.fakeFlow();
  flow.inject({{0x45, 0x00}});  // queued: nobody reads yet
  std::vector<Packet> seen;
  flow.readPackets([&](std::vector<Packet> packets, std::vector<int> protocols) {
    // One entry per packet; 2 is AF_INET.
    EXPECT_EQ(protocols, std::vector<int>(packets.size(), 2));
    seen.insert(seen.end(), packets.begin(), packets.end());
  });
  EXPECT_EQ(seen.size(), 1u);
  // A handler serves one batch and is then spent, so a reader has to arm the next read itself.
  EXPECT_FALSE(flow.readArmed());
  flow.readPackets([&](std::vector<Packet> packets, std::vector<int>) {
    seen.insert(seen.end(), packets.begin(), packets.end());
  });
  EXPECT_TRUE(flow.readArmed());
  // Both packets come in a single call, which takes the count from 1 to 3.
  flow.inject({{0x45, 0x01}, {0x45, 0x02}});
  EXPECT_EQ(seen.size(), 3u);

  EXPECT_TRUE(flow.writePackets({{1, 2, 3}}, {2}));
  EXPECT_TRUE(flow.waitForWritten(1, veltrune::testing::mustHappenWithin()));
  flow.setClosed(true);
  EXPECT_FALSE(flow.writePackets({{4}}, {2}));
  // The write refused after closing was not captured either.
  EXPECT_EQ(flow.written().size(), 1u);
}

}  // namespace
}  // namespace veltrune::platform
