#include "TunnelCore/TokenBucket.h"

#include <algorithm>

namespace veltrune {

TokenBucket TokenBucket::fromMbps(std::int64_t mbps, const Clock& clock) {
  if (mbps <= 0) return {};
  TokenBucket bucket;
  bucket.mbps = mbps;
  bucket.rate = static_cast<double>(mbps) * 1'000'000.0 * 0.125;
  // At least a few full-size packets, so that a low limit still lets one burst through.
  bucket.burst = std::max(32768.0, bucket.rate / 10.0);
  bucket.tokens = bucket.burst;
  bucket.last = clock.uptime();
  return bucket;
}

double TokenBucket::consume(double bytes, const Clock& clock) {
  if (!(rate > 0)) return 0;
  const double now = clock.uptime();
  tokens = std::min(tokens + (now - last) * rate, burst) - bytes;
  last = now;
  // A negative balance is a debt that the following packets wait for as well.
  return tokens >= 0 ? 0 : -tokens / rate;
}

}  // namespace veltrune
