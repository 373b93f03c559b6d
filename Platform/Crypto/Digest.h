#pragma once
// SHA-2 digests and their lower-case hex form. Stateless; safe from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrune {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha512Digest sha512(std::span<const std::uint8_t> bytes);

// Lower-case hex of SHA-512 over the UTF-8 bytes of `text`: the only form in which a password
// leaves the program. The result is itself a secret; never log it.
std::string sha512Hex(std::string_view text);

// Lower-case hex, two digits per byte.
std::string toHex(std::span<const std::uint8_t> bytes);

}  // namespace veltrune
