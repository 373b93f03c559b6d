#pragma once
// ChaChaPoly: the ChaCha20-Poly1305 AEAD of RFC 8439 (32-byte key, 12-byte nonce, 16-byte tag).
//
// One object owns one cipher context that it reuses, so seal and open allocate nothing and
// write into buffers the caller provides. An object is NOT thread-safe: keep one per thread
// (the free functions below use a thread-local one) or guard it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "Platform/Crypto/CryptoError.h"

namespace veltrune {

inline constexpr std::size_t kChaChaKeySize = 32;
inline constexpr std::size_t kChaChaNonceSize = 12;
inline constexpr std::size_t kChaChaTagSize = 16;

class ChaChaPoly {
 public:
  ChaChaPoly();
  ~ChaChaPoly();
  ChaChaPoly(const ChaChaPoly&) = delete;
  ChaChaPoly& operator=(const ChaChaPoly&) = delete;
  ChaChaPoly(ChaChaPoly&& other) noexcept;
  ChaChaPoly& operator=(ChaChaPoly&& other) noexcept;

  // Writes ciphertext followed by the tag into `sealed`, which must hold exactly
  // plaintext.size() + kChaChaTagSize bytes. Errors: invalidKeyLength, invalidNonceLength,
  // cryptoKitError (too small an output buffer, or the cipher library failed). On error the
  // output holds no usable bytes and must not be sent.
  std::error_code seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> sealed,
                       std::span<const std::uint8_t> aad = {});

  // Checks the tag of `sealed` (ciphertext followed by the tag) and writes the plaintext into
  // `plaintext`, which must hold exactly sealed.size() - kChaChaTagSize bytes. Errors:
  // invalidKeyLength, invalidNonceLength, invalidCiphertext (shorter than the tag),
  // authenticationFailed, cryptoKitError. On error `plaintext` is zeroed.
  std::error_code open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                       std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plaintext,
                       std::span<const std::uint8_t> aad = {});

 private:
  struct Context;
  Context* context_;
};

// The same operations on a context that belongs to the calling thread; safe from any thread.
std::error_code chachaSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> sealed,
                           std::span<const std::uint8_t> aad = {});
std::error_code chachaOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plaintext,
                           std::span<const std::uint8_t> aad = {});

}  // namespace veltrune
