// Throughput of two tunnel sessions talking through the test relay on loopback (client -> relay
// -> client, 1400-byte packets), against a plain TCP copy of the same bytes through a relay that
// only copies; and the process's memory while 1 GiB goes through the sessions.
//
// Every run is bounded by its byte count and by a stall time-out, and talks only to 127.0.0.1.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Shared/TunnelLog.h"
#include "TunnelCore/RateLimiter.h"
#include "TunnelCore/TrafficCounter.h"
#include "TunnelCore/TunnelSession.h"
#include "tools/testrelay/TestRelay.h"

namespace veltrune {
namespace {

using namespace std::chrono_literals;
// Payload of one write. 64 MiB is not a multiple of it: 47,934 packets fall short, so 47,935 go
// out, 67,109,000 bytes, 136 more than asked.
constexpr std::size_t kPacketSize = 1400;
constexpr std::size_t kWindowBytes = 3u << 20;  // bytes in flight; below every queue limit, so nothing drops
constexpr auto kStall = 10s;                     // no progress for this long ends the run
const std::string kKeyText = "bench-key-text-32-bytes-loopback";

// Counts what a session delivers and discards the contents. The read handler is dropped, so
// packets enter a session only through writePacket.
class CountingFlow final : public platform::PacketFlow {
 public:
  void readPackets(ReadHandler) override {}
  bool writePackets(const std::vector<platform::Packet>& packets, const std::vector<int>&) override {
    // Relaxed order is enough: carry() reads only the number and no other data published with it.
    // The count is never reset, so carry() works from its value at the start.
    for (const auto& p : packets) bytes.fetch_add(p.size(), std::memory_order_relaxed);
    return true;
  }
  std::atomic<std::uint64_t> bytes{0};
};

// Resident memory now, from the second field of statm, which counts pages: 25,600 pages of 4,096
// bytes give 100 MiB. An unreadable file gives 0.
double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Highest resident size since the process started, so benchmarks that ran earlier count too. Linux
// reports ru_maxrss in KiB, hence the single division.
double peakMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Relay, io threads and two connected sessions, A sending to B.
struct SessionPath {
  SessionPath() {
    TunnelLog::setSystemLogSink(nullptr);
    testrelay::RelayOptions options;
    options.keyText = kKeyText;
    options.log = [](std::string_view) {};
    relay = std::make_unique<testrelay::TestRelay>(options);
    // A true result here means the relay did not start. ok stays false and there are no threads or
    // sessions, which is why the destructor tests a and b.
    if (relay->start()) return;
    // Without the guard, run() could return at once, because no session has queued work yet.
    guard.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    a = make("10.77.0.2", flowA);
    b = make("10.77.0.3", flowB);
    std::atomic<int> ready{0};
    a->run([&](std::optional<std::string>) { ++ready; });
    b->run([&](std::optional<std::string>) { ++ready; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Both sides must agree: each session has called back and the relay has accepted two
    // handshakes. Polls every millisecond for at most 5 s.
    while ((ready < 2 || relay->stats().handshakesAccepted < 2) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ok = ready == 2 && relay->stats().handshakesAccepted == 2;
    packet.assign(kPacketSize, 0x5A);
    packet[0] = 0x45;
    packet[16] = 10, packet[17] = 77, packet[18] = 0, packet[19] = 3;
  }
  // Sessions stop before the relay they talk to, while the io threads still run. The threads must
  // be joined here, since destroying a joinable std::thread ends the process.
  ~SessionPath() {
    if (a) a->stop();
    if (b) b->stop();
    relay->stop();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  std::shared_ptr<TunnelSession> make(const std::string& address, CountingFlow& flow) {
    SessionParameters p;
    p.label = "bench " + address;
    p.serverIP = "127.0.0.1";
    p.serverPort = relay->port();
    p.cipher = kKeyText;
    p.identity = "bench-identity-" + address;
    p.clusterID = 7;
    p.internalIP = address;
    return TunnelSession::create(io, p, flow, counter, limiter);
  }

  // Carries `total` bytes from A to B; false when delivery stalls.
  bool carry(std::uint64_t total, const std::function<void(std::uint64_t)>& progress = {}) {
    // Deliveries are measured from here, so one path can serve several calls, as the throughput
    // benchmark does.
    const std::uint64_t start = flowB.bytes.load();
    std::uint64_t sent = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    std::uint64_t lastSeen = start;
    // One thread both sends and watches. Lost packets are not replaced: with 64 MiB a single loss
    // leaves at most 67,107,600 bytes, below the total, and the call ends as a stall.
    while (flowB.bytes.load() - start < total) {
      const std::uint64_t received = flowB.bytes.load() - start;
      if (received != lastSeen) {
        lastSeen = received;
        lastProgress = std::chrono::steady_clock::now();
        // Runs on the calling thread, between sends, and only when the count has moved. A slow
        // callback therefore delays sending.
        if (progress) progress(received);
      } else if (std::chrono::steady_clock::now() - lastProgress > kStall) {
        const auto st = relay->stats();
        std::fprintf(stderr, "stalled: sent %llu received %llu forwarded %llu dropped %llu clients %llu accepted %llu state %d\n",
                     (unsigned long long)sent, (unsigned long long)received, (unsigned long long)st.packetsForwarded,
                     (unsigned long long)st.packetsDropped, (unsigned long long)st.clientsConnected,
                     (unsigned long long)st.connectionsAccepted, (int)a->state());
        return false;
      }
      // Tested before the write, so the window can be passed by less than one packet: at 2,246
      // packets (3,144,400 bytes) one more is allowed, making 3,145,800.
      if (sent < total && sent - received < kWindowBytes) {
        // Only a zero result counts as sent. Otherwise the same packet is offered again on the
        // next pass.
        if (a->writePacket(packet) == 0) sent += kPacketSize;
      } else {
        // Window full: give the I/O threads the core instead of spinning against them.
        std::this_thread::sleep_for(20us);
      }
    }
    return true;
  }

  // Members are destroyed in reverse order: the sessions are released before the flows, counter
  // and limiter they were created with, and io goes last.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::unique_ptr<testrelay::TestRelay> relay;
  TrafficCounter counter;
  RateLimiter limiter;
  CountingFlow flowA, flowB;
  std::shared_ptr<TunnelSession> a, b;
  platform::Packet packet;
  bool ok = false;
};

// The same bytes through a relay that only copies between two plain TCP connections.
double plainTcpMiBps(std::uint64_t total) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. All calls on these sockets block, so io is never run.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket sender(io), receiver(io);
  asio::ip::tcp::socket relayIn(io), relayOut(io);
  // Each connect is followed by its accept, which fixes the pairs: sender with relayIn, receiver
  // with relayOut. The listen backlog lets connect finish before accept is called on the same
  // thread.
  sender.connect(acceptor.local_endpoint());
  acceptor.accept(relayIn);
  receiver.connect(acceptor.local_endpoint());
  acceptor.accept(relayOut);
  for (auto* s : {&sender, &receiver, &relayIn, &relayOut}) s->set_option(asio::ip::tcp::no_delay(true));

  const auto begin = std::chrono::steady_clock::now();
  std::thread relayThread([&] {
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::error_code ec;
    for (;;) {
      const std::size_t n = relayIn.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      asio::write(relayOut, asio::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
    // Passes the sender's end of stream on, so a receiver still short of its total stops reading
    // instead of waiting.
    relayOut.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  });
  std::thread senderThread([&] {
    std::vector<std::uint8_t> packet(kPacketSize, 0x5A);
    std::error_code ec;
    // One write per packet, as on the session path, rather than one large copy.
    for (std::uint64_t sent = 0; sent < total && !ec; sent += kPacketSize) asio::write(sender, asio::buffer(packet), ec);
    sender.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  });
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::uint64_t received = 0;
  std::error_code ec;
  while (received < total) {
    const std::size_t n = receiver.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    received += n;
  }
  // Taken before the joins, so thread shutdown is not timed.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  senderThread.join();
  relayThread.join();
  return static_cast<double>(received) / (1024.0 * 1024.0) / seconds;
}

// Each iteration: 64 MiB over the plain path, then 64 MiB over the sessions.
void BM_SessionAgainstPlainTcp(benchmark::State& state) {
  SessionPath path;
  if (!path.ok) {
    state.SkipWithError("sessions did not connect");
    return;
  }
  constexpr std::uint64_t kBytes = 64u << 20;
  double plainSum = 0, sessionSum = 0;
  int rounds = 0;
  for (auto _ : state) {
    // The paths take turns within an iteration, so they do not compete with each other. The
    // benchmark's own time covers both; the separate rates are in the counters.
    plainSum += plainTcpMiBps(kBytes);
    const auto begin = std::chrono::steady_clock::now();
    if (!path.carry(kBytes)) {
      state.SkipWithError("delivery stalled");
      return;
    }
    sessionSum += static_cast<double>(kBytes) / (1024.0 * 1024.0) /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ++rounds;
  }
  state.counters["plain_MiBps"] = plainSum / rounds;
  state.counters["session_MiBps"] = sessionSum / rounds;
  // Both sums cover the same rounds, so this equals the ratio of the two means; 0.5 means half the
  // plain rate.
  state.counters["ratio"] = sessionSum / plainSum;
}
BENCHMARK(BM_SessionAgainstPlainTcp)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1 GiB through the sessions; resident memory after the first 128 MiB and at the end, and the peak.
void BM_SessionMemoryOver1GiB(benchmark::State& state) {
  SessionPath path;
  if (!path.ok) {
    state.SkipWithError("sessions did not connect");
    return;
  }
  constexpr std::uint64_t kBytes = 1u << 30;
  double early = 0;
  for (auto _ : state) {
    const bool done = path.carry(kBytes, [&](std::uint64_t received) {
      // Zero marks the sample as not yet taken, so only the first progress report at or past 128
      // MiB reads the memory.
      if (early == 0 && received >= (128u << 20)) early = residentMiB();
    });
    if (!done) {
      state.SkipWithError("delivery stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kBytes));
  state.counters["rss_at_128MiB_MiB"] = early;
  // Read while path is still alive, so relay, sessions and their queues are included.
  state.counters["rss_at_1GiB_MiB"] = residentMiB();
  state.counters["peak_rss_MiB"] = peakMiB();
}
// The single iteration matters: early is kept across iterations, and the bytes processed are set
// for one pass.
BENCHMARK(BM_SessionMemoryOver1GiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrune

BENCHMARK_MAIN();
