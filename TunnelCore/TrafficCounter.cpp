#include "TunnelCore/TrafficCounter.h"

namespace veltrune {

TrafficCounter& TrafficCounter::shared() {
  // Never destroyed: packet threads may still count while the process exits.
  static TrafficCounter* const counter = new TrafficCounter;
  return *counter;
}

void TrafficCounter::addUpload(std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard guard(lock_);
  counts_.upload += static_cast<std::uint64_t>(n);  // unsigned: wraps instead of overflowing
}

void TrafficCounter::addDownload(std::int64_t n) {
  if (n <= 0) return;
  std::lock_guard guard(lock_);
  counts_.download += static_cast<std::uint64_t>(n);
}

void TrafficCounter::reset() {
  std::lock_guard guard(lock_);
  counts_ = {};
}

TrafficCounts TrafficCounter::snapshot() const {
  std::lock_guard guard(lock_);
  return counts_;
}

}  // namespace veltrune
