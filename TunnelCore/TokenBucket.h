#pragma once
// A token bucket metering one direction of the tunnel in bytes per second. A plain value; the
// rate limiter guards it with its lock.

#include <cstdint>

#include "TunnelCore/Clock.h"

namespace veltrune {

struct TokenBucket {
  std::int64_t mbps = 0;  // configured limit in megabits per second; 0: no limit
  double rate = 0;        // bytes per second; 0: no limit
  double burst = 0;       // bucket size in bytes
  double tokens = 0;      // bytes available now; negative while in debt
  double last = 0;        // clock uptime at the last refill

  // mbps <= 0: no limit (all zero). Otherwise rate = mbps * 125000 bytes/s, burst = the larger
  // of 32768 and rate / 10, and the bucket starts full at the clock's current uptime.
  static TokenBucket fromMbps(std::int64_t mbps, const Clock& clock);

  // Takes `bytes` from the bucket and returns the seconds the caller must wait before going on
  // (0: none). Without a limit it returns 0 and reads no clock. Not thread-safe by itself.
  double consume(double bytes, const Clock& clock);
};

}  // namespace veltrune
