// The reader on a byte stream: frames split anywhere or coalesced, and streams that lost step.

#include <gtest/gtest.h>

#include "TunnelCore/TunnelCipher.h"
#include "TunnelCore/TunnelFrame.h"
#include "tests/TunnelFrame/FrameTestSupport.h"

namespace veltrune {
namespace {

using test::Bytes;
using test::concat;
using test::fromHex;

const SymmetricKey kKey = makeDataKey("reader-key", 3, "identity", "10.66.0.9");

Bytes sealedFrame(std::size_t size, std::uint8_t fill) {
  Bytes frame;
  EXPECT_FALSE(appendPacketFrame(Bytes(size, fill), kKey, frame));
  return frame;
}

// A reader with the packets it opened and the error it stopped with.
struct Receiver {
  TunnelFrameReader reader;
  std::vector<Bytes> packets;
  std::error_code error;
  std::size_t largestBuffer = 0;

  explicit Receiver(std::size_t cap = kMaximumFrameLength) : reader(cap) {}

  void feed(std::span<const std::uint8_t> bytes) {
    error = reader.feed(bytes, [&](const FrameView& frame) {
      Bytes plaintext;
      ASSERT_FALSE(openFrame(frame, kKey, plaintext));
      packets.push_back(plaintext);
    });
    largestBuffer = std::max(largestBuffer, reader.buffered());
  }
  void feedInPieces(const Bytes& stream, std::size_t piece) {
    for (std::size_t at = 0; at < stream.size() && !error; at += piece) {
      feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
    }
  }
};

TEST(TunnelFrameReaderTest, CoalescedFramesComeOutInOrder) {
  const Bytes stream = concat({sealedFrame(100, 1), sealedFrame(0, 2), sealedFrame(1400, 3)});
  Receiver receiver;
  receiver.feed(stream);
  ASSERT_FALSE(receiver.error);
  ASSERT_EQ(receiver.packets.size(), 3u);
  EXPECT_EQ(receiver.packets[0], Bytes(100, 1));
  EXPECT_EQ(receiver.packets[1], Bytes());
  EXPECT_EQ(receiver.packets[2], Bytes(1400, 3));
  EXPECT_EQ(receiver.reader.buffered(), 0u);
}

TEST(TunnelFrameReaderTest, FramesSplitAtEveryPossiblePoint) {
  const Bytes first = sealedFrame(30, 0x11);
  const Bytes second = sealedFrame(5, 0x22);
  const Bytes stream = concat({first, second});
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    Receiver receiver;
    receiver.feed(std::span(stream).first(cut));
    // A frame is handed over once, when its last byte is in.
    EXPECT_EQ(receiver.packets.size(), cut >= first.size() ? 1u : 0u);
    receiver.feed(std::span(stream).subspan(cut));
    ASSERT_FALSE(receiver.error);
    ASSERT_EQ(receiver.packets.size(), 2u);
    EXPECT_EQ(receiver.packets[1], Bytes(5, 0x22));
    EXPECT_EQ(receiver.reader.buffered(), 0u);
  }
}

TEST(TunnelFrameReaderTest, PiecesOfEverySize) {
  const Bytes stream = concat({sealedFrame(1400, 1), sealedFrame(64, 2), sealedFrame(700, 3), sealedFrame(1, 4)});
  for (const std::size_t piece : {1u, 2u, 7u, 8u, 9u, 36u, 1000u, 1436u, 5000u}) {
    SCOPED_TRACE(piece);
    Receiver receiver;
    receiver.feedInPieces(stream, piece);
    ASSERT_FALSE(receiver.error);
    ASSERT_EQ(receiver.packets.size(), 4u);
    EXPECT_EQ(receiver.packets[3], Bytes(1, 4));
    // Never more than one incomplete frame is held.
    EXPECT_LT(receiver.largestBuffer, 1436u);
  }
}

TEST(TunnelFrameReaderTest, StreamsThatLostStepAreHardErrors) {
  const Bytes good = sealedFrame(20, 9);
  struct Case {
    const char* name;
    Bytes stream;
    std::size_t cap;
    FrameError expected;
    std::size_t delivered;  // frames handed over before the error
  };
  const Case cases[] = {
      {"bad first byte", fromHex("00"), kMaximumFrameLength, FrameError::badMagic, 0},
      {"bad fourth byte", fromHex("986532 13"), kMaximumFrameLength, FrameError::badMagic, 0},
      {"bad magic after a good frame", concat({good, fromHex("12345678 0202 0020")}), kMaximumFrameLength, FrameError::badMagic, 1},
      // The length is judged from the header alone: no waiting for bytes that may never come.
      {"length over the cap", fromHex("98653212 0202 0600"), 1500, FrameError::lengthTooLong, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t piece : {std::size_t{1}, c.stream.size()}) {
      Receiver receiver(c.cap);
      receiver.feedInPieces(c.stream, piece);
      EXPECT_EQ(receiver.error, make_error_code(c.expected));
      EXPECT_EQ(receiver.packets.size(), c.delivered);
      // The error sticks: nothing more is delivered from this stream until the reader is reset.
      receiver.feed(good);
      EXPECT_EQ(receiver.error, make_error_code(c.expected));
      EXPECT_EQ(receiver.packets.size(), c.delivered);
      receiver.reader.reset();
      receiver.feed(good);
      EXPECT_FALSE(receiver.error);
      EXPECT_EQ(receiver.packets.size(), c.delivered + 1);
    }
  }
}

// A frame too short to hold a nonce and a tag (length 0 to 27) cannot open: it is consumed and
// dropped like a frame that does not open, and the frames behind it are read on.
TEST(TunnelFrameReaderTest, ShortFramesAreDroppedAndReadingGoesOn) {
  const Bytes stream = concat({sealedFrame(10, 1), fromHex("98653212 0202 0000"), sealedFrame(11, 2),
                               fromHex("98653212 0202 000c"), Bytes(12, 0xAA), fromHex("98653212 0202 001b"),
                               Bytes(27, 0xBB), sealedFrame(12, 3)});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{9}, stream.size()}) {
    SCOPED_TRACE(piece);
    Receiver receiver;
    receiver.feedInPieces(stream, piece);
    ASSERT_FALSE(receiver.error);
    ASSERT_EQ(receiver.packets.size(), 3u);
    EXPECT_EQ(receiver.packets[0], Bytes(10, 1));
    EXPECT_EQ(receiver.packets[1], Bytes(11, 2));
    EXPECT_EQ(receiver.packets[2], Bytes(12, 3));
    EXPECT_EQ(receiver.reader.buffered(), 0u);
  }
}

