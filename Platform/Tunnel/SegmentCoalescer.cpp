#include "Platform/Tunnel/SegmentCoalescer.h"

#include <netinet/in.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstring>
#include <optional>

namespace veltrune::platform {
namespace {

constexpr std::size_t kIPv4HeaderSize = 20;
constexpr std::size_t kMaxIPv4Packet = 65535;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kPsh = 0x08;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store16(std::uint8_t* p, std::uint16_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
std::uint16_t swapBytes(std::uint16_t value) { return static_cast<std::uint16_t>((value << 8) | (value >> 8)); }

// Internet checksum arithmetic: `data` as big-endian 16-bit words (an odd last byte the high half
// of a word) added to `sum`, which is folded to 16 bits with end-around carry when read. The words
// are summed in the host's order, which ones' complement addition allows (the host-order sum is
// the big-endian one with its two bytes swapped), as 32-bit words into 64-bit accumulators: a
// 32-bit word is its two 16-bit halves modulo 0xFFFF, and no carry is lost before 2^32 additions,
// far past any packet. This runs over every byte that is joined: with SSE2, 32 bytes a round, each
// 32-bit lane widened to 64 bits, in two accumulators (about 1.7 times the plain loop's speed).
// The plain loops take what is left after it (all of it without SSE2), so every build runs them
// and the tests cover them wherever they run.
std::uint64_t addWords(std::uint64_t sum, const std::uint8_t* data, std::size_t size) {
  std::uint64_t wide = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i low = zero, high = zero;
  for (; size >= 32; data += 32, size -= 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(x, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(x, zero));
    low = _mm_add_epi64(low, _mm_unpacklo_epi32(y, zero));
    high = _mm_add_epi64(high, _mm_unpackhi_epi32(y, zero));
  }
  std::uint64_t lanes[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), low);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes + 2), high);
  wide = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
  std::uint64_t other = 0;
  for (; size >= 16; data += 16, size -= 16) {
    std::uint32_t words[4];
    std::memcpy(words, data, sizeof words);
    wide += std::uint64_t{words[0]} + words[2];
    other += std::uint64_t{words[1]} + words[3];
  }
  wide += other;
  for (; size >= 4; data += 4, size -= 4) {
    std::uint32_t word;
    std::memcpy(&word, data, sizeof word);
    wide += word;
  }
  if (size >= 2) {
    std::uint16_t word;
    std::memcpy(&word, data, sizeof word);
    wide += word;
    data += 2, size -= 2;
  }
  if (size == 1) {
    const std::uint8_t last[2] = {data[0], 0};
    std::uint16_t word;
    std::memcpy(&word, last, sizeof word);
    wide += word;
  }
  std::uint16_t folded = fold(wide);
  if constexpr (std::endian::native == std::endian::little) folded = swapBytes(folded);
  return sum + folded;
}

// The TCP pseudo-header of an IPv4 packet whose TCP part is `tcpLength` bytes long.
std::uint64_t pseudoHeader(const std::uint8_t* ip, std::size_t tcpLength) {
  return addWords(0, ip + 12, 8) + IPPROTO_TCP + tcpLength;
}

struct Segment {
  std::size_t tcpHeaderSize = 0;
  std::size_t payloadSize = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
};

// The packet as a segment that may be joined, or nothing.
std::optional<Segment> parseSegment(const Packet& packet) {
  const std::size_t size = packet.size();
  if (size < kIPv4HeaderSize + 20 || size > kMaxIPv4Packet) return std::nullopt;
  const std::uint8_t* ip = packet.data();
  if (ip[0] != 0x45) return std::nullopt;                     // IPv4 without options
  if (load16(ip + 2) != size) return std::nullopt;            // no padding, nothing missing
  if ((load16(ip + 6) & 0x3FFF) != 0) return std::nullopt;    // more fragments or an offset
  if (ip[9] != IPPROTO_TCP) return std::nullopt;
  // The joined header gets a new checksum, which must not make a broken header good.
  if (fold(addWords(0, ip, kIPv4HeaderSize)) != 0xFFFF) return std::nullopt;
  const std::uint8_t* tcp = ip + kIPv4HeaderSize;
  const std::size_t tcpHeaderSize = static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (tcpHeaderSize < 20 || kIPv4HeaderSize + tcpHeaderSize >= size) return std::nullopt;  // no data
  if ((tcp[12] & 0x0F) != 0) return std::nullopt;             // reserved bits, accurate ECN
  const std::uint8_t flags = tcp[13];
  if (flags != kAck && flags != (kAck | kPsh)) return std::nullopt;
  if (load16(tcp + 18) != 0) return std::nullopt;             // urgent pointer
  const bool timestampAlone = tcpHeaderSize == 32 && tcp[20] == 1 && tcp[21] == 1 && tcp[22] == 8 && tcp[23] == 10;
  if (tcpHeaderSize != 20 && !timestampAlone) return std::nullopt;
  return Segment{tcpHeaderSize, size - kIPv4HeaderSize - tcpHeaderSize, load32(tcp + 4), flags};
}

