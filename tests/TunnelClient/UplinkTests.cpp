#include <gtest/gtest.h>

#include "TunnelCore/IPv4Header.h"
#include "TunnelCore/RateLimiter.h"
#include "tests/TunnelClient/ClientFixture.h"
#include "tests/Support/Wait.h"

namespace veltrune::testing {
namespace {

using namespace std::chrono_literals;

// An IPv4 header (version 4, IHL 5) to the given destination, padded to `size` bytes.
platform::Packet packetTo(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::size_t size = 28) {
  platform::Packet packet(size, 0);
  packet[0] = 0x45;
  if (size >= 20) {
    packet[16] = a, packet[17] = b, packet[18] = c, packet[19] = d;
  }
  return packet;
}

TEST(Destination, ReadsBytes16To19) {
  auto packet = packetTo(10, 0, 0, 1);
  EXPECT_EQ(destinationIP(packet), "10.0.0.1");
  EXPECT_EQ(destinationIPValue(packet), 0x0A000001u);
  auto high = packetTo(255, 254, 0, 9, 20);
  EXPECT_EQ(destinationIP(high), "255.254.0.9");
  EXPECT_EQ(destinationIPValue(high), 0xFFFE0009u);
  platform::Packet shortPacket(12, 0x45);
  EXPECT_EQ(destinationIP(shortPacket), "Invalid IP");
  EXPECT_EQ(destinationIPValue(shortPacket), 0u);
}

// Two overlapping direct sites, 10.30.0.0/16 ("wide") before 10.30.3.0/24 ("narrow").
class RoutingFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    auto configuration = baseConfiguration();
    configuration.direct = directText({{"10.30.0.0/16", siteNode("wide", "192.168.60.1", 9001)},
                                       {"10.30.3.0/24", siteNode("narrow", "192.168.70.1", 9002)}});
    makeClient(configuration);
  }
  void startAll() {
    relay = startReady(3);
    auto sessions = factory->sessions();
    ASSERT_EQ(sessions.size(), 3u);
    wide = sessions[1];
    narrow = sessions[2];
    ASSERT_EQ(wide->parameters.label, "直连站点 wide（10.30.0.0/16）");
  }
  void inject(std::vector<platform::Packet> batch) {
    ASSERT_TRUE(host.fakeFlow().readArmed());
    host.fakeFlow().inject(std::move(batch));
  }

  std::shared_ptr<FakeSession> relay, wide, narrow;
};

TEST_F(RoutingFixture, FirstMatchingSiteElseRelayAndFallbackOnAFailedWrite) {
  struct Case {
    const char* name;
    platform::Packet packet;
    int wideWriteResult;
    std::size_t wide, narrow, relay;  // packets each session was handed
    std::uint64_t upload;
  };
  const Case cases[] = {
      {"first match, not longest prefix", packetTo(10, 30, 3, 4), 0, 1, 0, 0, 28},
      {"inside the wide site only", packetTo(10, 30, 200, 1, 60), 0, 1, 0, 0, 60},
      {"no site: relay", packetTo(192, 168, 1, 5), 0, 0, 0, 1, 28},
      {"site cannot send: relay, counted once", packetTo(10, 30, 3, 4), -1, 1, 0, 1, 28},
  };
  startAll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counter.reset();
    auto before = std::tuple{wide->written().size(), narrow->written().size(), relay->written().size()};
    wide->setWriteResult(c.wideWriteResult);
    inject({c.packet});
    EXPECT_EQ(wide->written().size() - std::get<0>(before), c.wide);
    EXPECT_EQ(narrow->written().size() - std::get<1>(before), c.narrow);
    EXPECT_EQ(relay->written().size() - std::get<2>(before), c.relay);
    EXPECT_EQ(counter.snapshot().upload, c.upload);
    EXPECT_TRUE(host.fakeFlow().readArmed());
  }
}

