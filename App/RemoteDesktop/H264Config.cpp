#include "App/RemoteDesktop/H264Config.h"

namespace veltrune::rd {

namespace {

// Reads the bits of an RBSP, skipping emulation-prevention bytes (00 00 03) as it goes.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool bit(std::uint32_t& out) {
    if (bitPos_ == 0) {
      if (!nextByte()) return false;
    }
    out = (current_ >> (7 - bitPos_)) & 1u;
    bitPos_ = (bitPos_ + 1) % 8;
    return true;
  }

  bool bits(int n, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      std::uint32_t b;
      if (!bit(b)) return false;
      out = out << 1 | b;
    }
    return true;
  }

  // Unsigned Exp-Golomb, at most 32 bits of value.
  bool ue(std::uint32_t& out) {
    int zeros = 0;
    for (;;) {
      std::uint32_t b;
      if (!bit(b)) return false;
      if (b) break;
      if (++zeros > 31) return false;
    }
    std::uint32_t rest;
    if (!bits(zeros, rest)) return false;
    out = static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + rest);
    return true;
  }

  bool se(std::int32_t& out) {
    std::uint32_t v;
    if (!ue(v)) return false;
    out = (v & 1) ? static_cast<std::int32_t>((v + 1) / 2) : -static_cast<std::int32_t>(v / 2);
    return true;
  }

 private:
  bool nextByte() {
    if (pos_ >= data_.size()) return false;
    std::uint8_t b = data_[pos_++];
    if (zeros_ >= 2 && b == 3) {
      zeros_ = 0;
      if (pos_ >= data_.size()) return false;
      b = data_[pos_++];
    }
    zeros_ = b == 0 ? zeros_ + 1 : 0;
    current_ = b;
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  int zeros_ = 0;
  std::uint8_t current_ = 0;
  int bitPos_ = 0;
};

bool hasChromaInfo(std::uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138:
    case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

bool skipScalingList(BitReader& r, int size) {
  std::int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      std::int32_t delta;
      if (!r.se(delta) || delta < -128 || delta > 127) return false;
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return true;
}

}  // namespace