// Same flow and the same headers but for the IPv4 identification, length and checksum and the
// TCP sequence number, PSH and checksum (flags are checked by the caller).
bool sameHeaders(const Packet& a, const Packet& b, std::size_t tcpHeaderSize) {
  if (a[1] != b[1] || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8]) return false;  // TOS, DF, TTL
  if (std::memcmp(a.data() + 12, b.data() + 12, 8) != 0) return false;              // addresses
  const std::uint8_t* ta = a.data() + kIPv4HeaderSize;
  const std::uint8_t* tb = b.data() + kIPv4HeaderSize;
  return std::memcmp(ta, tb, 4) == 0 &&                                   // ports
         std::memcmp(ta + 8, tb + 8, 5) == 0 &&                           // acknowledgment, offset
         std::memcmp(ta + 14, tb + 14, 2) == 0 &&                         // window
         std::memcmp(ta + 20, tb + 20, tcpHeaderSize - 20) == 0;          // options
}

// The sum of a segment's TCP data, or nothing when the segment's checksum does not verify
// (pseudo-header, TCP header with its checksum, and data must come to all ones). A segment that
// fails goes into the device alone, where the kernel judges it: a joined packet's checksum is made
// from these sums, so it would vouch for the damage, and a kernel that forwards the joined packet
// checks nothing before it splits it again with fresh checksums.
std::optional<std::uint16_t> verifiedDataSum(const Packet& packet, std::size_t tcpHeaderSize) {
  const std::uint8_t* ip = packet.data();
  const std::size_t tcpLength = packet.size() - kIPv4HeaderSize;
  const std::size_t dataStart = kIPv4HeaderSize + tcpHeaderSize;  // even: the data's words stay words
  const std::uint16_t data = fold(addWords(0, ip + dataStart, packet.size() - dataStart));
  const std::uint64_t all = pseudoHeader(ip, tcpLength) + addWords(0, ip + kIPv4HeaderSize, tcpHeaderSize) + data;
  if (fold(all) != 0xFFFF) return std::nullopt;
  return data;
}

}  // namespace

JoinedSegments joinSegments(std::span<const Packet> packets) {
  JoinedSegments joined;
  if (packets.empty()) {
    joined.count = 0;
    return joined;
  }
  const auto first = parseSegment(packets[0]);
  if (!first) return joined;
  const std::size_t gsoSize = first->payloadSize;
  std::size_t total = packets[0].size();
  Segment last = *first;
  std::size_t count = 1;
  // The joined data's sum, each segment's data summed as it is taken; a segment whose data starts
  // on an odd byte of the joined data adds its sum with the bytes swapped.
  std::uint64_t dataSum = 0;
  while (count < packets.size() && count < JoinedSegments::kMaxSegments) {
    // PSH or a short segment ends a run, as the sender's own segmentation would have.
    if ((last.flags & kPsh) != 0 || last.payloadSize != gsoSize) break;
    const Packet& next = packets[count];
    const auto segment = parseSegment(next);
    if (!segment || segment->tcpHeaderSize != first->tcpHeaderSize || segment->payloadSize > gsoSize) break;
    if (segment->sequence != last.sequence + static_cast<std::uint32_t>(last.payloadSize)) break;
    if (!sameHeaders(packets[0], next, first->tcpHeaderSize)) break;
    if (total + segment->payloadSize > kMaxIPv4Packet) break;
    // Only now that a run would form is any data summed: a packet that goes alone never is.
    if (count == 1) {
      const auto sum = verifiedDataSum(packets[0], first->tcpHeaderSize);
      if (!sum) return joined;
      dataSum = *sum;
    }
    const auto sum = verifiedDataSum(next, first->tcpHeaderSize);
    if (!sum) break;
    dataSum += ((count * gsoSize) & 1) ? swapBytes(*sum) : *sum;
    total += segment->payloadSize;
    last = *segment;
    ++count;
  }
  if (count == 1) return joined;

  joined.count = count;
  joined.headerSize = kIPv4HeaderSize + first->tcpHeaderSize;
  std::uint8_t* ip = joined.headers.data();
  std::memcpy(ip, packets[0].data(), joined.headerSize);
  store16(ip + 2, static_cast<std::uint16_t>(total));
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<std::uint16_t>(~fold(addWords(0, ip, kIPv4HeaderSize))));

  std::uint8_t* tcp = ip + kIPv4HeaderSize;
  tcp[13] = static_cast<std::uint8_t>(kAck | (last.flags & kPsh));
  store16(tcp + 16, 0);
  const std::uint64_t sum = pseudoHeader(ip, total - kIPv4HeaderSize) + addWords(0, tcp, first->tcpHeaderSize) + dataSum;
  store16(tcp + 16, static_cast<std::uint16_t>(~fold(sum)));

  joined.offload.flags = 0;  // the checksum is complete and true of every byte joined
  joined.offload.gsoType = VirtioNetHeader::kGsoTcpV4;
  joined.offload.headerLength = static_cast<std::uint16_t>(joined.headerSize);
  joined.offload.gsoSize = static_cast<std::uint16_t>(gsoSize);
  return joined;
}

