// Joining TCP/IPv4 segments for the TUN device's offload writes, as a table of runs: what joins,
// what must not, and for every join the exact headers, a checksum the kernel accepts, and the
// original packets back byte for byte when the joined one is split by gso_size as the kernel
// splits it; and a table of runs with damaged segments: what goes into the device in which
// write. The packets are built with their checksums summed over every byte (TcpSegments.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Tunnel/SegmentCoalescer.h"
#include "tests/TunnelHost/TcpSegments.h"

namespace veltrune::platform {
namespace {

using namespace veltrune::testing::segments;

// The joined packet as the device takes it from the gathered write: the joined headers, then each
// segment's bytes from headerSize on.
Packet gathered(const JoinedSegments& joined, std::span<const Packet> packets) {
  Packet out(joined.headers.begin(), joined.headers.begin() + static_cast<std::ptrdiff_t>(joined.headerSize));
  for (std::size_t i = 0; i < joined.count; ++i)
    out.insert(out.end(), packets[i].begin() + static_cast<std::ptrdiff_t>(joined.headerSize), packets[i].end());
  return out;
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

  const Packet whole = gathered(joined, packets);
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

// One write of a batch as the device's writer makes it: `count` packets from `first`, joined
// into `bytes` when more than one.
struct Write {
  std::size_t first = 0;
  std::size_t count = 0;
  Packet bytes;
};

// Joins from the front of the batch until all of it is taken, as the writer does.
std::vector<Write> writesOf(const std::vector<Packet>& packets) {
  std::vector<Write> writes;
  std::span<const Packet> rest(packets);
  for (std::size_t first = 0; !rest.empty();) {
    const JoinedSegments joined = joinSegments(rest);
    writes.push_back({first, joined.count, joined.count < 2 ? rest.front() : gathered(joined, rest)});
    first += joined.count;
    rest = rest.subspan(joined.count);
  }
  return writes;
}

// A TCP/IPv6 segment of one flow (fd00::3 -> fd00::2), checksum complete.
Packet ipv6Segment(std::uint32_t seq, std::size_t payload) {
  Packet p(40 + 20 + payload, 0);
  p[0] = 0x60;
  put16(p, 4, static_cast<std::uint32_t>(20 + payload));
  p[6] = 6;
  p[7] = 64;
  p[8] = 0xFD, p[23] = 3, p[24] = 0xFD, p[39] = 2;
  put16(p, 40, 5201);
  put16(p, 42, 40000);
  put32(p, 44, seq);
  put32(p, 48, 555);
  p[52] = 0x50;
  p[53] = kAck;
  put16(p, 54, 501);
  for (std::size_t i = 0; i < payload; ++i) p[60 + i] = static_cast<std::uint8_t>((seq + i) * 131 + 7);
  const std::uint32_t pseudo = sum16(p, 8, 40) + 6u + static_cast<std::uint32_t>(20 + payload);
  put16(p, 56, static_cast<std::uint16_t>(~sum16(p, 40, p.size(), pseudo)));
  return p;
}

struct DamageCase {
  std::string name;
  std::function<std::vector<Packet>()> packets;
  std::vector<std::size_t> writes;  // packets in each write, in order
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

// A run of `count` full segments, those at `damaged` with a payload word off by one after their
// checksum was made.
std::function<std::vector<Packet>()> damaged(std::size_t count, std::vector<std::pair<std::size_t, int>> damage,
                                             std::size_t payload = 1388, std::size_t last = 0) {
  return [=] {
    auto packets = run(count, payload, last);
    for (const auto& [index, delta] : damage) damageWord(packets[index], 100, delta);
    return packets;
  };
}

// A segment whose checksum does not verify is never joined, whatever the rest of the run: it goes
// into the device alone and as it came, where the kernel drops it, also when it forwards the
// packet without checking it. Joined are only segments that verify, so every joined packet's
// checksum is true of its bytes.
const std::vector<DamageCase> kDamageCases = {
    {"errors that cancel out in two segments of one run", damaged(6, {{2, +1}, {3, -1}}), {2, 1, 1, 2}},
    {"errors that cancel out in neighbours at the start", damaged(4, {{0, -1}, {1, +1}}), {1, 1, 2}},
    {"one damaged segment first", damaged(4, {{0, +1}}), {1, 3}},
    {"one damaged segment in the middle", damaged(5, {{2, +1}}), {2, 1, 2}},
    {"one damaged segment last (short)", damaged(4, {{3, -1}}, 1388, 600), {3, 1}},
    {"one damaged segment among odd-sized ones", damaged(5, {{3, +1}}, 1001, 333), {3, 1, 1}},
    {"a wrong TCP checksum field", [] { auto p = run(4); p[1][37] ^= 0x10; return p; }, {1, 1, 2}},
    {"a damaged timestamp in each of two segments", [] { auto p = run(4); p[1][47] += 1; p[2][47] += 1; return p; }, {1, 1, 1, 1}},
    {"a bad IPv4 header checksum", [] { auto p = run(4); p[2][11] ^= 0x55; return p; }, {2, 1, 1}},
    {"IPv6 segments, one of them damaged",
     [] {
       std::vector<Packet> p{ipv6Segment(1000, 1200), ipv6Segment(2200, 1200), ipv6Segment(3400, 1200)};
       p[1][100] ^= 0x04;
       return p;
     },
     {1, 1, 1}},
};

class SegmentCoalescerDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(SegmentCoalescerDamage, JoinsOnlySegmentsWhoseChecksumVerifiesAndPassesTheOthersAlone) {
  const std::vector<Packet> packets = GetParam().packets();
  const std::vector<Write> writes = writesOf(packets);
  std::vector<std::size_t> counts;
  for (const auto& write : writes) counts.push_back(write.count);
  EXPECT_EQ(counts, GetParam().writes);
  for (const auto& write : writes) {
    if (write.count == 1) {
      EXPECT_EQ(write.bytes, packets[write.first]) << "packet " << write.first << " went in altered";
      continue;
    }
    for (std::size_t i = write.first; i < write.first + write.count; ++i)
      EXPECT_TRUE(tcpChecksumGood(packets[i])) << "packet " << i << " was joined with a checksum that does not verify";
    EXPECT_TRUE(ipChecksumGood(write.bytes));
    EXPECT_TRUE(tcpChecksumGood(write.bytes));
  }
}

INSTANTIATE_TEST_SUITE_P(Checksums, SegmentCoalescerDamage, ::testing::ValuesIn(kDamageCases), [](const auto& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// What the kernel hands over with segmentation offload: one large packet, its TCP checksum only
// the pseudo-header's sum. Split, each segment must be one the peer takes as it is.
TEST(SegmentSplit, FlagsGoWhereTheCardWouldPutThemAndEverySegmentIsComplete) {
  auto packets = run(3, 1000, 333);
  const JoinedSegments joined = joinSegments(packets);
  ASSERT_EQ(joined.count, 3u);
  Packet whole = gathered(joined, packets);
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

// The sum runs in wide rounds and then in narrower steps down to a last odd byte: every length
// from 2 bytes past three wide rounds, at every start up to 16 bytes in, must sum as the bytewise
// sum does.
TEST(SegmentCoalescerChecksum, EveryLengthAndStartSumsAsTheBytewiseSum) {
  Packet bytes(16 + 130);
  std::uint32_t state = 12345;
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 16);
  for (std::size_t start = 0; start < 16; ++start) {
    for (std::size_t length = 2; start + length <= bytes.size(); ++length) {
      Packet packet(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start + length));
      const std::uint16_t partial = get16(packet, start);  // the field, and the sum it starts from
      ASSERT_TRUE(completeChecksum(packet, start, 0));
      ASSERT_EQ(sum16(packet, start, packet.size(), partial), 0xFFFF) << "start " << start << ", length " << length;
    }
  }
}

}  // namespace
}  // namespace veltrune::platform
