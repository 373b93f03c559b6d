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

// The same bytes for small requests (up to 64), drawn from a per-thread pool that is filled from
// the generator a few kilobytes at a time: one generator call costs microseconds, too much for
// every packet's nonce. Each byte is handed out once; a forked child never reuses its parent's
// pool. Errors as above; any thread.
std::error_code secureRandomBytesPooled(std::span<std::uint8_t> out) noexcept;

}  // namespace veltrune
