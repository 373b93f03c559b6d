// Frames as bytes: header, length arithmetic, nonces, keys, and every way a seal or an open fails.

#include <gtest/gtest.h>

#include <set>

#include "Platform/Crypto/ChaChaPoly.h"
#include "TunnelCore/ClockFake.h"
#include "TunnelCore/KeyMaterial.h"
#include "TunnelCore/TunnelCipher.h"
#include "tests/TunnelFrame/FrameTestSupport.h"

namespace veltrune {
namespace {

using test::Bytes;
using test::fromHex;
using test::fromText;

const SymmetricKey kDataKey = makeDataKey("k3y-text-of-thirty-two-bytes!!!!", 42, "identity", "10.66.0.2");

// Successive bytes differ by 7 modulo 256, so a value repeats only after 256 positions and a
// shifted or swapped payload does not compare equal. Byte 36 is 253, byte 37 wraps to 4.
Bytes packetOf(std::size_t size) {
  Bytes packet(size);
  for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return packet;
}

// Reads the first eight nonce bytes as a big-endian number and ignores the last four. The span
// must hold at least eight bytes.
std::uint64_t nonceTime(std::span<const std::uint8_t> nonce) {
  std::uint64_t time = 0;
  for (std::size_t i = 0; i < 8; ++i) time = (time << 8) | nonce[i];
  return time;
}

// Opens a whole frame as the receive side would.
std::error_code openWhole(const Bytes& frame, const SymmetricKey& key, Bytes& plaintext) {
  // The offsets are fixed, so the frame must have at least 20 bytes. Magic and length are not
  // checked here; that is left to the tests. The view's spans point into the frame, which has to
  // outlive the call.
  FrameView view;
  view.version = frame[4];
  view.type = frame[5];
  view.nonce = std::span(frame).subspan(8, 12);
  view.sealed = std::span(frame).subspan(20);
  return openFrame(view, key, plaintext);
}

TEST(TunnelCipherTest, PacketFrameLayout) {
  // The eight bytes of the wall time all differ, so a nonce written in the wrong byte order would
  // show.
  FakeClock clock(1.0, 0x0102030405060708ULL);
  NonceSequence nonces(clock);
  const Bytes packet = packetOf(100);
  Bytes frame;
  ASSERT_FALSE(appendPacketFrame(packet, kDataKey, frame, nonces));

  // 8 header + 12 nonce + 100 ciphertext + 16 tag; length 0x80 = 128 bytes after the header.
  ASSERT_EQ(frame.size(), 136u);
  // Magic, version 2, type 2 for a packet, then the length with its high byte first. A handshake
  // frame carries type 1 in the same place.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), fromHex("98653212 02 02 0080"));
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 16), fromHex("0102030405060708"));

  // The body is exactly ChaCha20-Poly1305 of the packet under the data key and the frame's
  // nonce, without additional data: a peer with its own implementation opens it.
  Bytes expected(packet.size() + 16);
  ASSERT_FALSE(chachaSeal(kDataKey, std::span(frame).subspan(8, 12), packet, expected));
  EXPECT_EQ(Bytes(frame.begin() + 20, frame.end()), expected);

  Bytes opened;
  ASSERT_FALSE(openWhole(frame, kDataKey, opened));
  EXPECT_EQ(opened, packet);
}

