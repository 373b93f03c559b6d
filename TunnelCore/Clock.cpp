#include "TunnelCore/Clock.h"

#include <chrono>

namespace veltrune {
namespace {

class SystemClock final : public Clock {
 public:
  double uptime() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::uint64_t wallNanoseconds() const override {
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count();
    // A clock set before 1970 reads as 0; the nonce sequence still moves forward from there.
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
  }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace veltrune
