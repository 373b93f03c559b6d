/*
 * Draws random bytes from OpenSSL, either directly or, for small requests, through a per-thread
 * pool that is refilled when it runs short or when the process turns out to be a forked child.
 * Both ways zero the whole output on failure.
 */
#include "Platform/Crypto/SecureRandom.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

namespace veltrune {

std::error_code secureRandomBytes(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes() takes its length as int, so larger requests go in several calls.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fill(out.begin(), out.end(), 0);
      return CryptoError::randomGenerationFailed;
    }
    done += chunk;
  }
  return {};
}

namespace {

// Bumped in every forked child, so that parent and child never hand out the same pooled bytes.
std::atomic<std::uint64_t> forkGeneration{0};

void registerForkHandler() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)registered;
}

struct RandomPool {
  static constexpr std::size_t kSize = 4096;
  std::array<std::uint8_t, kSize> bytes{};
  std::size_t next = kSize;  // empty until the first refill
  std::uint64_t generation = 0;

  ~RandomPool() { std::memset(bytes.data(), 0, bytes.size()); }
};

}  // namespace

std::error_code secureRandomBytesPooled(std::span<std::uint8_t> out) noexcept {
  constexpr std::size_t kLargestPooled = 64;
  if (out.size() > kLargestPooled) return secureRandomBytes(out);
  // Must come before the pool is first filled: a fork between the two would leave the child with
  // its parent's bytes and an unchanged generation.
  registerForkHandler();
  thread_local RandomPool pool;
  const std::uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  // A request is never split across refills. With 12-byte requests, 341 use up 4092 bytes; the
  // 342nd finds 4 left, so the pool is refilled and those 4 are overwritten unused.
  if (pool.generation != generation || RandomPool::kSize - pool.next < out.size()) {
    if (const std::error_code error = secureRandomBytes(pool.bytes)) {
      pool.next = RandomPool::kSize;
      std::fill(out.begin(), out.end(), 0);
      return error;
    }
    pool.next = 0;
    pool.generation = generation;
  }
  std::copy_n(pool.bytes.begin() + static_cast<std::ptrdiff_t>(pool.next), out.size(), out.begin());
  // Wiped as handed out: a byte must never be given twice.
  std::memset(pool.bytes.data() + pool.next, 0, out.size());
  pool.next += out.size();
  return {};
}

}  // namespace veltrune