TEST(TunnelFrameReaderTest, ResetDropsAHalfFrame) {
  // A new connection starts on a frame boundary; bytes left from the old one must not be glued
  // to it.
  const Bytes frame = sealedFrame(50, 5);
  Receiver receiver;
  receiver.feed(std::span(frame).first(30));
  EXPECT_EQ(receiver.reader.buffered(), 30u);
  receiver.reader.reset();
  receiver.feed(frame);
  ASSERT_FALSE(receiver.error);
  ASSERT_EQ(receiver.packets.size(), 1u);
  EXPECT_EQ(receiver.packets[0], Bytes(50, 5));
}

TEST(TunnelFrameReaderTest, ShortestFrameAndVersionTypeNotChecked) {
  // Nonce + tag and nothing else is a whole frame; version and type bytes are not judged.
  Bytes frame = sealedFrame(0, 0);
  frame[4] = 0x07;
  frame[5] = 0x09;
  TunnelFrameReader reader;
  std::vector<FrameView> seen;
  EXPECT_FALSE(reader.feed(frame, [&](const FrameView& view) { seen.push_back(view); }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].version, 0x07);
  EXPECT_EQ(seen[0].type, 0x09);
  EXPECT_EQ(seen[0].nonce.size(), 12u);
  EXPECT_EQ(seen[0].sealed.size(), 16u);
}

TEST(TunnelFrameReaderTest, FrameUnderAnotherKeyIsDroppedAndTheNextStillOpens) {
  Bytes foreign;
  ASSERT_FALSE(appendPacketFrame(Bytes(40, 1), makeDataKey("other", 3, "identity", "10.66.0.9"), foreign));
  const Bytes stream = concat({foreign, sealedFrame(40, 2)});
  TunnelFrameReader reader;
  std::vector<Bytes> opened;
  int dropped = 0;
  ASSERT_FALSE(reader.feed(stream, [&](const FrameView& frame) {
    Bytes plaintext;
    if (openFrame(frame, kKey, plaintext)) {
      ++dropped;
    } else {
      opened.push_back(plaintext);
    }
  }));
  EXPECT_EQ(dropped, 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], Bytes(40, 2));
}

}  // namespace
}  // namespace veltrune
