/*
 * Shrinks a native size to fit maxEdge, never enlarging it, and makes both sides even.
 */
#include <algorithm>
#include <cmath>

#include "Platform/Capture/ScreenCapturer.h"

namespace veltrune {

CaptureSize captureSizeFor(int nativeWidth, int nativeHeight, int maxEdge) {
  const int longer = std::max(nativeWidth, nativeHeight);
  const double scale = (maxEdge >= 1 && maxEdge < longer) ? static_cast<double>(maxEdge) / longer : 1.0;
  auto side = [scale](int native) {
    const auto rounded = static_cast<long long>(std::round(native * scale));
    // Rounds down to even: 1366 × 768 with maxEdge 1001 gives 1001 × 563, then 1000 × 562.
    return static_cast<int>(rounded / 2 * 2);
  };
  return {side(nativeWidth), side(nativeHeight)};
}

}  // namespace veltrune
