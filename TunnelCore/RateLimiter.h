#pragma once
// The per-direction rate limits of the tunnel. One shared instance per daemon
// (`RateLimiter::shared()`); tests build their own with a fake clock and a fake sleep.
//
// Contract for the packet paths: `throttleUp`/`throttleDown` take the lock only to consume, then
// sleep the CALLING thread outside the lock, so a limited direction slows its own reader
// (back-pressure) and never blocks the other direction or `update`.

#include <cstdint>
#include <functional>
#include <mutex>

#include "TunnelCore/Clock.h"
#include "TunnelCore/TokenBucket.h"

namespace veltrune {

class RateLimiter {
 public:
  using Sleep = std::function<void(double seconds)>;

  // The daemon's one limiter on the system clock, created on first use (thread-safe).
  static RateLimiter& shared();

  // `clock` must outlive the limiter; `sleep` defaults to sleeping the calling thread.
  explicit RateLimiter(const Clock& clock = systemClock(), Sleep sleep = {});

  // Sets both limits (megabits per second, <= 0: none). Returns false and keeps the buckets (and
  // their tokens) when both arguments equal the stored limits (0 for "none"); otherwise rebuilds
  // both, full, and returns true. Any thread.
  bool update(std::int64_t upMbps, std::int64_t downMbps);

  // Consume from one bucket under the lock; the result is the wait in seconds (0: none). Any thread.
  double consumeUp(std::size_t bytes);
  double consumeDown(std::size_t bytes);

  // consume, then sleep the calling thread (outside the lock) for the answer. Any thread.
  void throttleUp(std::size_t bytes);
  void throttleDown(std::size_t bytes);

  // Copies of the buckets, for the renewal's log line and for tests. Any thread.
  TokenBucket up() const;
  TokenBucket down() const;

 private:
  void wait(double seconds) const;

  const Clock& clock_;
  Sleep sleep_;
  mutable std::mutex lock_;  // guards up_ and down_; never held while sleeping
  TokenBucket up_;
  TokenBucket down_;
};

}  // namespace veltrune