TEST(TunnelCipherTest, LengthFieldAcrossSizes) {
  struct Case {
    std::size_t plaintext;
    std::size_t frame;
    Bytes lengthField;
  };
  // The length field counts nonce, plaintext and tag, but not the 8-byte header: 1400 + 12 + 16 =
  // 1428 = 0x0594. The largest field value, 65535, therefore leaves 65535 - 28 = 65507 bytes of
  // plaintext.
  const Case cases[] = {
      {0, 36, fromHex("001c")},
      {1400, 1436, fromHex("0594")},
      {kMaximumFramePlaintext, 65543, fromHex("ffff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plaintext);
    Bytes frame;
    ASSERT_FALSE(appendPacketFrame(packetOf(c.plaintext), kDataKey, frame));
    ASSERT_EQ(frame.size(), c.frame);
    EXPECT_EQ(Bytes(frame.begin() + 6, frame.begin() + 8), c.lengthField);
  }
  // One byte more does not fit the 16-bit length: refused, nothing appended.
  Bytes frame = fromHex("aabb");
  EXPECT_EQ(appendPacketFrame(packetOf(kMaximumFramePlaintext + 1), kDataKey, frame),
            make_error_code(FrameError::plaintextTooLong));
  EXPECT_EQ(frame, fromHex("aabb"));
}

TEST(TunnelCipherTest, SealingTwiceGivesDifferentFramesThatBothOpen) {
  const Bytes packet = packetOf(60);
  Bytes first;
  Bytes second;
  ASSERT_FALSE(appendPacketFrame(packet, kDataKey, first));
  ASSERT_FALSE(appendPacketFrame(packet, kDataKey, second));
  // Bytes 8 to 19 are the nonce. ChaCha20-Poly1305 must not use a nonce twice under one key: two
  // packets would share a keystream, and the XOR of their ciphertexts would be the XOR of the
  // packets.
  EXPECT_NE(Bytes(first.begin() + 8, first.begin() + 20), Bytes(second.begin() + 8, second.begin() + 20));
  EXPECT_NE(first, second);
  Bytes opened;
  ASSERT_FALSE(openWhole(first, kDataKey, opened));
  EXPECT_EQ(opened, packet);
  // The buffer still holds the first packet, so the comparison below also shows that opening
  // replaces old content instead of appending to it.
  ASSERT_FALSE(openWhole(second, kDataKey, opened));
  EXPECT_EQ(opened, packet);
}

TEST(TunnelCipherTest, NonceTimeStrictlyIncreasesWhenTheWallClockStepsBack) {
  FakeClock clock(1.0, 5'000'000'000ULL);
  NonceSequence nonces(clock);
  struct Step {
    const char* name;
    std::uint64_t wall;
    std::uint64_t expectedTime;
  };
  // The steps share one sequence, so their order matters. Each time is the larger of the wall
  // clock and the previous time plus one. In the third step the clock falls back by 3.6 s to
  // 1'400'000'000, and the sequence goes on from 5'000'000'001 to 5'000'000'002.
  const Step steps[] = {
      {"first nonce takes the clock", 5'000'000'000ULL, 5'000'000'000ULL},
      {"same nanosecond", 5'000'000'000ULL, 5'000'000'001ULL},
      {"clock stepped back", 5'000'000'000ULL - 3'600'000'000'000ULL / 1000, 5'000'000'002ULL},
      {"clock back at zero", 0, 5'000'000'003ULL},
      {"clock moves past the sequence", 9'000'000'000ULL, 9'000'000'000ULL},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock.setWallNanoseconds(step.wall);
    std::array<std::uint8_t, 12> nonce{};
    ASSERT_FALSE(nonces.makeNonce(nonce));
    EXPECT_EQ(nonceTime(nonce), step.expectedTime);
  }
}

TEST(TunnelCipherTest, NoncesStayUniqueAcrossThreads) {
  FakeClock clock(1.0, 1000);  // a clock that never moves: uniqueness comes from the sequence
  NonceSequence nonces(clock);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  // Sized before the threads start, so the outer vector never moves. Each thread appends to its
  // own inner vector, and no lock is needed.
  std::vector<std::vector<std::uint64_t>> times(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::array<std::uint8_t, 12> nonce{};
        ASSERT_FALSE(nonces.makeNonce(nonce));
        times[static_cast<std::size_t>(t)].push_back(nonceTime(nonce));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& perThread : times) {
    // is_sorted lets equal neighbours pass; repeats, within a thread or between threads, are
    // caught by the size of the set, which must reach 4 * 2000 = 8000.
    EXPECT_TRUE(std::is_sorted(perThread.begin(), perThread.end()));
    all.insert(perThread.begin(), perThread.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(TunnelCipherTest, OpenFailures) {
  Bytes frame;
  ASSERT_FALSE(appendPacketFrame(packetOf(40), kDataKey, frame));
  // Both spans point into frame, so it must not be changed or resized while the cases use them.
  const std::span<const std::uint8_t> nonce = std::span(frame).subspan(8, 12);
  const std::span<const std::uint8_t> sealed = std::span(frame).subspan(20);
  Bytes flipped(sealed.begin(), sealed.end());
  flipped[3] ^= 0x10;
  // Cluster, identity and address are the same as for kDataKey; only the leading characters of the
  // key text differ.
  const SymmetricKey otherKey = makeDataKey("another-key-text", 42, "identity", "10.66.0.2");

  struct Case {
    const char* name;
    std::span<const std::uint8_t> nonce;
    std::span<const std::uint8_t> sealed;
    std::span<const std::uint8_t> key;
    CryptoError expected;
  };
  const Case cases[] = {
      {"11-byte nonce", nonce.first(11), sealed, kDataKey, CryptoError::invalidNonceLength},
      {"15-byte sealed part", nonce, sealed.first(15), kDataKey, CryptoError::invalidCiphertext},
      {"one ciphertext bit flipped", nonce, flipped, kDataKey, CryptoError::authenticationFailed},
      {"another session's key", nonce, sealed, otherKey, CryptoError::authenticationFailed},
      {"31-byte key", nonce, sealed, std::span(kDataKey).first(31), CryptoError::invalidKeyLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plaintext is 16 bytes shorter than the sealed part: 56 - 16 = 40 here. Without the
    // check, the 15-byte case would wrap around to a huge unsigned size.
    Bytes plaintext(c.sealed.size() >= 16 ? c.sealed.size() - 16 : 0);
    EXPECT_EQ(open(c.nonce, c.sealed, c.key, plaintext), make_error_code(c.expected));
  }
}

TEST(TunnelCipherTest, HandshakeFrameSealsWithTheKeyTextAsGiven) {
  const std::string keyText = "0123456789abcdef0123456789abcdef";
  const Handshake handshake = makeHandshake("identity", "10.66.0.2", 7);
  Bytes frame;
  ASSERT_FALSE(appendHandshakeFrame(handshake, keyText, frame));
  // Encodes the handshake a second time, so the comparisons below rely on equal handshakes giving
  // equal JSON.
  const std::string json = *encodeHandshakeJson(handshake);

  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), fromHex("98653212 02 01"));
  const std::size_t length = (std::size_t{frame[6]} << 8) | frame[7];
  EXPECT_EQ(length, 12 + json.size() + 16);
  EXPECT_EQ(frame.size(), 8 + length);

  SymmetricKey handshakeKey{};
  // The 32 characters are the key itself, without the mixing that makeDataKey does. The text must
  // be no longer than the key, as std::copy does not check the room.
  std::copy(keyText.begin(), keyText.end(), handshakeKey.begin());
  Bytes opened;
  ASSERT_FALSE(openWhole(frame, handshakeKey, opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), json);
}

TEST(TunnelCipherTest, KeyTextOfAnotherLengthFailsTheHandshakeButNotPackets) {
  // A failed seal is reported and leaves the output untouched, so nothing unsealed can be sent.
  for (const std::string& keyText : {std::string(31, 'k'), std::string(33, 'k'), std::string(), std::string("密钥")}) {
    SCOPED_TRACE(keyText.size());
    Bytes out = fromHex("01");
    // Whatever the cause, a failed seal is the cipher's own error.
    EXPECT_EQ(appendHandshakeFrame(makeHandshake("identity", "10.66.0.2", 7), keyText, out),
              make_error_code(CryptoError::cryptoKitError));
    EXPECT_EQ(out, fromHex("01"));

    // makeDataKey pads or cuts its material to 32 bytes, so a text that is useless as a handshake
    // key still gives a packet key of the right length.
    const SymmetricKey dataKey = makeDataKey(keyText, 7, "identity", "10.66.0.2");
    EXPECT_FALSE(appendPacketFrame(packetOf(20), dataKey, out));
    // The byte from before stays in front and the frame is appended after it: 1 + 20 + 36 = 57.
    EXPECT_EQ(out.size(), 1 + 20 + kFrameOverhead);
  }
}

TEST(TunnelCipherTest, EverySealFailureIsTheCiphersOwnError) {
  const Bytes plaintext = packetOf(10);
  std::array<std::uint8_t, kFrameNonceSize> nonce{};
  Bytes sealed(plaintext.size() + kFrameTagSize);
  // Has room for the 10 ciphertext bytes but not for the 16-byte tag.
  Bytes tooSmall(plaintext.size());
  EXPECT_EQ(seal(plaintext, std::span(kDataKey).first(31), nonce, sealed), make_error_code(CryptoError::cryptoKitError));
  EXPECT_EQ(seal(plaintext, Bytes(33, 1), nonce, sealed), make_error_code(CryptoError::cryptoKitError));
  EXPECT_EQ(seal(plaintext, kDataKey, nonce, tooSmall), make_error_code(CryptoError::cryptoKitError));
  // The same plaintext, key, nonce and full-size buffer succeed together, so each failure above
  // comes from the one argument that was changed.
  EXPECT_FALSE(seal(plaintext, kDataKey, nonce, sealed));
}

TEST(TunnelCipherTest, HandshakeThatCannotBeEncodedIsAFailure) {
  Bytes out;
  // The key text has the right 32 bytes, which leaves the negative number as the reason for the
  // failure.
  EXPECT_TRUE(appendHandshakeFrame(makeHandshake("identity", "10.66.0.2", -1), std::string(32, 'k'), out));
  EXPECT_TRUE(out.empty());
}

TEST(TunnelCipherTest, SealFrameNeedsRoomForTheWholeFrame) {
  const Bytes packet = packetOf(10);
  // One byte short: the frame needs 10 + 36 = 46 bytes and the buffer has 45. sealFrame writes
  // into the room it is given, unlike the append functions, which grow their output.
  Bytes out(10 + kFrameOverhead - 1);
  EXPECT_EQ(sealFrame(FrameType::ipPacket, packet, kDataKey, out), make_error_code(FrameError::bufferTooSmall));
}

TEST(DataKeyTest, MaterialBytes) {
  struct Case {
    const char* name;
    std::string keyText;
    std::int64_t cluster;
    std::string identity;
    std::string address;
    Bytes key;
  };
  const auto padded = [](std::string_view text) {
    Bytes key(text.begin(), text.end());
    key.resize(32, 0);
    return key;
  };
  // In the cut case "ABCDE|4294967295:" takes 17 bytes, which leaves 15 for the identity, and the
  // address drops out altogether. With an empty key text the separators remain, followed by 28
  // zero bytes.
  const Case cases[] = {
      {"first five characters", "ABCDEFGHIJ", 42, "id", "10.66.0.2", padded("ABCDE|42:id@10.66.0.2")},
      {"short key text kept whole", "xyz", 0, "id", "10.0.0.1", padded("xyz|0:id@10.0.0.1")},
      {"empty key text", "", 7, "", "", padded("|7:@")},
      {"cut to 32 bytes", "ABCDEFGH", 4294967295, "a-rather-long-identity", "10.66.0.2",
       fromText("ABCDE|4294967295:a-rather-long-i")},
      // Characters, not bytes: five CJK characters are fifteen UTF-8 bytes.
      {"multi-byte characters", "密钥密钥密钥", 1, "i", "10.1.1.1", padded("密钥密钥密|1:i@10.1.1.1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SymmetricKey key = makeDataKey(c.keyText, c.cluster, c.identity, c.address);
    EXPECT_EQ(Bytes(key.begin(), key.end()), c.key);
  }
}

}  // namespace
}  // namespace veltrune
