/*
 * Runs each seal and open as one pass through OpenSSL's EVP interface: sizes are checked, key and
 * nonce set, associated data fed in, then the text, then the tag is produced or compared. The two
 * directions have separate contexts, as each is initialised for one of them. Once the cipher has
 * started, a failure also zeroes the output buffer. The free functions at the end forward to one
 * object per thread, so concurrent callers share no context.
 */
#include "Platform/Crypto/ChaChaPoly.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace veltrune {

// Two contexts, each bound to the cipher once, so that a call only sets key and nonce: binding
// the cipher again on every packet costs a provider lookup and allocations.
struct ChaChaPoly::Context {
  EVP_CIPHER_CTX* seal = nullptr;
  EVP_CIPHER_CTX* open = nullptr;
  bool ready = false;

  Context() {
    seal = EVP_CIPHER_CTX_new();
    open = EVP_CIPHER_CTX_new();
    // Nothing is thrown when OpenSSL fails here: ready stays false, and seal() and open() then
    // return cryptoKitError. The destructor needs no check, since EVP_CIPHER_CTX_free() accepts
    // null.
    ready = seal != nullptr && open != nullptr &&
            EVP_EncryptInit_ex(seal, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_DecryptInit_ex(open, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1;
  }
  ~Context() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }
};

namespace {

// EVP wants a valid pointer even for zero-length input.
const unsigned char* dataOrEmpty(std::span<const std::uint8_t> bytes) {
  static const unsigned char empty = 0;
  return bytes.empty() ? &empty : bytes.data();
}

// EVP takes lengths as int; a larger size would not survive the casts in seal() and open().
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

ChaChaPoly::ChaChaPoly() : context_(new Context) {}
ChaChaPoly::~ChaChaPoly() { delete context_; }
// The source keeps a null context: it can still be destroyed or assigned to, and seal() or open()
// on it returns cryptoKitError.
ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  if (this != &other) {
    delete context_;
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

std::error_code ChaChaPoly::seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> sealed,
                                 std::span<const std::uint8_t> aad) {
  if (key.size() != kChaChaKeySize) return CryptoError::invalidKeyLength;
  if (nonce.size() != kChaChaNonceSize) return CryptoError::invalidNonceLength;
  if (context_ == nullptr || !context_->ready) return CryptoError::cryptoKitError;
  // The match must be exact because the tag's place follows from the plaintext size: 100 bytes of
  // text need a 116-byte buffer, with the tag at offsets 100 to 115.
  if (sealed.size() != plaintext.size() + kChaChaTagSize || !fitsInt(plaintext.size()) || !fitsInt(aad.size())) {
    return CryptoError::cryptoKitError;
  }
  EVP_CIPHER_CTX* ctx = context_->seal;
  int written = 0;
  int finalWritten = 0;
  unsigned char scratch[1];
  unsigned char* out = plaintext.empty() ? scratch : sealed.data();
  // The order matters: key and nonce, associated data, text, final, and only then can the tag be
  // read. The null cipher argument keeps the one bound in Context. A stream cipher returns as many
  // bytes as it takes, so the update must write the whole text and the final call must add
  // nothing.
  const bool ok =
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx, out, &written, dataOrEmpty(plaintext), static_cast<int>(plaintext.size())) == 1 &&
      static_cast<std::size_t>(written) == plaintext.size() &&
      EVP_EncryptFinal_ex(ctx, out + written, &finalWritten) == 1 && finalWritten == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaTagSize),
                          sealed.data() + plaintext.size()) == 1;
  if (!ok) {
    std::fill(sealed.begin(), sealed.end(), 0);
    return CryptoError::cryptoKitError;
  }
  return {};
}

std::error_code ChaChaPoly::open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                 std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plaintext,
                                 std::span<const std::uint8_t> aad) {
  // The order of the checks decides which error is reported: a 10-byte input with a wrong key size
  // gives invalidCiphertext, not invalidKeyLength.
  if (nonce.size() != kChaChaNonceSize) return CryptoError::invalidNonceLength;
  if (sealed.size() < kChaChaTagSize) return CryptoError::invalidCiphertext;
  if (key.size() != kChaChaKeySize) return CryptoError::invalidKeyLength;
  if (context_ == nullptr || !context_->ready) return CryptoError::cryptoKitError;
  const std::size_t textSize = sealed.size() - kChaChaTagSize;
  if (plaintext.size() != textSize || !fitsInt(textSize) || !fitsInt(aad.size())) {
    return CryptoError::cryptoKitError;
  }
  EVP_CIPHER_CTX* ctx = context_->open;
  int written = 0;
  int finalWritten = 0;
  unsigned char scratch[1];
  // EVP reads a null output pointer as a sign that the input is associated data, and an empty span
  // may hold null, so scratch stands in.
  unsigned char* out = textSize == 0 ? scratch : plaintext.data();
  // OpenSSL's control call takes a non-const pointer but only reads the tag from it.
  unsigned char tag[kChaChaTagSize];
  std::memcpy(tag, sealed.data() + textSize, kChaChaTagSize);
  // Decrypted text reaches the caller's buffer here before it is verified; the tag is only stored,
  // and the final call below compares it. Hence the two error codes: cryptoKitError for a failure
  // in this chain, authenticationFailed for the final call.
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, out, &written, dataOrEmpty(sealed.first(textSize)), static_cast<int>(textSize)) != 1 ||
      static_cast<std::size_t>(written) != textSize ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaTagSize), tag) != 1) {
    std::fill(plaintext.begin(), plaintext.end(), 0);
    return CryptoError::cryptoKitError;
  }
  if (EVP_DecryptFinal_ex(ctx, out + written, &finalWritten) != 1) {
    // Never hand out bytes that did not authenticate.
    std::fill(plaintext.begin(), plaintext.end(), 0);
    return CryptoError::authenticationFailed;
  }
  return {};
}

namespace {
ChaChaPoly& threadCipher() {
  thread_local ChaChaPoly cipher;
  return cipher;
}
}  // namespace

std::error_code chachaSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> sealed,
                           std::span<const std::uint8_t> aad) {
  return threadCipher().seal(key, nonce, plaintext, sealed, aad);
}

std::error_code chachaOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> sealed, std::span<std::uint8_t> plaintext,
                           std::span<const std::uint8_t> aad) {
  return threadCipher().open(key, nonce, sealed, plaintext, aad);
}

}  // namespace veltrune