std::optional<SpsInfo> parseSps(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || (sps[0] & 0x80) != 0 || (sps[0] & 0x1F) != 7) return std::nullopt;
  BitReader r(sps.subspan(1));
  std::uint32_t profile, constraints, level, id, v;
  if (!r.bits(8, profile) || !r.bits(8, constraints) || !r.bits(8, level)) return std::nullopt;
  if (!r.ue(id) || id > 31) return std::nullopt;
  std::uint32_t chroma = 1, separatePlanes = 0, depthLuma = 0, depthChroma = 0;
  if (hasChromaInfo(profile)) {
    if (!r.ue(chroma) || chroma > 3) return std::nullopt;
    if (chroma == 3 && !r.bit(separatePlanes)) return std::nullopt;
    std::uint32_t bypass, matrix;
    if (!r.ue(depthLuma) || depthLuma > 6 || !r.ue(depthChroma) || depthChroma > 6) return std::nullopt;
    if (!r.bit(bypass) || !r.bit(matrix)) return std::nullopt;
    if (matrix) {
      for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
        std::uint32_t present;
        if (!r.bit(present)) return std::nullopt;
        if (present && !skipScalingList(r, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  if (!r.ue(v) || v > 12) return std::nullopt;  // log2_max_frame_num_minus4
  std::uint32_t pocType;
  if (!r.ue(pocType) || pocType > 2) return std::nullopt;
  if (pocType == 0) {
    if (!r.ue(v) || v > 12) return std::nullopt;
  } else if (pocType == 1) {
    std::int32_t s;
    std::uint32_t cycle;
    if (!r.bit(v) || !r.se(s) || !r.se(s) || !r.ue(cycle) || cycle > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle; ++i)
      if (!r.se(s)) return std::nullopt;
  }
  std::uint32_t refs, gaps, widthMbs, heightUnits, frameMbsOnly;
  if (!r.ue(refs) || refs > 16 || !r.bit(gaps)) return std::nullopt;
  if (!r.ue(widthMbs) || !r.ue(heightUnits) || !r.bit(frameMbsOnly)) return std::nullopt;
  if (widthMbs >= kMaxVideoEdge / 16 || heightUnits >= kMaxVideoEdge / 16) return std::nullopt;
  if (!frameMbsOnly && !r.bit(v)) return std::nullopt;  // mb_adaptive_frame_field
  std::uint32_t direct8x8, cropping, cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (!r.bit(direct8x8) || !r.bit(cropping)) return std::nullopt;
  if (cropping && (!r.ue(cropLeft) || !r.ue(cropRight) || !r.ue(cropTop) || !r.ue(cropBottom))) return std::nullopt;
  std::uint32_t vui;
  if (!r.bit(vui)) return std::nullopt;

  const std::uint64_t width = (std::uint64_t{widthMbs} + 1) * 16;
  const std::uint64_t height = (2 - std::uint64_t{frameMbsOnly}) * (std::uint64_t{heightUnits} + 1) * 16;
  const bool monochrome = chroma == 0 || separatePlanes;
  const std::uint64_t unitX = monochrome ? 1 : (chroma == 3 ? 1 : 2);
  const std::uint64_t unitY = (monochrome ? 1 : (chroma == 1 ? 2 : 1)) * (2 - std::uint64_t{frameMbsOnly});
  const std::uint64_t cropX = unitX * (std::uint64_t{cropLeft} + cropRight);
  const std::uint64_t cropY = unitY * (std::uint64_t{cropTop} + cropBottom);
  if (cropX >= width || cropY >= height) return std::nullopt;
  // Field coding doubles the height the map units give.
  if (width - cropX > kMaxVideoEdge || height - cropY > kMaxVideoEdge) return std::nullopt;
  SpsInfo info;
  info.size = {static_cast<std::uint32_t>(width - cropX), static_cast<std::uint32_t>(height - cropY)};
  info.referenceFrames = refs;
  info.chromaFormat = chroma;
  info.lumaBits = 8 + depthLuma;
  info.chromaBits = 8 + depthChroma;
  return info;
}

std::optional<SpsSize> parseSpsSize(std::span<const std::uint8_t> sps) {
  const auto info = parseSps(sps);
  if (!info) return std::nullopt;
  return info->size;
}

std::uint64_t decodedPictureBytes(const SpsInfo& sps) {
  const auto alignUp = [](std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; };
  const std::uint64_t lumaSample = sps.lumaBits > 8 ? 2 : 1;
  const std::uint64_t chromaSample = sps.chromaBits > 8 ? 2 : 1;
  // A monochrome stream decodes into 4:2:0 pictures with flat chroma planes.
  const std::uint64_t chromaShiftX = sps.chromaFormat == 3 ? 0 : 1;
  const std::uint64_t chromaShiftY = sps.chromaFormat <= 1 ? 1 : 0;
  // The decoder's layout: width in whole macroblocks, widened until every plane's rows are
  // 64-byte multiples; height in pairs of macroblock rows plus two rows its motion compensation
  // reads past the end; and the padding of the buffer the planes share.
  std::uint64_t width = alignUp(sps.size.width, 16);
  while ((width * lumaSample) % 64 != 0 || ((width >> chromaShiftX) * chromaSample) % 64 != 0)
    width += width & ~(width - 1);
  const std::uint64_t height = alignUp(sps.size.height, 32) + 2;
  const std::uint64_t chromaRow = (width >> chromaShiftX) * chromaSample;
  return width * lumaSample * height + 2 * chromaRow * ((height + chromaShiftY) >> chromaShiftY) + kPicturePadding;
}

std::optional<Bytes> makeAvcConfigurationRecord(std::span<const std::uint8_t> sps,
                                                std::span<const std::uint8_t> pps,
                                                std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxVideoEdge || height > kMaxVideoEdge) return std::nullopt;
  if (sps.size() > 0xFFFF || pps.empty() || pps.size() > 0xFFFF) return std::nullopt;
  if ((pps[0] & 0x80) != 0 || (pps[0] & 0x1F) != 8) return std::nullopt;
  // The SPS must parse whole and describe the picture the host announced.
  const auto size = parseSpsSize(sps);
  if (!size || size->width != width || size->height != height) return std::nullopt;
  Bytes record;
  record.reserve(11 + sps.size() + pps.size());
  record.push_back(1);       // configuration version
  record.push_back(sps[1]);  // profile
  record.push_back(sps[2]);  // constraint flags
  record.push_back(sps[3]);  // level
  record.push_back(0xFF);    // 4-byte NAL lengths
  record.push_back(0xE1);    // one SPS
  record.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(sps.size()));
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);  // one PPS
  record.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(pps.size()));
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

}  // namespace veltrune::rd
