#include "Platform/Crypto/SecureRandom.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace veltrune {

std::error_code secureRandomBytes(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::memset(out.data(), 0, out.size());
      return CryptoError::randomGenerationFailed;
    }
    done += chunk;
  }
  return {};
}

}  // namespace veltrune
