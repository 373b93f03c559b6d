// The multiplexer's frame bytes and the reader that cuts them out of a stream.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "TunnelCore/MuxFrame.h"

namespace veltrune::mux {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct EncodeCase {
  const char* name;
  Command command;
  std::uint32_t streamID;
  std::size_t payloadSize;
  Bytes header;  // the first 8 bytes expected on the wire
};

class EncodeFrameTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeFrameTest, HeaderBytesAreLittleEndian) {
  const EncodeCase& c = GetParam();
  Bytes payload(c.payloadSize);
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  const Bytes frame = encodeFrame(c.command, c.streamID, payload);
  ASSERT_EQ(frame.size(), kHeaderSize + c.payloadSize);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + kHeaderSize), c.header);
  EXPECT_EQ(Bytes(frame.begin() + kHeaderSize, frame.end()), payload);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EncodeFrameTest,
    ::testing::Values(
        EncodeCase{"SynStream3", Command::syn, 3, 0, {0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
        EncodeCase{"Heartbeat", Command::nop, 0, 0, {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        EncodeCase{"Psh300", Command::psh, 5, 300, {0x01, 0x02, 0x2C, 0x01, 0x05, 0x00, 0x00, 0x00}},
        EncodeCase{"PshLargestPayload", Command::psh, 0x01020304, 65535, {0x01, 0x02, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01}},
        EncodeCase{"FinHighId", Command::fin, 0xFFFFFFFF, 0, {0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncodeFrame, PayloadTheLengthCannotDescribeGivesNothing) {
  EXPECT_TRUE(encodeFrame(Command::psh, 3, Bytes(65536)).empty());
}

struct Collected {
  std::vector<FrameHeader> headers;
  std::vector<Bytes> payloads;
};

Collected drain(FrameReader& reader) {
  Collected out;
  FrameHeader header;
  std::span<const std::uint8_t> payload;
  while (reader.next(header, payload)) {
    out.headers.push_back(header);
    out.payloads.emplace_back(payload.begin(), payload.end());
  }
  return out;
}

// Feeds `stream` cut at the given offsets and returns the payloads in the order they came out,
// with how many had come out after each piece.
struct CutCase {
  const char* name;
  std::vector<std::size_t> cuts;  // piece boundaries within the byte stream
};

class FrameReaderCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(FrameReaderCutTest, EveryFrameComesOutOnceWholeAndInOrder) {
  Bytes first(300, 0xAA);
  Bytes second(5, 0xBB);
  Bytes stream = encodeFrame(Command::psh, 3, first);
  const Bytes nop = encodeFrame(Command::nop, 0, {});
  const Bytes tail = encodeFrame(Command::psh, 3, second);
  stream.insert(stream.end(), nop.begin(), nop.end());
  stream.insert(stream.end(), tail.begin(), tail.end());

  FrameReader reader;
  Collected all;
  std::size_t at = 0;
  std::vector<std::size_t> cuts = GetParam().cuts;
  cuts.push_back(stream.size());
  for (std::size_t cut : cuts) {
    reader.append(std::span<const std::uint8_t>(stream.data() + at, cut - at));
    at = cut;
    Collected got = drain(reader);
    all.headers.insert(all.headers.end(), got.headers.begin(), got.headers.end());
    all.payloads.insert(all.payloads.end(), got.payloads.begin(), got.payloads.end());
    // Nothing is handed over before its last byte is in.
    std::size_t complete = 0;
    for (std::size_t end : {std::size_t{308}, std::size_t{316}, std::size_t{329}}) complete += end <= cut;
    EXPECT_EQ(all.payloads.size(), complete) << "after " << cut << " bytes";
  }
  ASSERT_EQ(all.payloads.size(), 3u);
  EXPECT_EQ(all.payloads[0], first);
  EXPECT_EQ(all.headers[1].command, static_cast<std::uint8_t>(Command::nop));
  EXPECT_TRUE(all.payloads[1].empty());
  EXPECT_EQ(all.payloads[2], second);
  EXPECT_EQ(reader.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, FrameReaderCutTest,
    ::testing::Values(CutCase{"AllInOneRead", {}},
                      // header of the first frame over two reads, its payload over three
                      CutCase{"HeaderAndPayloadSplit", {3, 8, 100, 200}},
                      CutCase{"CutInsideSecondHeader", {310}},
                      CutCase{"OneByteAtATime", [] {
                                std::vector<std::size_t> v(328);
                                std::iota(v.begin(), v.end(), std::size_t{1});
                                return v;
                              }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameReader, VersionByteIsNotChecked) {
  FrameReader reader;
  for (std::uint8_t version : {0, 1, 2, 0xFF}) {
    Bytes frame = encodeFrame(Command::psh, 7, Bytes{1, 2});
    frame[0] = version;
    reader.append(frame);
  }
  const Collected got = drain(reader);
  ASSERT_EQ(got.headers.size(), 4u);
  for (const auto& h : got.headers) EXPECT_EQ(h.streamID, 7u);
}

TEST(FrameReader, BufferStaysBoundedByOneFrame) {
  // A peer announcing the largest frame and trickling it in never makes the reader hold more
  // than that one frame.
  FrameReader reader;
  const Bytes frame = encodeFrame(Command::psh, 3, Bytes(65535, 1));
  FrameHeader header;
  std::span<const std::uint8_t> payload;
  std::size_t delivered = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t at = 0; at < frame.size(); at += 1000) {
      reader.append(std::span<const std::uint8_t>(frame.data() + at, std::min<std::size_t>(1000, frame.size() - at)));
      EXPECT_LE(reader.buffered(), kHeaderSize + kMaxPayload);
      while (reader.next(header, payload)) ++delivered;
    }
  }
  EXPECT_EQ(delivered, 3u);
}

}  // namespace
}  // namespace veltrune::mux
