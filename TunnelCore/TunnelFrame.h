#pragma once
// The tunnel frame carried inside multiplexer PSH payloads:
//
//   offset 0   magic 98 65 32 12
//          4   version 02
//          5   type (01 handshake, 02 IP packet)
//          6   length, big-endian: bytes after the header = 12 + ciphertext + 16
//          8   nonce (12 bytes)
//         20   ciphertext, then the 16-byte Poly1305 tag
//
// and the reader that cuts frames out of a byte stream that arrives in arbitrary pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace veltrune {

inline constexpr std::array<std::uint8_t, 4> kTunnelMagic{0x98, 0x65, 0x32, 0x12};
inline constexpr std::uint8_t kTunnelVersion = 0x02;
enum class FrameType : std::uint8_t { handshake = 0x01, ipPacket = 0x02 };

inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kFrameNonceSize = 12;
inline constexpr std::size_t kFrameTagSize = 16;
// Header + nonce + tag: a frame is this much longer than its plaintext.
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + kFrameNonceSize + kFrameTagSize;
// Nonce + tag: no authentic frame can be shorter; the reader drops shorter ones unopened.
inline constexpr std::size_t kMinimumFrameLength = kFrameNonceSize + kFrameTagSize;
inline constexpr std::size_t kMaximumFrameLength = 0xFFFF;
inline constexpr std::size_t kMaximumFramePlaintext = kMaximumFrameLength - kMinimumFrameLength;

enum class FrameError : std::uint8_t {
  badMagic = 1,        // the stream is not (or no longer) tunnel frames
  lengthTooLong,       // length over the reader's cap
  plaintextTooLong,    // a builder was given more than kMaximumFramePlaintext bytes
  bufferTooSmall,      // a builder's output span cannot hold the frame
};

const std::error_category& frameCategory() noexcept;
inline std::error_code make_error_code(FrameError error) noexcept {
  return {static_cast<int>(error), frameCategory()};
}

// One complete frame; the spans point into the reader's buffer or the bytes being fed, and are
// valid only during the callback that receives them.
struct FrameView {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::span<const std::uint8_t> nonce;   // 12 bytes
  std::span<const std::uint8_t> sealed;  // ciphertext followed by the tag; at least 16 bytes
};

// Writes the 8-byte header. `length` is the byte count after the header.
void writeFrameHeader(std::span<std::uint8_t, kFrameHeaderSize> out, FrameType type, std::uint16_t length);

// Reassembles frames from a byte stream. Frames that arrive whole are handed over straight from
// the fed bytes; only an incomplete tail is copied, so the buffer never holds more than one
// frame (8 + cap bytes). Never reads past a frame.
//
// A frame whose length is under kMinimumFrameLength cannot open: it is consumed and dropped, and
// reading goes on with the next frame. A bad magic or a length over the cap is a hard error: the
// stream cannot be brought back in step, so `feed` returns the error, delivers nothing more and
// keeps returning it until `reset()`. The caller closes the connection, and resets (or replaces) the
// reader when it connects again. Not thread-safe: one reader per receiving thread.
class TunnelFrameReader {
 public:
  explicit TunnelFrameReader(std::size_t maximumLength = kMaximumFrameLength);

  // Calls onFrame(const FrameView&) for every complete frame in `bytes`, in order.
  template <class OnFrame>
  std::error_code feed(std::span<const std::uint8_t> bytes, OnFrame&& onFrame) {
    FrameView frame;
    for (;;) {
      bool ready = false;
      if (const std::error_code error = next(bytes, frame, ready)) return error;
      if (!ready) return {};
      onFrame(static_cast<const FrameView&>(frame));
    }
  }

  // Forgets buffered bytes and any earlier error.
  void reset();
  std::size_t buffered() const { return buffer_.size(); }
  std::size_t maximumLength() const { return maximumLength_; }

 private:
  // Takes bytes from the front of `bytes`; sets `ready` with `frame` when one is complete.
  std::error_code next(std::span<const std::uint8_t>& bytes, FrameView& frame, bool& ready);
  std::error_code check(std::span<const std::uint8_t> prefix) const;

  std::size_t maximumLength_;
  std::vector<std::uint8_t> buffer_;  // an incomplete frame's first bytes
  bool bufferDelivered_ = false;      // buffer_ held the frame last handed out; clear it next
  std::error_code failed_;
};

}  // namespace veltrune

template <>
struct std::is_error_code_enum<veltrune::FrameError> : std::true_type {};
