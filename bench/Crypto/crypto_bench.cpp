// Seal + open of 1400-byte packets through the tunnel frame and cipher, against bare libcrypto
// ChaCha20-Poly1305 on the same buffers, in one run. Prints both rates and their ratio; the
// frame path should keep at least 85% of the bare rate. Also: one ping-sized packet sealed with warm
// and with flushed caches.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "TunnelCore/KeyMaterial.h"
#include "TunnelCore/TunnelCipher.h"
#include "TunnelCore/TunnelFrame.h"

namespace {

using namespace veltrune;

constexpr std::size_t kPacketSize = 1400;

struct Buffers {
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kPacketSize, 0x45);
  SymmetricKey key = makeDataKey("bench-key-text", 7, "identity", "10.66.0.2");
  std::vector<std::uint8_t> frame = std::vector<std::uint8_t>(kPacketSize + kFrameOverhead);
  std::vector<std::uint8_t> plaintext = std::vector<std::uint8_t>(kPacketSize);
};

// The best a caller can do with bare EVP: contexts bound to the cipher once, a counter nonce
// (no clock, no random), key and nonce set per packet, writing into the same buffers.
void rawEvpSealOpen(benchmark::State& state) {
  Buffers buffers;
  EVP_CIPHER_CTX* sealCtx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* openCtx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(sealCtx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(openCtx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
  std::uint8_t nonce[12] = {};
  std::uint8_t* ciphertext = buffers.frame.data() + 20;
  std::uint8_t* tag = ciphertext + kPacketSize;
  std::uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce, &counter, sizeof counter);
    int n = 0;
    bool ok = EVP_EncryptInit_ex(sealCtx, nullptr, nullptr, buffers.key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(sealCtx, ciphertext, &n, buffers.packet.data(), kPacketSize) == 1 &&
              EVP_EncryptFinal_ex(sealCtx, ciphertext + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(sealCtx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    ok = ok && EVP_DecryptInit_ex(openCtx, nullptr, nullptr, buffers.key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(openCtx, buffers.plaintext.data(), &n, ciphertext, kPacketSize) == 1 &&
         EVP_CIPHER_CTX_ctrl(openCtx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(openCtx, buffers.plaintext.data() + n, &n) == 1;
    if (!ok) state.SkipWithError("raw EVP failed");
    benchmark::DoNotOptimize(buffers.plaintext.data());
  }
  EVP_CIPHER_CTX_free(sealCtx);
  EVP_CIPHER_CTX_free(openCtx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

// What the session does per packet: seal a frame (fresh nonce from clock and random), cut it out
// of the received bytes with the reader, open it.
void tunnelFrameSealOpen(benchmark::State& state) {
  Buffers buffers;
  TunnelFrameReader reader;
  std::vector<std::uint8_t> opened;
  opened.reserve(kPacketSize);
  for (auto _ : state) {
    bool ok = !sealFrame(FrameType::ipPacket, buffers.packet, buffers.key, buffers.frame);
    const std::error_code error = reader.feed(buffers.frame, [&](const FrameView& frame) {
      ok = ok && !openFrame(frame, buffers.key, opened);
    });
    if (!ok || error || opened.size() != kPacketSize) state.SkipWithError("tunnel frame failed");
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

// One ping-sized packet sealed, as a daemon does when a packet wakes it after an idle spell: the
// caches were flushed first (not timed), so the figure is what the cipher's code and state cost
// to bring back in. Against the warm figure it shows how much of an idle round trip the cipher
// takes apart from the arithmetic.
void smallPacketSeal(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  Buffers buffers;
  const std::vector<std::uint8_t> packet(84, 0x45);
  std::vector<std::uint8_t> flush(cold ? 64u << 20 : 0);
  std::uint8_t sum = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      for (std::size_t i = 0; i < flush.size(); i += 64) sum = static_cast<std::uint8_t>(sum + ++flush[i]);
      benchmark::DoNotOptimize(sum);
      state.ResumeTiming();
    }
    if (sealFrame(FrameType::ipPacket, packet, buffers.key, buffers.frame)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buffers.frame.data());
  }
}

BENCHMARK(smallPacketSeal)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(1000);
BENCHMARK(rawEvpSealOpen)->MinTime(1.0);
BENCHMARK(tunnelFrameSealOpen)->MinTime(1.0);

class RateCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end() && !run.error_occurred) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto raw = reporter.rates.find("rawEvpSealOpen/min_time:1.000");
  const auto ours = reporter.rates.find("tunnelFrameSealOpen/min_time:1.000");
  if (raw != reporter.rates.end() && ours != reporter.rates.end() && raw->second > 0) {
    std::printf("raw EVP seal+open:     %.1f MB/s\n", raw->second / 1e6);
    std::printf("tunnel frame seal+open: %.1f MB/s\n", ours->second / 1e6);
    std::printf("ratio: %.1f%% (goal: at least 85%%)\n", 100.0 * ours->second / raw->second);
  }
  return 0;
}
