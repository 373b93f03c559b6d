#pragma once
// Sealing and opening tunnel frames with ChaCha20-Poly1305, and the nonces they carry.
//
// Nothing here logs: the session decides what a failure means and writes its own lines (a
// failed seal is reported to it and must never go out as if it had worked). Every function is
// safe from any thread; none allocates except when an output vector must grow.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "Platform/Crypto/CryptoError.h"
#include "TunnelCore/Clock.h"
#include "TunnelCore/Handshake.h"
#include "TunnelCore/KeyMaterial.h"
#include "TunnelCore/TunnelFrame.h"

namespace veltrune {

// Makes nonces: 8 bytes of wall-clock nanoseconds since 1970 (big-endian), then 4 secure random
// bytes. The time part strictly increases per sequence even when the wall clock steps back or
// two frames fall in the same nanosecond: it is max(clock, previous + 1).
class NonceSequence {
 public:
  explicit NonceSequence(const Clock& clock = systemClock());
  // The one sequence the process seals with, on the system clock.
  static NonceSequence& process();

  // Errors: randomGenerationFailed (`out` then holds nothing usable). Any thread.
  std::error_code makeNonce(std::span<std::uint8_t, kFrameNonceSize> out);

 private:
  const Clock& clock_;
  std::atomic<std::uint64_t> last_{0};
};

// Seals `plaintext` under a fresh nonce: writes the nonce and ciphertext + tag
// (plaintext.size() + 16 bytes). Errors: cryptoKitError, whatever the cause (a key that is not
// 32 bytes, no random bytes, an output too small); any error means nothing may be sent.
std::error_code seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                     std::span<std::uint8_t, kFrameNonceSize> nonce, std::span<std::uint8_t> sealed,
                     NonceSequence& nonces = NonceSequence::process());

// Opens ciphertext + tag into `plaintext` (sealed.size() - 16 bytes). Inside namespace veltrune
// this name hides POSIX open(2) for unqualified calls: write ::open for the file call. Errors: invalidNonceLength,
// invalidCiphertext, invalidKeyLength, authenticationFailed, cryptoKitError.
std::error_code open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                     std::span<const std::uint8_t> key, std::span<std::uint8_t> plaintext);

// Writes one whole frame (plaintext.size() + kFrameOverhead bytes) into the front of `out`.
// Errors: FrameError::plaintextTooLong, FrameError::bufferTooSmall, or a seal error.
std::error_code sealFrame(FrameType type, std::span<const std::uint8_t> plaintext,
                          std::span<const std::uint8_t> key, std::span<std::uint8_t> out,
                          NonceSequence& nonces = NonceSequence::process());

// Appends one IP-packet frame sealed with the data key to `out`; on error `out` is unchanged.
std::error_code appendPacketFrame(std::span<const std::uint8_t> packet, const SymmetricKey& dataKey,
                                  std::vector<std::uint8_t>& out,
                                  NonceSequence& nonces = NonceSequence::process());

// Appends the handshake frame, sealed with the UTF-8 bytes of `keyText` used as they are (so
// only a 32-byte key text can seal it); on error `out` is unchanged. Errors: cryptoKitError when
// it cannot be sealed (a key text of any other length) or the record cannot be encoded.
std::error_code appendHandshakeFrame(const Handshake& handshake, std::string_view keyText,
                                     std::vector<std::uint8_t>& out,
                                     NonceSequence& nonces = NonceSequence::process());

// Opens one received frame into `plaintext` (resized; its capacity is reused). The frame's
// version and type are not looked at. On error `plaintext` is emptied and the frame is to be
// dropped.
std::error_code openFrame(const FrameView& frame, const SymmetricKey& dataKey,
                          std::vector<std::uint8_t>& plaintext);

}  // namespace veltrune
