#pragma once
// Bytes from the system's cryptographic random generator. Safe from any thread.

#include <cstdint>
#include <span>
#include <system_error>

#include "Platform/Crypto/CryptoError.h"

namespace veltrune {

// Fills `out` entirely, or returns CryptoError::randomGenerationFailed and leaves `out` zeroed;
// a failure is always reported, never papered over with weaker bytes.
std::error_code secureRandomBytes(std::span<std::uint8_t> out) noexcept;

}  // namespace veltrune
