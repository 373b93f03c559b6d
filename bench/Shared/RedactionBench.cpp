#include <benchmark/benchmark.h>

#include <string>

#include "Shared/TunnelLog.h"

namespace {

using veltrune::LogLevel;
namespace TunnelLog = veltrune::TunnelLog;

// Log lines of about 120 bytes as the daemon writes them.
const std::string kPlainLine =
    "TunnelSession heartbeat sent on stream 3 after 5000 ms, peer answered in 42 ms, queue depth 0 of 256 ok";
const std::string kAddressLine =
    "relay 203.0.113.7:443 connected, overlay 100.64.3.9/10, route 10.20.0.0/16 via site gw 192.168.1.1 up";
const std::string kUrlLine =
    "lease renewal POST https://api.example.org:8443/v2/lease?device=abc failed: 503, retry in 120 s (peer "
    "8.8.8.8)";
const std::string kChineseLine =
    "连接中继 203.0.113.7:443 失败，10 秒后重试；本机地址100.64.3.9，网关192.168.1.1 正常";

// A public address written straight after CJK text: only the Unicode word boundaries see it.
const std::string kGluedLine = "连接中继203.0.113.7失败，10 秒后重试；本机地址100.64.3.9，网关192.168.1.1 正常，稍后再试";
const std::string kOwnDomainLine =
    "resolving relay-3.QUORLANE.NET:443 for cluster 12 through system DNS took 35 ms; api.quorlane.com next";

std::string repeatTo(const std::string& unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit + ' ';
  return out;
}

void redactLine(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(TunnelLog::redact(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["bytes"] = static_cast<double>(line.size());
  state.counters["ns/byte"] = benchmark::Counter(static_cast<double>(state.iterations() * line.size()),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(redactLine, plain120, kPlainLine);
BENCHMARK_CAPTURE(redactLine, addresses120, kAddressLine);
BENCHMARK_CAPTURE(redactLine, url120, kUrlLine);
BENCHMARK_CAPTURE(redactLine, chinese120, kChineseLine);
BENCHMARK_CAPTURE(redactLine, chineseGluedPublic120, kGluedLine);
BENCHMARK_CAPTURE(redactLine, ownDomain120, kOwnDomainLine);
// Linear cost: the same content at 4 KiB and 64 KiB should cost the same per byte.
BENCHMARK_CAPTURE(redactLine, addresses4KiB, repeatTo(kAddressLine, 4 * 1024));
BENCHMARK_CAPTURE(redactLine, addresses64KiB, repeatTo(kAddressLine, 64 * 1024));
BENCHMARK_CAPTURE(redactLine, url64KiB, repeatTo(kUrlLine, 64 * 1024));
BENCHMARK_CAPTURE(redactLine, chinese64KiB, repeatTo(kChineseLine, 64 * 1024));

// A call below the minimum level: one byte comparison, no message built.
void filteredLogCall(benchmark::State& state) {
  TunnelLog::setSystemLogSink(nullptr);
  TunnelLog::setMinimumLevel(LogLevel::info);
  for (auto _ : state) TunnelLog::debug(TunnelLog::Category::client, [] { return kAddressLine; });
}
BENCHMARK(filteredLogCall);

// A passing call: redaction, ring append and line formatting (system-log sink off).
void loggedCall(benchmark::State& state) {
  TunnelLog::setSystemLogSink(nullptr);
  TunnelLog::setMinimumLevel(LogLevel::info);
  for (auto _ : state) TunnelLog::info(TunnelLog::Category::client, kAddressLine);
}
BENCHMARK(loggedCall);

}  // namespace

BENCHMARK_MAIN();
