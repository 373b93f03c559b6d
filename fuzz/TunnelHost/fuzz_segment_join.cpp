// Joining TCP segments on packets a peer chose. The input is a run of packets, each a one-byte
// length (times 23, so runs reach the 65535-byte bound) and its bytes; with the first input
// byte odd, each packet's bytes are laid over a well-formed segment of one flow instead, so the
// fuzzer starts from runs that join and explores what breaks them, and with its second bit set too
// the checksums are made right again after that, so damage the checksums would catch is not all
// it finds. Whatever joins must be a packet the kernel can take and split back into exactly those
// segments' payloads, made only of segments whose checksums verify, with checksums true of its
// bytes; splitting any packet stays within it.

#include <cstdlib>
#include <cstring>

#include "Platform/Tunnel/SegmentCoalescer.h"

namespace {

using veltrune::platform::Packet;

// The ones' complement sum of bytes [from, to), big-endian words, from `start`.
std::uint16_t sum16(const Packet& p, std::size_t from, std::size_t to, std::uint32_t start = 0) {
  std::uint64_t sum = start;
  for (std::size_t i = from; i < to; i += 2) sum += (std::uint32_t{p[i]} << 8) | (i + 1 < to ? p[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
std::uint32_t tcpPseudo(const Packet& p) { return sum16(p, 12, 20) + 6u + static_cast<std::uint32_t>(p.size() - 20); }
bool checksumsVerify(const Packet& p) {
  return p.size() >= 40 && sum16(p, 0, 20) == 0xFFFF && sum16(p, 20, p.size(), tcpPseudo(p)) == 0xFFFF;
}
// The IPv4 header and TCP checksums of a packet laid out as IPv4 without options and TCP.
void fixChecksums(Packet& p) {
  if (p.size() < 40) return;
  p[10] = p[11] = 0;
  const std::uint16_t ip = static_cast<std::uint16_t>(~sum16(p, 0, 20));
  p[10] = static_cast<std::uint8_t>(ip >> 8), p[11] = static_cast<std::uint8_t>(ip);
  p[36] = p[37] = 0;
  const std::uint16_t tcp = static_cast<std::uint16_t>(~sum16(p, 20, p.size(), tcpPseudo(p)));
  p[36] = static_cast<std::uint8_t>(tcp >> 8), p[37] = static_cast<std::uint8_t>(tcp);
}

// A segment of one flow: IPv4 (DF), TCP ACK with a timestamp, `payload` bytes, at `seq`.
Packet segment(std::uint32_t seq, std::size_t payload) {
  Packet p(52 + payload, 0);
  const std::uint8_t head[52] = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, 6, 0, 0, 10, 66, 0, 3, 10, 66, 0, 2,
                                 0x14, 0x51, 0x9c, 0x40, 0, 0, 0, 0, 0, 0, 0x02, 0x2b, 0x80, 0x10, 0x01, 0xf5,
                                 0, 0, 0, 0, 1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(p.data(), head, sizeof head);
  p[2] = static_cast<std::uint8_t>(p.size() >> 8), p[3] = static_cast<std::uint8_t>(p.size());
  for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  fixChecksums(p);
  return p;
}

// The joined packet as the device takes it from the gathered write.
Packet gathered(const veltrune::platform::JoinedSegments& joined, const std::vector<Packet>& packets) {
  Packet whole(joined.headers.begin(), joined.headers.begin() + static_cast<std::ptrdiff_t>(joined.headerSize));
  for (std::size_t i = 0; i < joined.count; ++i)
    whole.insert(whole.end(), packets[i].begin() + static_cast<std::ptrdiff_t>(joined.headerSize), packets[i].end());
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrune::platform;
  if (size == 0) return 0;
  const bool overlay = data[0] & 1;
  const bool fix = overlay && (data[0] & 2);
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
      if (fix) fixChecksums(p);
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
    const Packet whole = gathered(joined, packets);
    if (whole.size() > 65535 || whole.size() != static_cast<std::size_t>((whole[2] << 8) | whole[3])) std::abort();
    if (joined.offload.gsoType != VirtioNetHeader::kGsoTcpV4 || joined.offload.headerLength != joined.headerSize) std::abort();
    if (!checksumsVerify(whole)) std::abort();
    std::size_t payload = 0;
    for (std::size_t i = 0; i < joined.count; ++i) {
      if (!checksumsVerify(packets[i])) std::abort();
      const std::size_t piece = packets[i].size() - joined.headerSize;
      if (piece == 0 || piece > joined.offload.gsoSize || (i + 1 < joined.count && piece != joined.offload.gsoSize)) std::abort();
      if (std::memcmp(whole.data() + joined.headerSize + payload, packets[i].data() + joined.headerSize, piece) != 0) std::abort();
      payload += piece;
    }
    // Split back by gso_size: the joined payload again, piece by piece.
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
