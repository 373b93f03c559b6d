// The cipher against RFC 8439's AEAD vector and its failure modes, the digests against known
// values, and the random generator.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Platform/Crypto/ChaChaPoly.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Crypto/SecureRandom.h"

namespace veltrune {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the digits in pairs, so "0700" gives the two bytes 07 and 00. An odd last digit is
// dropped, and an empty string gives an empty vector.
Bytes fromHex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi stops at the first character that is no hex digit and throws only if the pair
    // starts with one, so a typo in a vector may go unnoticed here and show up as a failed
    // comparison.
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

Bytes fromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 8439, section 2.8.2.
struct AeadVector {
  Bytes key = fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = fromHex("070000004041424344454647");
  Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = fromText(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  // The 114 bytes of ciphertext come first and the 16-byte tag is the last row, 130 bytes
  // together. The tests below rely on this order when they damage one part or the other.
  Bytes sealed = fromHex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
      "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
      "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(ChaChaPolyTest, SealsAndOpensTheRfcVector) {
  const AeadVector v;
  ChaChaPoly cipher;
  // Sealing appends the tag, so the output needs 114 + 16 = 130 bytes.
  Bytes sealed(v.plaintext.size() + kChaChaTagSize);
  // The result is an error code that converts to true on failure, so ASSERT_FALSE here means that
  // the call succeeded.
  ASSERT_FALSE(cipher.seal(v.key, v.nonce, v.plaintext, sealed, v.aad));
  EXPECT_EQ(sealed, v.sealed);

  Bytes opened(v.sealed.size() - kChaChaTagSize);
  ASSERT_FALSE(cipher.open(v.key, v.nonce, v.sealed, opened, v.aad));
  EXPECT_EQ(opened, v.plaintext);

  // The same context again, and the thread's own context, give the same bytes: reuse keeps no
  // state from one call to the next.
  Bytes again(sealed.size());
  ASSERT_FALSE(chachaSeal(v.key, v.nonce, v.plaintext, again, v.aad));
  EXPECT_EQ(again, v.sealed);
  ASSERT_FALSE(cipher.seal(v.key, v.nonce, v.plaintext, again, v.aad));
  EXPECT_EQ(again, v.sealed);
}

TEST(ChaChaPolyTest, OpenRejectsEveryDamagedInput) {
  const AeadVector v;
  // Each row holds its own copies and spoils a single input, so the expected error can only come
  // from that one.
  struct Case {
    const char* name;
    Bytes key;
    Bytes nonce;
    Bytes sealed;
    Bytes aad;
    CryptoError expected;
  };
  Bytes flippedCiphertext = v.sealed;
  // Byte 10 lies within the ciphertext (bytes 0 to 113); the last byte, changed below, belongs to
  // the tag.
  flippedCiphertext[10] ^= 0x01;
  Bytes flippedTag = v.sealed;
  flippedTag.back() ^= 0x80;
  Bytes wrongKey = v.key;
  // The key keeps its 32 bytes, so it passes the length check and must be caught by the tag.
  wrongKey[0] ^= 0xFF;
  Bytes otherAad = v.aad;
  otherAad[0] ^= 0x01;
  const std::vector<Case> cases = {
      {"tampered ciphertext bit", v.key, v.nonce, flippedCiphertext, v.aad, CryptoError::authenticationFailed},
      {"tampered tag bit", v.key, v.nonce, flippedTag, v.aad, CryptoError::authenticationFailed},
      {"wrong key", wrongKey, v.nonce, v.sealed, v.aad, CryptoError::authenticationFailed},
      {"other additional data", v.key, v.nonce, v.sealed, otherAad, CryptoError::authenticationFailed},
      {"11-byte nonce", v.key, Bytes(v.nonce.begin(), v.nonce.end() - 1), v.sealed, v.aad, CryptoError::invalidNonceLength},
      {"13-byte nonce", v.key, fromHex("07000000404142434445464748"), v.sealed, v.aad, CryptoError::invalidNonceLength},
      {"15-byte sealed part", v.key, v.nonce, Bytes(v.sealed.begin(), v.sealed.begin() + 15), v.aad, CryptoError::invalidCiphertext},
      {"31-byte key", Bytes(v.key.begin(), v.key.end() - 1), v.nonce, v.sealed, v.aad, CryptoError::invalidKeyLength},
      {"33-byte key", [&] { Bytes k = v.key; k.push_back(0); return k; }(), v.nonce, v.sealed, v.aad, CryptoError::invalidKeyLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is tested first because 15 - 16 would wrap around to a huge unsigned length. The
    // 0xAA fill tells bytes that were never written from bytes that were wiped to zero; the check
    // below accepts both.
    Bytes opened(c.sealed.size() >= kChaChaTagSize ? c.sealed.size() - kChaChaTagSize : 0, 0xAA);
    EXPECT_EQ(chachaOpen(c.key, c.nonce, c.sealed, opened, c.aad), make_error_code(c.expected));
    // Nothing that failed to authenticate may leak out as plaintext.
    EXPECT_TRUE(std::all_of(opened.begin(), opened.end(), [](std::uint8_t b) { return b == 0 || b == 0xAA; }));
  }
}

TEST(ChaChaPolyTest, SealRejectsBadKeysNoncesAndBuffers) {
  const AeadVector v;
  Bytes sealed(v.plaintext.size() + kChaChaTagSize);
  EXPECT_EQ(chachaSeal(Bytes(31), v.nonce, v.plaintext, sealed), make_error_code(CryptoError::invalidKeyLength));
  EXPECT_EQ(chachaSeal(v.key, Bytes(8), v.plaintext, sealed), make_error_code(CryptoError::invalidNonceLength));
  // Room for the 114 bytes of ciphertext but none for the tag.
  Bytes tooSmall(v.plaintext.size());
  EXPECT_EQ(chachaSeal(v.key, v.nonce, v.plaintext, tooSmall), make_error_code(CryptoError::cryptoKitError));
}

TEST(ChaChaPolyTest, EmptyPlaintextIsJustATag) {
  const AeadVector v;
  Bytes sealed(kChaChaTagSize);
  ASSERT_FALSE(chachaSeal(v.key, v.nonce, {}, sealed));
  Bytes opened;
  EXPECT_FALSE(chachaOpen(v.key, v.nonce, sealed, opened));
  // With no ciphertext this flips a bit of the tag itself, which shows that the tag is checked
  // even when there is nothing to decrypt.
  sealed[0] ^= 1;
  EXPECT_EQ(chachaOpen(v.key, v.nonce, sealed, opened), make_error_code(CryptoError::authenticationFailed));
}

TEST(DigestTest, KnownValues) {
  EXPECT_EQ(toHex(sha256(fromText("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"Passw0rd!", "a1d9a9c3c3fd0e291263b34d960e27b791bd33a703d69c00b8511c92258177f71ff30c7122832a39d26b5aeca02c8e9c61bbfabac2046e0bf64fde10f33610c7"},
      // UTF-8 bytes of the text, not UTF-16 or a locale's encoding.
      {"密码", "3ddc7f603e4311ffe52e6ab75c29cf8bc8634449a832b7896ba5c10b228bfd01b6e9d41bc7bc639e63db8f7141ddcb2d9751b673219dd5ffff5088c411b25690"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // The text and the byte interfaces must agree on each value, the empty input included.
    EXPECT_EQ(sha512Hex(c.text), c.hex);
    EXPECT_EQ(toHex(sha512(fromText(c.text))), c.hex);
  }
}

TEST(SecureRandomTest, FillsTheWholeBuffer) {
  // 64 random bytes are all zero with probability 2^-512; two draws are equal likewise.
  Bytes first(64);
  Bytes second(64);
  ASSERT_FALSE(secureRandomBytes(first));
  ASSERT_FALSE(secureRandomBytes(second));
  EXPECT_NE(first, Bytes(64));
  EXPECT_NE(first, second);
  // An empty request succeeds and writes nothing.
  EXPECT_FALSE(secureRandomBytes({}));
}

TEST(SecureRandomTest, PooledBytesAreNeverHandedOutTwice) {
  // Enough draws to cross several refills of the pool.
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 5000; ++i) {
    Bytes draw(8);
    ASSERT_FALSE(secureRandomBytesPooled(draw));
    // insert reports false for a draw seen before. Among 5000 random 8-byte values there are about
    // 12.5 million pairs against 2^64 values, so a chance repeat is practically ruled out.
    EXPECT_TRUE(seen.insert(draw).second) << i;
  }
  Bytes large(65);
  EXPECT_FALSE(secureRandomBytesPooled(large));
  EXPECT_NE(large, Bytes(65));
}

// fork copies the parent's memory, unused pool bytes included. Were the child to go on drawing
// from that copy, both processes would get the same next 16 bytes.
TEST(SecureRandomTest, ForkedChildDoesNotRepeatItsParentsPool) {
  Bytes warm(4);
  ASSERT_FALSE(secureRandomBytesPooled(warm));  // the parent's pool now holds unused bytes
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes draw(16);
    const bool ok = !secureRandomBytesPooled(draw) && write(fds[1], draw.data(), draw.size()) == 16;
    // _exit ends the child at once. Returning from the test instead would let it carry on as a
    // second test runner, and exit would run the handlers and flush the buffers it inherited.
    _exit(ok ? 0 : 1);
  }
  // While the parent holds the write end open, a child that dies without writing would leave the
  // read below waiting forever. With it closed, read returns 0 and the expectation fails.
  close(fds[1]);
  Bytes fromChild(16);
  EXPECT_EQ(read(fds[0], fromChild.data(), fromChild.size()), 16);
  close(fds[0]);
  int status = 0;
  // Waiting reaps the child, and its exit status tells a failed draw or a short write from a good
  // one.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Bytes fromParent(16);
  // Drawn after the child's bytes have arrived, though the order does not matter: since the fork,
  // neither process sees what the other takes from its pool.
  ASSERT_FALSE(secureRandomBytesPooled(fromParent));
  EXPECT_NE(fromChild, fromParent);
}

}  // namespace
}  // namespace veltrune
