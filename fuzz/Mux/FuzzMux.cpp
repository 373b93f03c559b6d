// The multiplexer's frame reader on arbitrary bytes, cut into arbitrary pieces: every frame it
// hands over must re-encode to the bytes it came from, and the buffer must stay within one frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "TunnelCore/MuxFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrune::mux;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;  // first byte chooses how the stream is cut
  ++data;
  --size;
  FrameReader reader;
  std::size_t consumed = 0;
  FrameHeader header;
  std::span<const std::uint8_t> payload;
  for (std::size_t at = 0; at < size; at += piece) {
    const std::size_t n = size - at < piece ? size - at : piece;
    reader.append(std::span<const std::uint8_t>(data + at, n));
    while (reader.next(header, payload)) {
      if (payload.size() != header.length) std::abort();
      const auto frame = encodeFrame(static_cast<Command>(header.command), header.streamID, payload);
      // Same bytes as on the wire, apart from the version byte that we always write as 1.
      if (frame.size() != kHeaderSize + header.length) std::abort();
      if (std::memcmp(frame.data() + 1, data + consumed + 1, frame.size() - 1) != 0) std::abort();
      consumed += frame.size();
    }
    if (reader.buffered() > kHeaderSize + kMaxPayload + piece) std::abort();
    if (consumed + reader.buffered() != at + n) std::abort();
  }
  return 0;
}
