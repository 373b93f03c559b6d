#pragma once
// The multiplexer's frame on the wire: an 8-byte little-endian header (version, command, payload
// length, stream id) followed by the payload. Encoding and an incremental reader that never holds
// more than one frame's worth of bytes beyond what it was just given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace veltrune::mux {

enum class Command : std::uint8_t { syn = 0, fin = 1, psh = 2, nop = 3 };

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kMaxPayload = 0xFFFF;  // what the 16-bit length can say
inline constexpr std::uint8_t kVersion = 1;

struct FrameHeader {
  std::uint8_t version = kVersion;
  std::uint8_t command = 0;  // raw: unknown commands are read and skipped, not rejected
  std::uint16_t length = 0;
  std::uint32_t streamID = 0;
};

// Errors of the multiplexer, carried as std::error_code on the I/O paths.
enum class MuxError {
  closed = 1,         // the session is closed; nothing was sent
  payloadTooLarge,    // more than 65535 bytes cannot be described by the header
  queueFull,          // the send queue is over its limit; nothing was sent
  peerDead,           // no heartbeat from the peer within the dead-peer time
  peerClosed,         // the peer ended the TCP stream
  writeTimedOut,      // a send did not complete within the write time-out
  streamIDsExhausted, // no odd (client) or even (server) 32-bit id is left
};
const std::error_category& muxCategory();
std::error_code make_error_code(MuxError e);

// Writes the header for `payloadSize` bytes into `out`. The caller guarantees payloadSize <= 65535.
void encodeHeader(Command cmd, std::uint32_t streamID, std::size_t payloadSize,
                  std::array<std::uint8_t, kHeaderSize>& out);

// Header followed by the payload in one buffer; empty when the payload is over 65535 bytes.
std::vector<std::uint8_t> encodeFrame(Command cmd, std::uint32_t streamID,
                                      std::span<const std::uint8_t> payload);

// Reassembles frames from a byte stream cut anywhere. Each complete frame is handed over exactly
// once and in order. The buffer holds at most one partial frame (8 + 65535 bytes) plus the
// unconsumed rest of the last input, so a hostile peer cannot grow it.
class FrameReader {
 public:
  void append(std::span<const std::uint8_t> bytes);

  // The next complete frame, or false when more bytes are needed. The payload view stays valid
  // until the next call to append() or next().
  bool next(FrameHeader& header, std::span<const std::uint8_t>& payload);

  std::size_t buffered() const { return buffer_.size() - start_; }
  void clear();

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;  // first unconsumed byte; compacted on append
};

}  // namespace veltrune::mux

template <>
struct std::is_error_code_enum<veltrune::mux::MuxError> : std::true_type {};
