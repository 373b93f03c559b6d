#pragma once
// The two clocks the tunnel reads: a monotonic one for rate limiting and the wall clock for
// nonces. Passed in so that tests can step time (and step the wall clock back) without sleeping.

#include <cstdint>

namespace veltrune {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since an arbitrary fixed point; never decreases. Any thread.
  virtual double uptime() const = 0;
  // Nanoseconds since 1970-01-01 UTC; may jump either way when the system time is set. Any thread.
  virtual std::uint64_t wallNanoseconds() const = 0;
};

// The real clocks (steady_clock and system_clock). Lives for the whole process.
const Clock& systemClock();

}  // namespace veltrune