TEST_F(RoutingFixture, ShortAndNonIPv4PacketsAreDroppedAndTheBatchGoesOn) {
  startAll();
  LogWatch log;
  platform::Packet ipv6(40, 0);
  ipv6[0] = 0x60;
  inject({packetTo(192, 168, 1, 5), packetTo(192, 168, 1, 6, 19), ipv6, packetTo(192, 168, 1, 7)});
  auto written = relay->written();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(destinationIP(written[0]), "192.168.1.5");
  EXPECT_EQ(destinationIP(written[1]), "192.168.1.7");
  EXPECT_EQ(log.count("invalid ip packet"), 2u);
  EXPECT_EQ(counter.snapshot().upload, 56u);
  EXPECT_TRUE(host.fakeFlow().readArmed());
}

TEST_F(RoutingFixture, PacketsBeforeTheRelayExistsAreDroppedAndReadingGoesOn) {
  host.setCompletionMode(platform::FakeTunnelHost::CompletionMode::manual);
  start();
  ASSERT_TRUE(host.waitForSettingsCalls(1, veltrune::testing::mustHappenWithin()));
  inject({packetTo(192, 168, 1, 5), packetTo(10, 30, 3, 4)});
  EXPECT_TRUE(host.fakeFlow().readArmed());
  EXPECT_EQ(counter.snapshot().upload, 0u);

  host.completePendingSettings();
  auto sessions = factory->waitForRunning(3);
  ASSERT_EQ(sessions.size(), 3u);
  // Installed sessions become visible to the router just after they are made.
  veltrune::testing::waitUntil([&] { return client->directSession(0).second != nullptr; });
  inject({packetTo(192, 168, 1, 5)});
  EXPECT_EQ(sessions[0]->written().size(), 1u);
}

TEST_F(RoutingFixture, ReadingEndsAfterStop) {
  startAll();
  client->stop();
  inject({packetTo(192, 168, 1, 5), packetTo(10, 30, 3, 4)});
  EXPECT_TRUE(relay->written().empty());
  EXPECT_TRUE(wide->written().empty());
  EXPECT_FALSE(host.fakeFlow().readArmed());
  EXPECT_EQ(counter.snapshot().upload, 0u);
}

TEST_F(RoutingFixture, ABatchOfOnlyInvalidPacketsAfterStopAlsoEndsReading) {
  startAll();
  client->stop();
  inject({platform::Packet(10, 0x45)});
  EXPECT_FALSE(host.fakeFlow().readArmed());
}

// A full session pauses reading with the packet held; the session resumes it. A packet waits
// once: still full, a direct site's packet falls back to the relay and a relay packet is dropped.
TEST_F(RoutingFixture, AFullSessionPausesReadingAndTheHeldPacketIsOfferedOnceMore) {
  struct Case {
    const char* name;
    bool toSite;             // to 10.30.200.1 (the wide site) or to 192.168.1.5 (the relay)
    int resultAfterResume;   // what the full session answers the second time
    std::size_t site, relay; // offers each session saw
  };
  const Case cases[] = {
      {"relay has room again", false, 0, 0, 2},
      {"relay still full: dropped", false, kSendQueueFull, 0, 2},
      {"site has room again", true, 0, 2, 0},
      {"site still full: falls back to the relay", true, kSendQueueFull, 2, 1},
  };
  startAll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = c.toSite ? wide : relay;
    const std::size_t siteBefore = wide->written().size(), relayBefore = relay->written().size();
    full->holdResumes(true);
    full->setWriteResult(kSendQueueFull);
    inject({c.toSite ? packetTo(10, 30, 200, 1) : packetTo(192, 168, 1, 5)});
    EXPECT_FALSE(host.fakeFlow().readArmed()) << "reading went on past a full session";
    EXPECT_EQ(full->writableDelays().back(), std::chrono::nanoseconds::zero());
    full->setWriteResult(c.resultAfterResume);
    ASSERT_EQ(full->resumeWritable(), 1u);
    EXPECT_EQ(wide->written().size() - siteBefore, c.site);
    EXPECT_EQ(relay->written().size() - relayBefore, c.relay);
    EXPECT_TRUE(host.fakeFlow().readArmed());
    full->setWriteResult(0);
    full->holdResumes(false);
  }
}

