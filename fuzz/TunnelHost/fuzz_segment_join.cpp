// Joining TCP segments on packets a peer chose. The input is a run of packets, each a one-byte
// length (times 23, so runs reach the 65535-byte bound) and its bytes; with the first input
// byte odd, each packet's bytes are laid over a well-formed segment of one flow instead, so the
// fuzzer starts from runs that join and explores what breaks them. Whatever joins must be a
// packet the kernel can take and split back into exactly those segments' payloads; splitting any
// packet stays within it.

#include <cstdlib>
#include <cstring>

#include "Platform/Tunnel/SegmentCoalescer.h"

namespace {

using veltrune::platform::Packet;

// A segment of one flow: IPv4 (DF), TCP ACK with a timestamp, `payload` bytes, at `seq`.
Packet segment(std::uint32_t seq, std::size_t payload) {
  Packet p(52 + payload, 0);
  const std::uint8_t head[52] = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 66, 0, 3, 10, 66, 0, 2,
                                 0x14, 0x51, 0x9c, 0x40, 0, 0, 0, 0, 0, 0, 0x02, 0x2b, 0x80, 0x10, 0x01, 0xf5,
                                 0, 0, 0, 0, 1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(p.data(), head, sizeof head);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8), p[11] = static_cast<std::uint8_t>(~sum);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrune::platform;
  if (size == 0) return 0;
  const bool overlay = data[0] & 1;
  std::vector<Packet> packets;
  std::uint32_t seq = 1000;
  for (std::size_t at = 1; at < size && packets.size() < 80;) {
    const std::size_t length = std::size_t{data[at]} * 23;
    ++at;
    const std::size_t take = std::min(length, size - at);
    if (overlay) {
      Packet p = segment(seq, length > 52 ? length - 52 : 1);
      seq += static_cast<std::uint32_t>(p.size() - 52);
      for (std::size_t i = 0; i < take && i < p.size(); ++i) p[i] ^= data[at + i];
      packets.push_back(std::move(p));
    } else {
      packets.emplace_back(data + at, data + at + take);
    }
    at += take;
  }

  const JoinedSegments joined = joinSegments(packets);
  if (joined.count > packets.size() || joined.count > JoinedSegments::kMaxSegments) std::abort();
  if (packets.empty() != (joined.count == 0)) std::abort();
  if (joined.count >= 2) {
    const Packet whole = assembleJoined(joined, packets);
    if (whole.size() > 65535 || whole.size() != static_cast<std::size_t>((whole[2] << 8) | whole[3])) std::abort();
    if (joined.offload.gsoType != VirtioNetHeader::kGsoTcpV4 || joined.offload.headerLength != joined.headerSize) std::abort();
    std::size_t payload = 0;
    for (std::size_t i = 0; i < joined.count; ++i) {
      const std::size_t piece = packets[i].size() - joined.headerSize;
      if (piece == 0 || piece > joined.offload.gsoSize || (i + 1 < joined.count && piece != joined.offload.gsoSize)) std::abort();
      if (std::memcmp(whole.data() + joined.headerSize + payload, packets[i].data() + joined.headerSize, piece) != 0) std::abort();
      payload += piece;
    }
  }
  if (joined.count >= 2) {
    // Split back by gso_size: the joined payload again, piece by piece.
    const Packet whole = assembleJoined(joined, packets);
    std::vector<Packet> pieces;
    if (!splitSegments(whole, joined.offload.gsoSize, pieces) || pieces.size() != joined.count) std::abort();
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].size() != packets[i].size()) std::abort();
  }
  for (std::size_t i = 0; i < packets.size() && i < 4; ++i) {
    std::vector<Packet> pieces;
    const std::uint16_t gso = size > 3 ? static_cast<std::uint16_t>(data[3] + 1) : 1;
    if (!splitSegments(packets[i], gso, pieces) && !pieces.empty()) std::abort();
    for (const auto& piece : pieces)
      if (piece.size() > packets[i].size() || piece.size() > 60 + 60 + gso) std::abort();
    Packet copy = packets[i];
    const std::size_t start = size > 2 ? data[1] : 20, offset = size > 2 ? data[2] : 16;
    (void)completeChecksum(copy, start, offset);
    if (copy.size() != packets[i].size()) std::abort();
  }
  return 0;
}
