#pragma once
// TCP/IPv4 segments for the joiner's tests, built byte by byte with checksums summed over every
// byte (independent of the code under test), and the checks the kernel makes of them.

#include <cstdint>
#include <vector>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::testing::segments {

using platform::Packet;

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kRst = 0x04, kUrg = 0x20, kCwr = 0x80;

inline std::uint16_t sum16(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t to, std::uint32_t start = 0) {
  std::uint64_t sum = start;
  for (std::size_t i = from; i < to; i += 2) sum += (std::uint32_t{bytes[i]} << 8) | (i + 1 < to ? bytes[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
inline std::uint16_t get16(const Packet& p, std::size_t at) { return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]); }
inline std::uint32_t get32(const Packet& p, std::size_t at) { return (std::uint32_t{get16(p, at)} << 16) | get16(p, at + 2); }
inline void put16(Packet& p, std::size_t at, std::uint32_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Packet& p, std::size_t at, std::uint32_t v) {
  put16(p, at, v >> 16);
  put16(p, at + 2, v & 0xFFFF);
}

// What the kernel checks: the IPv4 header and the TCP segment (pseudo-header included) sum to
// all ones.
inline bool ipChecksumGood(const Packet& p) { return sum16(p, 0, 20) == 0xFFFF; }
inline bool tcpChecksumGood(const Packet& p) {
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  const std::uint32_t pseudo = sum16(p, 12, 20) + 6u + static_cast<std::uint32_t>(p.size() - ihl);
  return sum16(p, ihl, p.size(), pseudo) == 0xFFFF;
}
inline void fixChecksums(Packet& p) {
  const std::size_t ihl = (p[0] & 0x0F) * 4u;
  put16(p, 10, 0);
  put16(p, 10, static_cast<std::uint16_t>(~sum16(p, 0, ihl)));
  if (p[9] != 6) return;
  put16(p, ihl + 16, 0);
  const std::uint32_t pseudo = sum16(p, 12, 20) + 6u + static_cast<std::uint32_t>(p.size() - ihl);
  put16(p, ihl + 16, static_cast<std::uint16_t>(~sum16(p, ihl, p.size(), pseudo)));
}

// Damages a 16-bit payload word of a segment as a line error would, leaving its checksum as the
// sender made it: `delta` +1 or -1 on the word at `offset` (even), or on the next one where that
// word would carry past 0xFFFF or 0, a change the sum cannot see.
inline void damageWord(Packet& p, std::size_t offset, int delta) {
  for (std::size_t at = 20 + (p[32] >> 4) * 4u + offset; at + 1 < p.size(); at += 2) {
    const std::uint16_t word = get16(p, at);
    if ((delta > 0 && word == 0xFFFF) || (delta < 0 && word == 0)) continue;
    put16(p, at, static_cast<std::uint16_t>(word + delta));
    return;
  }
}

// One segment of the flow 10.66.0.3:5201 -> 10.66.0.2:40000 (or the addresses given), DF set;
// its payload bytes follow from its sequence number, so a split can be compared byte for byte.
struct Segment {
  std::uint32_t seq = 1000;
  std::size_t payload = 1388;
  std::uint8_t flags = kAck;
  std::uint16_t id = 7;
  bool timestamp = true;
  std::uint32_t source = 0x0A420003;
  std::uint32_t destination = 0x0A420002;
  Packet build() const {
    const std::size_t tcpHeader = timestamp ? 32 : 20;
    Packet p(20 + tcpHeader + payload, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 4, id);
    put16(p, 6, 0x4000);
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, source);
    put32(p, 16, destination);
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
inline std::vector<Packet> run(std::size_t count, std::size_t payload = 1388, std::size_t last = 0, std::uint32_t seq = 1000,
                               const Segment& shape = {}) {
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < count; ++i) {
    Segment s = shape;
    s.seq = seq;
    s.id = static_cast<std::uint16_t>(7 + i);
    s.payload = (i + 1 == count && last) ? last : payload;
    packets.push_back(s.build());
    seq += static_cast<std::uint32_t>(s.payload);
  }
  return packets;
}

}  // namespace veltrune::testing::segments
