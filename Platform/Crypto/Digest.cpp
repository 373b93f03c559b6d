/*
 * Computes SHA-2 digests with OpenSSL's one-shot functions and spells bytes out as hex, which
 * sha512Hex() combines for text.
 */
#include "Platform/Crypto/Digest.h"

#include <openssl/sha.h>

namespace veltrune {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

Sha512Digest sha512(std::span<const std::uint8_t> bytes) {
  Sha512Digest digest{};
  SHA512(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::string sha512Hex(std::string_view text) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return toHex(sha512({data, text.size()}));
}

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // The high half goes first, so the byte 0xAF becomes "af" and 0x05 keeps its leading zero as
    // "05".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace veltrune
