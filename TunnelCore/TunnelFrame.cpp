#include "TunnelCore/TunnelFrame.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace veltrune {
namespace {

class FrameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tunnel frame"; }
  std::string message(int value) const override {
    switch (static_cast<FrameError>(value)) {
      case FrameError::badMagic: return "Invalid packet header";
      case FrameError::lengthTooLong: return "frame length over the limit";
      case FrameError::plaintextTooLong: return "plaintext too long for one frame";
      case FrameError::bufferTooSmall: return "output buffer too small for the frame";
    }
    return "unknown frame error " + std::to_string(value);
  }
};

std::size_t lengthField(std::span<const std::uint8_t> header) {
  return (static_cast<std::size_t>(header[6]) << 8) | header[7];
}

FrameView viewOf(std::span<const std::uint8_t> frame) {
  FrameView view;
  view.version = frame[4];
  view.type = frame[5];
  view.nonce = frame.subspan(kFrameHeaderSize, kFrameNonceSize);
  view.sealed = frame.subspan(kFrameHeaderSize + kFrameNonceSize);
  return view;
}

}  // namespace

const std::error_category& frameCategory() noexcept {
  static const FrameCategory category;
  return category;
}

void writeFrameHeader(std::span<std::uint8_t, kFrameHeaderSize> out, FrameType type, std::uint16_t length) {
  std::copy(kTunnelMagic.begin(), kTunnelMagic.end(), out.begin());
  out[4] = kTunnelVersion;
  out[5] = static_cast<std::uint8_t>(type);
  out[6] = static_cast<std::uint8_t>(length >> 8);
  out[7] = static_cast<std::uint8_t>(length & 0xFF);
}

TunnelFrameReader::TunnelFrameReader(std::size_t maximumLength)
    : maximumLength_(std::clamp(maximumLength, kMinimumFrameLength, kMaximumFrameLength)) {}

void TunnelFrameReader::reset() {
  buffer_.clear();
  bufferDelivered_ = false;
  failed_ = {};
}

// Judges a frame's first bytes as soon as they arrive, so that a stream that lost step fails at
// once instead of waiting for a bogus length's worth of bytes that may never come.
std::error_code TunnelFrameReader::check(std::span<const std::uint8_t> prefix) const {
  const std::size_t magicBytes = std::min(prefix.size(), kTunnelMagic.size());
  if (std::memcmp(prefix.data(), kTunnelMagic.data(), magicBytes) != 0) return FrameError::badMagic;
  if (prefix.size() >= kFrameHeaderSize && lengthField(prefix) > maximumLength_) return FrameError::lengthTooLong;
  return {};
}

std::error_code TunnelFrameReader::next(std::span<const std::uint8_t>& bytes, FrameView& frame, bool& ready) {
  ready = false;
  if (failed_) return failed_;
  if (bufferDelivered_) {
    buffer_.clear();
    bufferDelivered_ = false;
  }

  const auto take = [&](std::size_t wanted) {
    const std::size_t n = std::min(wanted, bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
  };
  // A frame too short for a nonce and a tag cannot open. It is still a frame of the stream, so
  // it is consumed whole and dropped, and the next one is read.
  const auto tooShort = [](std::size_t total) { return total - kFrameHeaderSize < kMinimumFrameLength; };

  for (;;) {
    if (!buffer_.empty()) {
      // Complete the frame that an earlier piece started; it never grows past one frame.
      if (buffer_.size() < kFrameHeaderSize) take(kFrameHeaderSize - buffer_.size());
      if (const std::error_code error = check(buffer_)) return failed_ = error;
      if (buffer_.size() < kFrameHeaderSize) return {};
      const std::size_t total = kFrameHeaderSize + lengthField(buffer_);
      take(total - buffer_.size());
      if (buffer_.size() < total) return {};
      if (tooShort(total)) {
        buffer_.clear();
        continue;
      }
      frame = viewOf(buffer_);
      bufferDelivered_ = true;
      ready = true;
      return {};
    }

    if (bytes.empty()) return {};
    if (const std::error_code error = check(bytes)) return failed_ = error;
    if (bytes.size() >= kFrameHeaderSize) {
      const std::size_t total = kFrameHeaderSize + lengthField(bytes);
      if (bytes.size() >= total) {
        // Whole frame in the fed bytes: hand it over without copying.
        const auto whole = bytes.first(total);
        bytes = bytes.subspan(total);
        if (tooShort(total)) continue;
        frame = viewOf(whole);
        ready = true;
        return {};
      }
    }
    take(bytes.size());
    return {};
  }
}

}  // namespace veltrune
