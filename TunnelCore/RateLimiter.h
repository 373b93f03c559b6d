#pragma once
// The per-direction rate limits of the tunnel. One shared instance per daemon
// (`RateLimiter::shared()`), which only the daemon's entry point looks up: everything else is
// handed the limiter it meters, so tests build their own with a fake clock.
//
// The packet paths consume under the lock and get back how long to wait; they wait without
// holding a thread (the uplink pauses its reading, a session delays its next read), so a limited
// direction slows its own reader and never blocks the other direction or `update`.

#include <cstdint>
#include <mutex>

#include "TunnelCore/Clock.h"
#include "TunnelCore/TokenBucket.h"

namespace veltrune {

class RateLimiter {
 public:
  // The daemon's one limiter on the system clock, created on first use (thread-safe) and never
  // destroyed, so a session still winding down at exit finds it.
  static RateLimiter& shared();

  // `clock` must outlive the limiter.
  explicit RateLimiter(const Clock& clock = systemClock());

  // Sets both limits (megabits per second, <= 0: none). Returns false and keeps the buckets (and
  // their tokens) when both arguments equal the stored limits (0 for "none"); otherwise rebuilds
  // both, full, and returns true. Any thread.
  bool update(std::int64_t upMbps, std::int64_t downMbps);

  // Consume from one bucket under the lock; the result is the wait in seconds (0: none). Any thread.
  double consumeUp(std::size_t bytes);
  double consumeDown(std::size_t bytes);

  // Copies of the buckets, for the renewal's log line and for tests. Any thread.
  TokenBucket up() const;
  TokenBucket down() const;

 private:
  const Clock& clock_;
  mutable std::mutex lock_;  // guards up_ and down_
  TokenBucket up_;
  TokenBucket down_;
};

}  // namespace veltrune
