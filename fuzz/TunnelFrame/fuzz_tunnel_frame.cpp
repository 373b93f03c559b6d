// The frame reader on arbitrary byte streams cut into arbitrary pieces. The first input byte
// picks the piece size and the reader's cap; the rest is the stream.

#include <cstdlib>

#include "TunnelCore/TunnelCipher.h"
#include "TunnelCore/TunnelFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrune;
  if (size == 0) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3F);
  const std::size_t cap = (data[0] & 0x40) ? 1500 : kMaximumFrameLength;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  static const SymmetricKey key = makeDataKey("fuzz-key", 1, "identity", "10.0.0.1");

  TunnelFrameReader reader(cap);
  std::vector<std::uint8_t> plaintext;
  std::error_code error;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    error = reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)), [&](const FrameView& frame) {
      if (frame.nonce.size() != kFrameNonceSize || frame.sealed.size() < kFrameTagSize ||
          frame.sealed.size() + kFrameNonceSize > cap) {
        std::abort();
      }
      (void)openFrame(frame, key, plaintext);
    });
    if (reader.buffered() >= kFrameHeaderSize + cap) std::abort();  // more than one frame held
    if (error) break;
  }
  // A stream that lost step stays failed.
  if (error && !reader.feed(stream, [](const FrameView&) { std::abort(); })) std::abort();
  return 0;
}