TEST_F(RoutingFixture, TheRestOfAPausedBatchFollowsInOrderAndIsCountedOnce) {
  startAll();
  relay->holdResumes(true);
  relay->setWriteResult(kSendQueueFull);
  inject({packetTo(192, 168, 1, 5, 40), packetTo(192, 168, 1, 6, 50), packetTo(192, 168, 1, 7, 60)});
  ASSERT_EQ(relay->written().size(), 1u);
  relay->setWriteResult(0);
  ASSERT_EQ(relay->resumeWritable(), 1u);
  std::vector<std::string> offered;
  for (const auto& packet : relay->written()) offered.push_back(destinationIP(packet));
  EXPECT_EQ(offered, (std::vector<std::string>{"192.168.1.5", "192.168.1.5", "192.168.1.6", "192.168.1.7"}));
  EXPECT_EQ(counter.snapshot().upload, 150u);
  EXPECT_TRUE(host.fakeFlow().readArmed());
}

// A batch leaves each session that took packets in one flush, after its last packet, so the
// session writes the batch at once and as one write; a session that took nothing is not flushed.
TEST_F(RoutingFixture, EachSessionThatTookPacketsIsFlushedOnceAfterTheBatch) {
  using Flushes = std::vector<std::size_t>;
  struct Case {
    const char* name;
    std::vector<platform::Packet> batch;
    int wideWriteResult;
    Flushes relay, wide;  // packets offered at each flush, counted from the case's start
  };
  const Case cases[] = {
      {"relay and a site, interleaved", {packetTo(192, 168, 1, 5), packetTo(10, 30, 200, 1), packetTo(192, 168, 1, 6)}, 0, {2}, {1}},
      {"only invalid packets", {platform::Packet(12, 0x45), platform::Packet(40, 0x60)}, 0, {}, {}},
      {"the site refuses: only the relay took it", {packetTo(10, 30, 200, 1)}, -1, {1}, {}},
  };
  startAll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t relayBefore = relay->written().size(), wideBefore = wide->written().size();
    const std::size_t relayFlushes = relay->flushes().size(), wideFlushes = wide->flushes().size();
    wide->setWriteResult(c.wideWriteResult);
    inject(c.batch);
    auto since = [](const Flushes& all, std::size_t from, std::size_t base) {
      Flushes out;
      for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i] - base);
      return out;
    };
    EXPECT_EQ(since(relay->flushes(), relayFlushes, relayBefore), c.relay);
    EXPECT_EQ(since(wide->flushes(), wideFlushes, wideBefore), c.wide);
    wide->setWriteResult(0);
  }
}

// What a session took before reading paused goes out at the pause, not after the resume.
TEST_F(RoutingFixture, APauseFlushesWhatWasTakenBeforeIt) {
  using Flushes = std::vector<std::size_t>;
  startAll();
  wide->holdResumes(true);
  wide->setWriteResult(kSendQueueFull);
  inject({packetTo(192, 168, 1, 5), packetTo(10, 30, 200, 1), packetTo(192, 168, 1, 6)});
  EXPECT_EQ(relay->flushes(), Flushes{1}) << "the relay's packet waited for the full site";
  EXPECT_TRUE(wide->flushes().empty());
  wide->setWriteResult(0);
  ASSERT_EQ(wide->resumeWritable(), 1u);
  EXPECT_EQ(relay->flushes(), (Flushes{1, 2}));
  EXPECT_EQ(wide->flushes(), Flushes{2});  // offered twice: refused while full, then taken
}

TEST_F(RoutingFixture, StoppedWhilePausedDropsTheRestAndEndsReading) {
  startAll();
  relay->holdResumes(true);
  relay->setWriteResult(kSendQueueFull);
  inject({packetTo(192, 168, 1, 5), packetTo(192, 168, 1, 6)});
  client->stop();
  relay->setWriteResult(0);
  ASSERT_EQ(relay->resumeWritable(), 1u);
  EXPECT_EQ(relay->written().size(), 1u);
  EXPECT_FALSE(host.fakeFlow().readArmed());
}

