// Joining TCP/IPv4 segments for the TUN device's offload writes, as a table of runs: what joins,
// what must not, and for every join the exact headers, a checksum the kernel accepts, and the
// original packets back byte for byte when the joined one is split by gso_size as the kernel
// splits it. The packets are built here with their checksums summed over every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Tunnel/SegmentCoalescer.h"

namespace veltrune::platform {
namespace {

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kRst = 0x04, kUrg = 0x20, kCwr = 0x80;

std::uint16_t sum16(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to, std::uint32_t start = 0) {
  std::uint64_t sum = start;
  for (std::size_t i = from; i < to; i += 2) sum += (std::uint32_t{bytes[i]} << 8) | (i + 1 < to ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
std::uint16_t get16(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }
std::uint32_t get32(const Packet& p, std::size_t at) { return (std::uint32_t{get16(p, at)} << 16) | get16(p, at + 2); }
void put16(Packet& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Packet& p, std::size_t at, std::uint32_t v) {
  put16(p, at, v >> 16);
  put16(p, at + 2, v & 0xFFFF);
}

// What the kernel checks: the IPv4 header and the TCP segment (pseudo-header included) sum to
// all ones.
bool ipChecksumGood(const Packet& p) { return sum16(p, 0, 20) == 0xFFFF; }
bool tcpChecksumGood(const Packet& p) {
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  const std::uint32_t pseudo = sum16(p, 12, 20) + 6u + static_cast<std::uint32_t>(p.size() - ihl);
  return sum16(p, ihl, p.size(), pseudo) == 0xFFFF;
}
void fixChecksums(Packet& p) {
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  put16(p, 10, 0);
  put16(p, 10, static_cast<std::uint16_t>(~sum16(p, 0, ihl)));
  if (p[9] != 6) return;
  put16(p, ihl + 16, 0);
  const std::uint32_t pseudo = sum16(p, 12, 20) + 6u + static_cast<std::uint32_t>(p.size() - ihl);
  put16(p, ihl + 16, static_cast<std::uint16_t>(~sum16(p, ihl, p.size(), pseudo)));
}

// One segment of the flow 10.66.0.3:5201 -> 10.66.0.2:40000, DF set; its payload bytes follow
// from its sequence number, so a split can be compared byte for byte.
struct Segment {
  std::uint32_t seq = 1000;
  std::size_t payload = 1388;
  std::uint8_t flags = kAck;
  std::uint16_t id = 7;
  bool timestamp = true;
  Packet build() const {
    const std::size_t tcpHeader = timestamp ? 32 : 20;
    Packet p(20 + tcpHeader + payload, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 4, id);
    put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, 0x0A420003);
    put32(p, 16, 0x0A420002);
    put16(p, 20, 5201);
    put16(p, 22, 40000);
    put32(p, 24, seq);
    put32(p, 28, 555);
    p[32] = static_cast<std::uint8_t>((tcpHeader / 4) << 4);
    p[33] = flags;
    put16(p, 34, 501);
    if (timestamp) {
      p[40] = 1, p[41] = 1, p[42] = 8, p[43] = 10;
      put32(p, 44, 0x11223344);
      put32(p, 48, 0x55667788);
    }
    for (std::size_t i = 0; i < payload; ++i) p[20 + tcpHeader + i] = static_cast<std::uint8_t>((seq + i) * 131 + 7);
    fixChecksums(p);
    return p;
  }
};

// `count` in-order segments of `payload` bytes, ids counting up; `last` bytes in the last one.
std::vector<Packet> run(std::size_t count, std::size_t payload = 1388, std::size_t last = 0, std::uint32_t seq = 1000) {
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < count; ++i) {
    Segment s;
    s.seq = seq;
    s.id = static_cast<std::uint16_t>(7 + i);
    s.payload = (i + 1 == count && last) ? last : payload;
    packets.push_back(s.build());
    seq += static_cast<std::uint32_t>(s.payload);
  }
  return packets;
}

// Splits a joined packet by gso_size as the kernel's segmentation does: each piece gets the
// header, its sequence number and an IPv4 id counting up, PSH only on the last, fresh checksums.
std::vector<Packet> split(const Packet& joined, const VirtioNetHeader& offload) {
  std::vector<Packet> pieces;
  const std::size_t header = offload.headerLength;
  const bool push = (joined[33] & kPsh) != 0;
  for (std::size_t at = header, i = 0; at < joined.size(); at += offload.gsoSize, ++i) {
    const std::size_t size = std::min<std::size_t>(offload.gsoSize, joined.size() - at);
    Packet piece(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(header));
    piece.insert(piece.end(), joined.begin() + static_cast<std::ptrdiff_t>(at), joined.begin() + static_cast<std::ptrdiff_t>(at + size));
    put16(piece, 2, static_cast<std::uint32_t>(piece.size()));
    put16(piece, 4, get16(joined, 4) + static_cast<std::uint32_t>(i));
    put32(piece, 24, get32(joined, 24) + static_cast<std::uint32_t>(at - header));
    const bool lastPiece = at + size == joined.size();
    piece[33] = static_cast<std::uint8_t>((joined[33] & ~kPsh) | (lastPiece && push ? kPsh : 0));
    fixChecksums(piece);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

struct Case {
  std::string name;
  std::function<std::vector<Packet>()> packets;
  std::size_t joined;  // packets taken from the front
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A run of four full segments with one thing changed in packet `index` (checksums made right again).
std::function<std::vector<Packet>()> changed(std::size_t index, std::function<void(Packet&)> change, bool fix = true) {
  return [=] {
    auto packets = run(4);
    change(packets[index]);
    if (fix) fixChecksums(packets[index]);
    return packets;
  };
}

const std::vector<Case> kCases = {
    // Joined.
    {"in-order full segments and a short last one", [] { return run(4, 1388, 600); }, 4},
    {"PSH on the last segment", [] { auto p = run(3); p[2][33] |= kPsh; fixChecksums(p[2]); return p; }, 3},
    {"no options", [] { std::vector<Packet> p; for (std::uint32_t i = 0; i < 3; ++i) { Segment s; s.timestamp = false; s.seq = 1000 + i * 1388; s.id = static_cast<std::uint16_t>(7 + i); p.push_back(s.build()); } return p; }, 3},
    {"odd segment size (payloads start on odd bytes)", [] { return run(5, 1001, 333); }, 5},
    {"sequence numbers wrap past 2^32", [] { return run(3, 1388, 0, 0xFFFFFFFFu - 2000); }, 3},
    {"stops at 65535 bytes", [] { return run(50); }, 47},
    {"stops at 64 segments", [] { return run(70, 100); }, 64},
    // Joined up to a point.
    {"PSH in the middle ends the run", changed(1, [](Packet& p) { p[33] |= kPsh; }), 2},
    {"a short middle segment ends the run", [] { auto p = run(2, 1388, 700); auto rest = run(2, 1388, 0, 1000 + 1388 + 700); p.insert(p.end(), rest.begin(), rest.end()); return p; }, 2},
    {"a longer segment after the first", [] { auto p = run(1, 1000); auto rest = run(2, 1388, 0, 2000); p.insert(p.end(), rest.begin(), rest.end()); return p; }, 1},
    {"a gap in the sequence", changed(1, [](Packet& p) { put32(p, 24, get32(p, 24) + 1); }), 1},
    {"a segment sent again", changed(2, [](Packet& p) { put32(p, 24, 1000); }), 2},
    {"another flow (port)", changed(1, [](Packet& p) { put16(p, 22, 40001); }), 1},
    {"another flow (address)", changed(1, [](Packet& p) { p[15] = 9; }), 1},
    {"another acknowledgment", changed(1, [](Packet& p) { put32(p, 28, 556); }), 1},
    {"another window", changed(1, [](Packet& p) { put16(p, 34, 502); }), 1},
    {"another TTL", changed(1, [](Packet& p) { p[8] = 63; }), 1},
    {"another TOS (an ECN mark)", changed(1, [](Packet& p) { p[1] = 3; }), 1},
    {"FIN", changed(1, [](Packet& p) { p[33] |= kFin; }), 1},
    {"SYN", changed(1, [](Packet& p) { p[33] |= kSyn; }), 1},
    {"RST", changed(1, [](Packet& p) { p[33] |= kRst; }), 1},
    {"URG", changed(1, [](Packet& p) { p[33] |= kUrg; }), 1},
    {"CWR", changed(1, [](Packet& p) { p[33] |= kCwr; }), 1},
    {"a timestamp that differs", changed(1, [](Packet& p) { p[51] ^= 1; }), 1},
    {"other options (SACK block in place of the timestamp)", changed(1, [](Packet& p) { p[42] = 5; }), 1},
    {"an IP fragment (more fragments)", changed(1, [](Packet& p) { p[6] |= 0x20; }), 1},
    {"an IP fragment (offset)", changed(1, [](Packet& p) { put16(p, 6, 0x4001); }), 1},
    {"DF differs", changed(1, [](Packet& p) { p[6] &= ~0x40; }), 1},
    {"a bad IPv4 header checksum", changed(1, [](Packet& p) { p[11] ^= 0x55; }, false), 1},
    {"a total length shorter than the packet", changed(1, [](Packet& p) { put16(p, 2, get16(p, 2) - 4); }), 1},
    {"a total length longer than the packet", [] { auto p = run(3); p[1].resize(p[1].size() - 4); return p; }, 1},
    // Never joined.
    {"the first has PSH", changed(0, [](Packet& p) { p[33] |= kPsh; }), 1},
    {"IPv4 options", [] { auto p = run(3); for (auto& q : p) { q[0] = 0x46; q.insert(q.begin() + 20, {1, 1, 1, 0}); put16(q, 2, static_cast<std::uint32_t>(q.size())); fixChecksums(q); } return p; }, 1},
    {"UDP", [] { auto p = run(3); for (auto& q : p) { q[9] = 17; fixChecksums(q); } return p; }, 1},
    {"IPv6", [] { auto p = run(3); for (auto& q : p) q[0] = 0x60; return p; }, 1},
    {"a data offset past the packet", [] { auto p = run(3, 10); for (auto& q : p) { q[32] = 0xF0; } return p; }, 1},
    {"headers alone (pure acknowledgments)", [] { auto p = run(3, 0); return p; }, 1},
    {"too short for the headers", [] { return std::vector<Packet>{Packet(30, 0x45), Packet(30, 0x45)}; }, 1},
    {"an empty packet", [] { return std::vector<Packet>{Packet{}, Packet{}}; }, 1},
    {"no packets", [] { return std::vector<Packet>{}; }, 0},
};

class SegmentCoalescer : public ::testing::TestWithParam<Case> {};

TEST_P(SegmentCoalescer, JoinsOnlyWhatTheKernelCanSplitBackAndWritesExactHeaders) {
  const std::vector<Packet> packets = GetParam().packets();
  const JoinedSegments joined = joinSegments(packets);
  ASSERT_EQ(joined.count, GetParam().joined);
  if (joined.count < 2) return;

  const Packet whole = assembleJoined(joined, packets);
  std::size_t payload = 0;
  for (std::size_t i = 0; i < joined.count; ++i) payload += packets[i].size() - joined.headerSize;
  ASSERT_EQ(whole.size(), joined.headerSize + payload);
  EXPECT_EQ(get16(whole, 2), whole.size());
  EXPECT_EQ(get16(whole, 4), get16(packets[0], 4)) << "the first segment's id";
  EXPECT_TRUE(ipChecksumGood(whole));
  EXPECT_TRUE(tcpChecksumGood(whole));
  EXPECT_EQ(get32(whole, 24), get32(packets[0], 24));
  EXPECT_EQ(whole[33], packets[joined.count - 1][33]) << "flags of the last (PSH)";
  EXPECT_EQ(joined.offload.gsoType, VirtioNetHeader::kGsoTcpV4);
  EXPECT_EQ(joined.offload.flags, 0);
  EXPECT_EQ(joined.offload.gsoSize, packets[0].size() - joined.headerSize);
  EXPECT_EQ(joined.offload.headerLength, joined.headerSize);

  const std::vector<Packet> pieces = split(whole, joined.offload);
  ASSERT_EQ(pieces.size(), joined.count);
  for (std::size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(pieces[i], packets[i]) << "segment " << i;

  // The read side's split of such a packet gives the same segments.
  std::vector<Packet> back;
  ASSERT_TRUE(splitSegments(whole, joined.offload.gsoSize, back));
  EXPECT_EQ(back, pieces);
}

INSTANTIATE_TEST_SUITE_P(Runs, SegmentCoalescer, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

TEST(SegmentCoalescerChecksum, ASegmentThatCameWithAWrongChecksumMakesTheJoinedOneWrong) {
  // The kernel would have dropped that segment; it must drop the joined packet rather than take
  // data it never checked.
  for (std::size_t bad = 0; bad < 3; ++bad) {
    auto packets = run(3, 1001);
    packets[bad][60] ^= 0x01;  // a payload byte, after the checksum was made
    const JoinedSegments joined = joinSegments(packets);
    ASSERT_EQ(joined.count, 3u);
    EXPECT_FALSE(tcpChecksumGood(assembleJoined(joined, packets))) << "bad segment " << bad;
  }
}

// What the kernel hands over with segmentation offload: one large packet, its TCP checksum only
// the pseudo-header's sum. Split, each segment must be one the peer takes as it is.
TEST(SegmentSplit, FlagsGoWhereTheCardWouldPutThemAndEverySegmentIsComplete) {
  auto packets = run(3, 1000, 333);
  const JoinedSegments joined = joinSegments(packets);
  ASSERT_EQ(joined.count, 3u);
  Packet whole = assembleJoined(joined, packets);
  whole[33] = kAck | kPsh | kFin | kCwr;
  put16(whole, 36, 0x1234);  // a partial sum: never reused
  std::vector<Packet> out(1);  // appended to, not replaced
  ASSERT_TRUE(splitSegments(whole, 1000, out));
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 1; i < out.size(); ++i) {
    const Packet& segment = out[i];
    EXPECT_EQ(segment.size(), 52u + (i == 3 ? 333 : 1000));
    EXPECT_EQ(get16(segment, 2), segment.size());
    EXPECT_EQ(get16(segment, 4), 7 + i - 1);
    EXPECT_EQ(get32(segment, 24), 1000 + (i - 1) * 1000);
    EXPECT_TRUE(ipChecksumGood(segment));
    EXPECT_TRUE(tcpChecksumGood(segment));
    EXPECT_EQ(std::vector<std::uint8_t>(segment.begin() + 52, segment.end()),
              std::vector<std::uint8_t>(packets[i - 1].begin() + 52, packets[i - 1].end()));
  }
  EXPECT_EQ(out[1][33], kAck | kCwr);
  EXPECT_EQ(out[2][33], kAck);
  EXPECT_EQ(out[3][33], kAck | kPsh | kFin);

  // Headers alone (a FIN with no data) go out once, whole.
  Segment fin;
  fin.payload = 0;
  fin.flags = kAck | kFin;
  std::vector<Packet> alone;
  ASSERT_TRUE(splitSegments(fin.build(), 1000, alone));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0], fin.build());
}

TEST(SegmentSplit, RefusesWhatIsNotTcpOverIPv4WithLengthsThatFit) {
  const Packet good = run(1, 3000)[0];
  const std::vector<std::pair<std::string, std::function<void(Packet&, std::uint16_t&)>>> cases = {
      {"gso_size 0", [](Packet&, std::uint16_t& gso) { gso = 0; }},
      {"UDP", [](Packet& p, std::uint16_t&) { p[9] = 17; }},
      {"IPv6", [](Packet& p, std::uint16_t&) { p[0] = 0x60; }},
      {"IHL below 5", [](Packet& p, std::uint16_t&) { p[0] = 0x44; }},
      {"total length differs", [](Packet& p, std::uint16_t&) { put16(p, 2, get16(p, 2) + 1); }},
      {"TCP header past the packet", [](Packet& p, std::uint16_t&) { p.resize(45); put16(p, 2, 45); }},
      {"data offset past the packet", [](Packet& p, std::uint16_t&) { p.resize(60); put16(p, 2, 60); p[32] = 0xF0; }},
      {"data offset below 5", [](Packet& p, std::uint16_t&) { p[32] = 0x40; }},
      {"shorter than an IPv4 header", [](Packet& p, std::uint16_t&) { p.resize(12); }},
  };
  for (const auto& [name, change] : cases) {
    Packet packet = good;
    std::uint16_t gso = 1000;
    change(packet, gso);
    std::vector<Packet> out;
    EXPECT_FALSE(splitSegments(packet, gso, out)) << name;
    EXPECT_TRUE(out.empty()) << name;
  }
}

TEST(SegmentCoalescerChecksum, APartialChecksumIsCompletedOnlyWhereItFits) {
  Packet packet = run(1, 501)[0];
  const std::uint32_t pseudo = sum16(packet, 12, 20) + 6u + static_cast<std::uint32_t>(packet.size() - 20);
  put16(packet, 36, sum16(packet, 0, 0, pseudo));  // what the kernel leaves: the pseudo-header sum
  ASSERT_TRUE(completeChecksum(packet, 20, 16));
  EXPECT_TRUE(tcpChecksumGood(packet));
  for (auto [start, offset] : {std::pair<std::size_t, std::size_t>{packet.size(), 0}, {packet.size() - 1, 0}, {20, packet.size()},
                               {65535, 65535}, {std::size_t(-1), 16}}) {
    Packet copy = packet;
    EXPECT_FALSE(completeChecksum(copy, start, offset)) << start << "/" << offset;
    EXPECT_EQ(copy, packet);
  }
}

}  // namespace
}  // namespace veltrune::platform
