/*
 * Turns CryptoError values into readable text through a std::error_category, which the header's
 * make_error_code() attaches to each code.
 */
#include "Platform/Crypto/CryptoError.h"

#include <string>

namespace veltrune {
namespace {

class CryptoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "crypto"; }
  // The case names: they go into log lines and tell a developer exactly which branch failed.
  std::string message(int value) const override {
    // Values without a case, 0 included, fall out of the switch and keep their number in the text:
    // 42 gives "unknown crypto error 42".
    switch (static_cast<CryptoError>(value)) {
      case CryptoError::cryptoKitError: return "cryptoKitError";
      case CryptoError::randomGenerationFailed: return "randomGenerationFailed";
      case CryptoError::invalidNonceLength: return "invalidNonceLength";
      case CryptoError::invalidKeyLength: return "invalidKeyLength";
      case CryptoError::invalidCiphertext: return "invalidCiphertext";
      case CryptoError::authenticationFailed: return "authenticationFailed";
    }
    return "unknown crypto error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& cryptoCategory() noexcept {
  // One object for the whole process, because std::error_category compares by address: a second
  // instance would make equal codes differ.
  static const CryptoCategory category;
  return category;
}

}  // namespace veltrune
