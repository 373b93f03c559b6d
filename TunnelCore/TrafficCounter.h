#pragma once
// Bytes the tunnel carried in each direction since the last start. One shared instance per
// daemon (`TrafficCounter::shared()`), which only the daemon's entry point looks up: everything
// else is handed the counter it adds to, so tests make their own.

#include <cstdint>
#include <mutex>

namespace veltrune {

struct TrafficCounts {
  std::uint64_t upload = 0;    // device -> tunnel
  std::uint64_t download = 0;  // tunnel -> device
};

class TrafficCounter {
 public:
  // The daemon's one counter, created on first use (thread-safe) and never destroyed.
  static TrafficCounter& shared();

  // Adds n bytes (wrapping); n <= 0 changes nothing and takes no lock. Any thread.
  void addUpload(std::int64_t n);
  void addDownload(std::int64_t n);
  // Both counts to 0 at once. Any thread.
  void reset();
  // Both counts read together: a concurrent reset is seen entirely or not at all. Any thread.
  TrafficCounts snapshot() const;

 private:
  mutable std::mutex lock_;  // guards counts_; never held together with the rate limiter's lock
  TrafficCounts counts_;
};

}  // namespace veltrune
