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

// The picture size an SPS NAL unit (header byte included, emulation prevention still in) says,
// after cropping; nothing when it is not a whole, well-formed SPS.
std::optional<SpsSize> parseSpsSize(std::span<const std::uint8_t> sps);

// Nothing when the SPS or PPS is empty, is not a NAL unit of its type (7 and 8), does not parse,
// says a size other than the announced one, is too long for the record, or the size is 0 or above
// kMaxVideoEdge.
std::optional<Bytes> makeAvcConfigurationRecord(std::span<const std::uint8_t> sps,
                                                std::span<const std::uint8_t> pps,
                                                std::uint32_t width, std::uint32_t height);

}  // namespace veltrune::rd
