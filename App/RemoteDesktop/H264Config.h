#pragma once
// Checks the parameter sets of a videoConfig and builds the decoder's configuration record from
// them (the avcC layout: 4-byte NAL lengths, one SPS, one PPS).

#include <cstdint>
#include <optional>
#include <span>

#include "App/RemoteDesktop/Wire.h"

namespace veltrune::rd {

// Largest picture edge the viewer accepts from a host (8K is 7680; the cap leaves room).
inline constexpr std::uint32_t kMaxVideoEdge = 8192;

struct SpsSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const SpsSize&) const = default;
};

// What an SPS says that bounds the decoder's memory: the picture size after cropping, how many
// reference frames it keeps, its chroma format (0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4) and its
// bit depths.
struct SpsInfo {
  SpsSize size;
  std::uint32_t referenceFrames = 0;
  std::uint32_t chromaFormat = 1;
  std::uint32_t lumaBits = 8;
  std::uint32_t chromaBits = 8;
};

// What an SPS NAL unit (header byte included, emulation prevention still in) says; nothing when
// it is not a whole, well-formed SPS.
std::optional<SpsInfo> parseSps(std::span<const std::uint8_t> sps);
// The picture size alone.
std::optional<SpsSize> parseSpsSize(std::span<const std::uint8_t> sps);

// What one decoded picture of this SPS takes in the decoder: its planes with the decoder's row
// and column alignment, in one buffer with kPicturePadding bytes to spare. The decoder keeps this
// times the reference frames plus the picture being decoded.
inline constexpr std::uint64_t kPicturePadding = 16 + 64 - 1;
std::uint64_t decodedPictureBytes(const SpsInfo& sps);

// Nothing when the SPS or PPS is empty, is not a NAL unit of its type (7 and 8), does not parse,
// says a size other than the announced one, is too long for the record, or the size is 0 or above
// kMaxVideoEdge.
std::optional<Bytes> makeAvcConfigurationRecord(std::span<const std::uint8_t> sps,
                                                std::span<const std::uint8_t> pps,
                                                std::uint32_t width, std::uint32_t height);

}  // namespace veltrune::rd
