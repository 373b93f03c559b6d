#include "TunnelCore/RateLimiter.h"

namespace veltrune {

RateLimiter& RateLimiter::shared() {
  // Never destroyed: packet threads may still consume while the process exits.
  static RateLimiter* const limiter = new RateLimiter;
  return *limiter;
}

RateLimiter::RateLimiter(const Clock& clock) : clock_(clock) {}

bool RateLimiter::update(std::int64_t upMbps, std::int64_t downMbps) {
  std::lock_guard guard(lock_);
  // Compared as given against the stored limits, which hold 0 for any non-positive request: a
  // repeated negative limit therefore reads as a change (and rebuilds two unlimited buckets).
  if (upMbps == up_.mbps && downMbps == down_.mbps) return false;
  up_ = TokenBucket::fromMbps(upMbps, clock_);
  down_ = TokenBucket::fromMbps(downMbps, clock_);
  return true;
}

double RateLimiter::consumeUp(std::size_t bytes) {
  std::lock_guard guard(lock_);
  return up_.consume(static_cast<double>(bytes), clock_);
}

double RateLimiter::consumeDown(std::size_t bytes) {
  std::lock_guard guard(lock_);
  return down_.consume(static_cast<double>(bytes), clock_);
}

TokenBucket RateLimiter::up() const {
  std::lock_guard guard(lock_);
  return up_;
}

TokenBucket RateLimiter::down() const {
  std::lock_guard guard(lock_);
  return down_;
}

}  // namespace veltrune
