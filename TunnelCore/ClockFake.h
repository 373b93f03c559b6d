#pragma once
// A clock that only moves when a test moves it. Thread-safe reads and writes.

#include <atomic>
#include <cstdint>

#include "TunnelCore/Clock.h"

namespace veltrune {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(double uptime = 1000.0, std::uint64_t wallNanoseconds = 1'700'000'000'000'000'000ULL)
      : uptime_(uptime), wall_(wallNanoseconds) {}

  double uptime() const override { return uptime_.load(); }
  std::uint64_t wallNanoseconds() const override { return wall_.load(); }

  void advance(double seconds) { uptime_.fetch_add(seconds); }
  void setWallNanoseconds(std::uint64_t value) { wall_.store(value); }

 private:
  std::atomic<double> uptime_;
  std::atomic<std::uint64_t> wall_;
};

}  // namespace veltrune