// The upload limit never sleeps the reader's thread: the packet that must wait is held, the
// reader's call returns with reading paused, and the session resumes it once the limit's delay has
// passed. Every packet is charged once. Time here is the limiter's fake clock, which only the test
// moves: a reader that slept would still be inside inject() with every packet written.
TEST_F(RoutingFixture, TheUploadLimitPausesReadingForItsDelayInsteadOfSleeping) {
  startAll();
  relay->holdResumes(true);
  ASSERT_TRUE(limiter.update(1, 0));  // 125,000 bytes/s with a burst of 32,768: 23 packets of 1,400
  constexpr std::size_t kPackets = 40, kSize = 1400, kInBurst = 23;
  inject(std::vector<platform::Packet>(kPackets, packetTo(192, 168, 1, 5, kSize)));

  EXPECT_EQ(relay->written().size(), kInBurst) << "the reader did not pause at the limit";
  EXPECT_FALSE(host.fakeFlow().readArmed());
  // The first pause is for the burst's overdraft, each later one for one packet's bytes: the time
  // the test lets pass before each resume pays the debt, and a held packet is not charged again.
  auto delayFor = [](double bytes) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(bytes / 125'000));
  };
  const double firstDebt = double(kInBurst + 1) * kSize - 32'768;
  for (std::size_t pause = 0; pause < kPackets - kInBurst; ++pause) {
    SCOPED_TRACE(pause);
    const auto delays = relay->writableDelays();
    ASSERT_EQ(delays.size(), pause + 1);
    EXPECT_NEAR(double(delays.back().count()), double(delayFor(pause == 0 ? firstDebt : kSize).count()), 1'000);
    EXPECT_EQ(relay->written().size(), kInBurst + pause);  // the held packet waits for the resume
    clock.advance(std::chrono::duration<double>(delays.back()).count());
    ASSERT_EQ(relay->resumeWritable(), 1u);
  }
  EXPECT_EQ(relay->writableDelays().size(), kPackets - kInBurst);
  EXPECT_EQ(relay->written().size(), kPackets);  // each offered once: a limit's pause is no refusal
  EXPECT_EQ(counter.snapshot().upload, kPackets * kSize);
  EXPECT_TRUE(host.fakeFlow().readArmed());
  limiter.update(0, 0);
}

// Each client meters and counts with the limiter and counter it was given, never with another
// client's: stopping one lifts only its own limits.
TEST_F(ClientFixture, EachClientCountsAndLimitsWithItsOwnMeters) {
  TrafficCounter otherCounter;
  RateLimiter otherLimiter;
  platform::FakeTunnelHost otherHost;
  auto otherFactory = std::make_shared<FakeSessionFactory>();
  auto other = std::make_shared<TunnelClient>(baseConfiguration(), otherFactory, otherCounter, otherLimiter);
  makeClient();
  auto relay = startReady();
  other->start(otherHost, [](std::optional<TunnelError>) {});
  auto otherSessions = otherFactory->waitForRunning(1);
  ASSERT_EQ(otherSessions.size(), 1u);
  auto otherRelay = otherSessions.front();
  otherRelay->ready();

  ASSERT_TRUE(limiter.update(1, 0));  // 1 Mbit/s: this client's burst is soon spent
  ASSERT_TRUE(otherLimiter.update(7, 7));
  relay->holdResumes(true);
  host.fakeFlow().inject(std::vector<platform::Packet>(40, packetTo(192, 168, 1, 5, 1400)));
  ASSERT_TRUE(otherHost.fakeFlow().readArmed());
  otherHost.fakeFlow().inject(std::vector<platform::Packet>(3, packetTo(192, 168, 1, 5, 100)));
  EXPECT_TRUE(otherRelay->writableDelays().empty()) << "the other client paused for this one's limit";
  EXPECT_EQ(otherRelay->written().size(), 3u);
  for (int i = 0; i < 100 && relay->resumeWritable() > 0; ++i) {
  }
  EXPECT_FALSE(relay->writableDelays().empty());
  EXPECT_EQ(relay->written().size(), 40u);
  EXPECT_EQ(counter.snapshot().upload, 40u * 1400);
  EXPECT_EQ(otherCounter.snapshot().upload, 300u);

  client->stop();
  EXPECT_EQ(limiter.up().mbps, 0);
  EXPECT_EQ(otherLimiter.up().mbps, 7) << "stopping one client lifted another's limits";
  other->stop();
  EXPECT_EQ(otherLimiter.up().mbps, 0);
}

}  // namespace
}  // namespace veltrune::testing