bool splitSegments(std::span<const std::uint8_t> packet, std::uint16_t gsoSize, std::vector<Packet>& out) {
  std::vector<Packet> none;
  return splitSegments(packet, gsoSize, out, none);
}

bool splitSegments(std::span<const std::uint8_t> packet, std::uint16_t gsoSize, std::vector<Packet>& out,
                   std::vector<Packet>& spare) {
  const std::size_t size = packet.size();
  if (gsoSize == 0 || size < kIPv4HeaderSize || size > kMaxIPv4Packet) return false;
  const std::uint8_t* ip = packet.data();
  const std::size_t ipHeaderSize = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
  if ((ip[0] >> 4) != 4 || ipHeaderSize < kIPv4HeaderSize || ip[9] != IPPROTO_TCP || load16(ip + 2) != size) return false;
  if (ipHeaderSize + 20 > size) return false;
  const std::uint8_t* tcp = ip + ipHeaderSize;
  const std::size_t headerSize = ipHeaderSize + static_cast<std::size_t>(tcp[12] >> 4) * 4;
  if (headerSize < ipHeaderSize + 20 || headerSize > size) return false;
  const std::size_t payload = size - headerSize;
  const std::uint16_t id = load16(ip + 4);
  const std::uint32_t sequence = load32(tcp + 4);
  const std::uint8_t flags = tcp[13];
  constexpr std::uint8_t kFin = 0x01, kCwr = 0x80;
  std::size_t index = 0;
  std::size_t offset = 0;
  do {  // a packet with no payload at all still goes out, once
    const std::size_t length = std::min<std::size_t>(gsoSize, payload - offset);
    const bool last = offset + length >= payload;
    Packet& segment = out.emplace_back(takeSpareBuffer(spare));
    segment.assign(ip, ip + headerSize);
    segment.insert(segment.end(), ip + headerSize + offset, ip + headerSize + offset + length);
    std::uint8_t* sip = segment.data();
    store16(sip + 2, static_cast<std::uint16_t>(segment.size()));
    store16(sip + 4, static_cast<std::uint16_t>(id + index));
    store16(sip + 10, 0);
    store16(sip + 10, static_cast<std::uint16_t>(~fold(addWords(0, sip, ipHeaderSize))));
    std::uint8_t* stcp = sip + ipHeaderSize;
    const std::uint32_t segmentSequence = sequence + static_cast<std::uint32_t>(offset);
    for (int i = 0; i < 4; ++i) stcp[4 + i] = static_cast<std::uint8_t>(segmentSequence >> (24 - 8 * i));
    // FIN and PSH belong to the last segment, CWR to the first, as the card would split them.
    stcp[13] = static_cast<std::uint8_t>(flags & ~((last ? 0 : kFin | kPsh) | (index == 0 ? 0 : kCwr)));
    store16(stcp + 16, 0);
    const std::size_t tcpLength = segment.size() - ipHeaderSize;
    store16(stcp + 16, static_cast<std::uint16_t>(~fold(pseudoHeader(sip, tcpLength) + addWords(0, stcp, tcpLength))));
    offset += length;
    ++index;
  } while (offset < payload);
  return true;
}

bool completeChecksum(Packet& packet, std::size_t start, std::size_t offset) {
  if (start > packet.size() || offset > packet.size() - start || packet.size() - start - offset < 2) return false;
  // The field holds the pseudo-header's sum; the data from `start` on is added to it.
  std::uint8_t* field = packet.data() + start + offset;
  const std::uint16_t partial = load16(field);
  store16(field, 0);
  const auto sum = static_cast<std::uint16_t>(~fold(addWords(partial, packet.data() + start, packet.size() - start)));
  store16(field, sum == 0 ? 0xFFFF : sum);  // UDP reads 0 as "no checksum"; TCP takes either
  return true;
}

}  // namespace veltrune::platform
