#pragma once
// The failures of the cipher layer, as std::error_code values so that the packet paths can
// report them without exceptions or allocations.

#include <cstdint>
#include <system_error>

namespace veltrune {

// Declaration order is part of the contract: it matches the order the daemon has always used.
enum class CryptoError : std::uint8_t {
  // Sealing failed for any reason, or opening failed for a reason not listed below. The cipher
  // library's own failure; callers that want the precise cause keep the code they were given.
  cryptoKitError = 1,
  randomGenerationFailed,  // the secure random generator reported a failure
  invalidNonceLength,      // a nonce is not 12 bytes
  invalidKeyLength,        // a key is not 32 bytes
  invalidCiphertext,       // the sealed part is shorter than the 16-byte tag
  authenticationFailed,    // wrong key or altered bytes
};

const std::error_category& cryptoCategory() noexcept;

inline std::error_code make_error_code(CryptoError error) noexcept {
  return {static_cast<int>(error), cryptoCategory()};
}

}  // namespace veltrune

template <>
struct std::is_error_code_enum<veltrune::CryptoError> : std::true_type {};
