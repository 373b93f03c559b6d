// What joining costs the device writer per byte: joinSegments over a run of full segments (each
// segment's data summed once to check its checksum), beside a plain copy of the same bytes (the
// least a write of them costs: the kernel copies them into its buffer). Runs of 1388-byte
// segments, as a 1440-byte MTU with timestamps gives.

#include <benchmark/benchmark.h>

#include <cstring>

#include "Platform/Tunnel/SegmentCoalescer.h"
#include "tests/TunnelHost/TcpSegments.h"

namespace {

using veltrune::platform::Packet;
namespace segments = veltrune::testing::segments;

void JoinRun(benchmark::State& state) {
  const auto packets = segments::run(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& packet : packets) bytes += packet.size();
  for (auto _ : state) {
    const auto joined = veltrune::platform::joinSegments(packets);
    benchmark::DoNotOptimize(joined.headers.data());
    if (joined.count != packets.size()) state.SkipWithError("the run did not join");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void CopyRun(benchmark::State& state) {
  const auto packets = segments::run(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> out(65536);
  std::size_t bytes = 0;
  for (const auto& packet : packets) bytes += packet.size();
  for (auto _ : state) {
    std::size_t at = 0;
    for (const auto& packet : packets) {
      std::memcpy(out.data() + at, packet.data(), packet.size());
      at += packet.size();
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(JoinRun)->Arg(2)->Arg(8)->Arg(44);
BENCHMARK(CopyRun)->Arg(2)->Arg(8)->Arg(44);

}  // namespace

BENCHMARK_MAIN();
