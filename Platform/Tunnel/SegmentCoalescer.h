#pragma once
// Joins consecutive in-order segments of one TCP/IPv4 flow into one large packet, as a network
// card's receive offload would, so that a TUN device opened with IFF_VNET_HDR takes a run of
// segments in one write; the kernel treats the result as a segmentation-offload packet of
// gso_size segments and splits it again wherever it must.
//
// The input is whatever the peer sent: every length is checked against the buffer, and a packet
// that is not a plain, well-formed segment is never joined (it goes into the device as it came,
// where the kernel judges it). Nor is a segment whose TCP checksum does not verify: the joined
// packet carries one checksum for all its data, which a receiving kernel checks in place of the
// segments' own, and a kernel that forwards it (a subnet routed behind this machine) checks none
// before it splits it again with fresh checksums; a damaged segment joined would pass either way.
// Alone, it keeps its wrong checksum and is dropped wherever it is checked. Each joined segment's
// data is summed once, in the pass that checks it, and the joined checksum made from those sums.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune::platform {

// The offload header before every packet read from or written to a TUN device opened with
// IFF_VNET_HDR: struct virtio_net_hdr, which C++ cannot take from linux/virtio_net.h (a field
// there is named `class`). Host byte order, as the device's legacy header is.
struct VirtioNetHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr std::uint8_t kGsoNone = 0;        // VIRTIO_NET_HDR_GSO_NONE
  static constexpr std::uint8_t kGsoTcpV4 = 1;       // VIRTIO_NET_HDR_GSO_TCPV4
  std::uint8_t flags = 0;
  std::uint8_t gsoType = kGsoNone;
  std::uint16_t headerLength = 0;    // IP and TCP headers
  std::uint16_t gsoSize = 0;         // payload bytes of each segment
  std::uint16_t checksumStart = 0;   // with kNeedsChecksum: where the sum begins
  std::uint16_t checksumOffset = 0;  // and where from there it goes
};
static_assert(sizeof(VirtioNetHeader) == 10);

struct JoinedSegments {
  static constexpr std::size_t kMaxSegments = 64;
  // IPv4 without options, TCP without options or with a timestamp alone (all that is joined).
  static constexpr std::size_t kMaxHeaders = 20 + 32;

  // Packets taken from the front of the run: 1 means the first packet goes out as it is (the
  // other fields are then unset); more means the joined packet below replaces them.
  std::size_t count = 1;
  // The offload header of the joined packet (host byte order, as the device's legacy header).
  VirtioNetHeader offload{};
  // The joined packet's IPv4 and TCP headers; its payload is each joined packet's bytes from
  // headerSize on, in order.
  std::array<std::uint8_t, kMaxHeaders> headers{};
  std::size_t headerSize = 0;
};

// Looks at the front of `packets` and says how many of them join into one (at least 1 when
// `packets` is not empty) and, for more than one, the joined packet's headers. Joined are
// consecutive TCP/IPv4 segments (IPv4 without options, not fragmented, correct header checksum)
// of one flow, each with data and a TCP checksum that verifies, flags ACK alone (PSH allowed on
// the last), the same acknowledgment, window and options (none, or a timestamp alone, byte for
// byte the same), each starting where the one before ended; all but the last carry the first
// one's payload size and none after a shorter one; at most kMaxSegments and 65535 bytes in all.
// No data is summed before two segments could join: a packet that goes alone for any other
// reason costs no pass over its bytes.
JoinedSegments joinSegments(std::span<const Packet> packets);

// Splits a TCP/IPv4 packet that the kernel handed over with segmentation offload into segments of
// `gsoSize` payload bytes, appended to `out`: each with its own IPv4 id (counting up from the
// packet's), sequence number, total length and complete checksums; FIN and PSH on the last
// segment only, CWR on the first only. False, with nothing appended, when the packet is not
// TCP/IPv4 with lengths that fit it, or `gsoSize` is 0. The input comes from the local kernel.
bool splitSegments(std::span<const std::uint8_t> packet, std::uint16_t gsoSize, std::vector<Packet>& out);
// The same, each segment written into a buffer taken from `spare` (takeSpareBuffer) while it has
// any, so a reader that keeps its buffers splits without allocating.
bool splitSegments(std::span<const std::uint8_t> packet, std::uint16_t gsoSize, std::vector<Packet>& out,
                   std::vector<Packet>& spare);

// Fills in the TCP or UDP checksum of a packet the kernel handed over with only its pseudo-header
// sum (VirtioNetHeader::kNeedsChecksum): `start` is where the sum begins, `offset` where it goes from
// there. False when those positions do not fit the packet.
bool completeChecksum(Packet& packet, std::size_t start, std::size_t offset);

}  // namespace veltrune::platform
