#include "TunnelCore/MuxFrame.h"

#include <cstring>
#include <string>

namespace veltrune::mux {

namespace {

class MuxCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "mux"; }
  std::string message(int value) const override {
    switch (static_cast<MuxError>(value)) {
      case MuxError::closed: return "session closed";
      case MuxError::payloadTooLarge: return "payload larger than 65535 bytes";
      case MuxError::queueFull: return "send queue full";
      case MuxError::peerDead: return "no heartbeat from the peer";
      case MuxError::peerClosed: return "peer closed the connection";
      case MuxError::writeTimedOut: return "send timed out";
      case MuxError::streamIDsExhausted: return "no stream id left";
    }
    return "unknown multiplexer error";
  }
};

}  // namespace

const std::error_category& muxCategory() {
  static const MuxCategory category;
  return category;
}

std::error_code make_error_code(MuxError e) { return {static_cast<int>(e), muxCategory()}; }

void encodeHeader(Command cmd, std::uint32_t streamID, std::size_t payloadSize,
                  std::array<std::uint8_t, kHeaderSize>& out) {
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(cmd);
  out[2] = static_cast<std::uint8_t>(payloadSize & 0xFF);
  out[3] = static_cast<std::uint8_t>((payloadSize >> 8) & 0xFF);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>((streamID >> (8 * i)) & 0xFF);
}

std::vector<std::uint8_t> encodeFrame(Command cmd, std::uint32_t streamID,
                                      std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload) return {};
  std::array<std::uint8_t, kHeaderSize> header{};
  encodeHeader(cmd, streamID, payload.size(), header);
  std::vector<std::uint8_t> frame(kHeaderSize + payload.size());
  std::memcpy(frame.data(), header.data(), kHeaderSize);
  if (!payload.empty()) std::memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  return frame;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  if (start_ > 0) {
    // Drop what was consumed before growing, so the buffer never keeps old frames alive.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

bool FrameReader::next(FrameHeader& header, std::span<const std::uint8_t>& payload) {
  const std::size_t available = buffer_.size() - start_;
  if (available < kHeaderSize) return false;
  const std::uint8_t* p = buffer_.data() + start_;
  const std::size_t length = static_cast<std::size_t>(p[2]) | (static_cast<std::size_t>(p[3]) << 8);
  if (available < kHeaderSize + length) return false;
  header.version = p[0];
  header.command = p[1];
  header.length = static_cast<std::uint16_t>(length);
  header.streamID = static_cast<std::uint32_t>(p[4]) | (static_cast<std::uint32_t>(p[5]) << 8) |
                    (static_cast<std::uint32_t>(p[6]) << 16) | (static_cast<std::uint32_t>(p[7]) << 24);
  payload = std::span<const std::uint8_t>(p + kHeaderSize, length);
  start_ += kHeaderSize + length;
  return true;
}

void FrameReader::clear() {
  buffer_.clear();
  start_ = 0;
}

}  // namespace veltrune::mux
