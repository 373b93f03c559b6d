#include "TunnelCore/TunnelCipher.h"

#include "Platform/Crypto/ChaChaPoly.h"
#include "Platform/Crypto/SecureRandom.h"

namespace veltrune {

NonceSequence::NonceSequence(const Clock& clock) : clock_(clock) {}

NonceSequence& NonceSequence::process() {
  static NonceSequence* const sequence = new NonceSequence(systemClock());
  return *sequence;
}

std::error_code NonceSequence::makeNonce(std::span<std::uint8_t, kFrameNonceSize> out) {
  // A nonce must never repeat under one key. The wall clock alone does not promise that (it
  // steps back when the time is set, and two frames may read the same nanosecond), so the
  // time part is kept strictly increasing; the random tail is a second guard.
  const std::uint64_t now = clock_.wallNanoseconds();
  std::uint64_t previous = last_.load(std::memory_order_relaxed);
  std::uint64_t time = 0;
  do {
    time = now > previous ? now : previous + 1;
  } while (!last_.compare_exchange_weak(previous, time, std::memory_order_relaxed));
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(time & 0xFF);
    time >>= 8;
  }
  if (secureRandomBytesPooled(out.subspan<8, 4>())) return CryptoError::randomGenerationFailed;
  return {};
}

std::error_code seal(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key,
                     std::span<std::uint8_t, kFrameNonceSize> nonce, std::span<std::uint8_t> sealed,
                     NonceSequence& nonces) {
  // Every cause (key size, nonce, the cipher) is reported as the cipher's own error: a caller has
  // nothing to do differently for any of them except not send. The key is checked before a nonce
  // is spent on a seal that cannot succeed.
  if (key.size() != kChaChaKeySize) return CryptoError::cryptoKitError;
  if (nonces.makeNonce(nonce)) return CryptoError::cryptoKitError;
  if (chachaSeal(key, nonce, plaintext, sealed)) return CryptoError::cryptoKitError;
  return {};
}

std::error_code open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                     std::span<const std::uint8_t> key, std::span<std::uint8_t> plaintext) {
  return chachaOpen(key, nonce, sealed, plaintext);
}

std::error_code sealFrame(FrameType type, std::span<const std::uint8_t> plaintext,
                          std::span<const std::uint8_t> key, std::span<std::uint8_t> out,
                          NonceSequence& nonces) {
  if (plaintext.size() > kMaximumFramePlaintext) return FrameError::plaintextTooLong;
  const std::size_t total = plaintext.size() + kFrameOverhead;
  if (out.size() < total) return FrameError::bufferTooSmall;
  const std::error_code error =
      seal(plaintext, key, out.subspan<kFrameHeaderSize, kFrameNonceSize>(),
           out.subspan(kFrameHeaderSize + kFrameNonceSize, plaintext.size() + kFrameTagSize), nonces);
  if (error) return error;
  writeFrameHeader(out.first<kFrameHeaderSize>(), type,
                   static_cast<std::uint16_t>(total - kFrameHeaderSize));
  return {};
}

namespace {

std::error_code appendFrame(FrameType type, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> key, std::vector<std::uint8_t>& out,
                            NonceSequence& nonces) {
  if (plaintext.size() > kMaximumFramePlaintext) return FrameError::plaintextTooLong;
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kFrameOverhead);
  const std::error_code error = sealFrame(type, plaintext, key, std::span(out).subspan(start), nonces);
  if (error) out.resize(start);
  return error;
}

}  // namespace

std::error_code appendPacketFrame(std::span<const std::uint8_t> packet, const SymmetricKey& dataKey,
                                  std::vector<std::uint8_t>& out, NonceSequence& nonces) {
  return appendFrame(FrameType::ipPacket, packet, dataKey, out, nonces);
}

std::error_code appendHandshakeFrame(const Handshake& handshake, std::string_view keyText,
                                     std::vector<std::uint8_t>& out, NonceSequence& nonces) {
  const std::optional<std::string> json = encodeHandshakeJson(handshake);
  if (!json) return CryptoError::cryptoKitError;
  const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(keyText.data()), keyText.size());
  const std::span<const std::uint8_t> plaintext(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
  return appendFrame(FrameType::handshake, plaintext, key, out, nonces);
}

std::error_code openFrame(const FrameView& frame, const SymmetricKey& dataKey, std::vector<std::uint8_t>& plaintext) {
  if (frame.sealed.size() < kFrameTagSize) {
    plaintext.clear();
    return CryptoError::invalidCiphertext;
  }
  plaintext.resize(frame.sealed.size() - kFrameTagSize);
  const std::error_code error = open(frame.nonce, frame.sealed, dataKey, plaintext);
  if (error) plaintext.clear();
  return error;
}

}  // namespace veltrune
