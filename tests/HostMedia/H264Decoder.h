/*
 * nalTypes() checks how an access unit is cut up without decoding it, while Decoder turns units
 * into pictures whose luma can be compared with the source. A Decoder carries its codec context
 * from call to call, so one stream's frames must go to one object in order.
 */
#pragma once
// A viewer's side of the video for tests: AVCC access units and parameter sets back into Annex B
// for libavcodec's H.264 decoder.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/Encoder/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace veltrune::test {

// Walks the 4-byte big-endian lengths and takes the low five bits of each unit's first byte. For
// example 0 0 0 2 0x65 0x88 has length 2 and gives {5}. A zero length, a length past the end or
// stray bytes at the end give {-1} alone, dropping the types found so far; empty input gives an
// empty list.
inline std::vector<int> nalTypes(const std::vector<uint8_t>& avcc) {
  std::vector<int> types;
  std::size_t at = 0;
  while (at + 4 <= avcc.size()) {
    const uint32_t n = (uint32_t(avcc[at]) << 24) | (uint32_t(avcc[at + 1]) << 16) | (uint32_t(avcc[at + 2]) << 8) | avcc[at + 3];
    at += 4;
    if (n == 0 || at + n > avcc.size()) return {-1};  // malformed
    types.push_back(avcc[at] & 0x1f);
    at += n;
  }
  if (at != avcc.size()) return {-1};
  return types;
}

// A viewer's path: parameter sets and AVCC units back into Annex B for libavcodec's decoder.
class Decoder {
 public:
  Decoder() {
    context_ = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    avcodec_open2(context_, nullptr, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }
  // Returns the decoded picture's luma or nothing.
  std::vector<uint8_t> decode(const EncodedFrame& in, int width, int height) {
    std::vector<uint8_t> annexB;
    auto put = [&](const uint8_t* nal, std::size_t n) {
      const uint8_t start[4] = {0, 0, 0, 1};
      annexB.insert(annexB.end(), start, start + 4);
      annexB.insert(annexB.end(), nal, nal + n);
    };
    // Parameter sets go in front because the slices cannot be decoded without them. Later frames
    // that bring none rely on those the context already holds.
    if (in.parameterSets) {
      put(in.parameterSets->sps.data(), in.parameterSets->sps.size());
      put(in.parameterSets->pps.data(), in.parameterSets->pps.size());
    }
    for (std::size_t at = 0; at + 4 <= in.avccData.size();) {
      const uint32_t n = (uint32_t(in.avccData[at]) << 24) | (uint32_t(in.avccData[at + 1]) << 16) |
                         (uint32_t(in.avccData[at + 2]) << 8) | in.avccData[at + 3];
      put(in.avccData.data() + at + 4, n);
      at += 4 + n;
    }
    // libavcodec may read a little past the end of its input, so zeroed padding follows the data.
    // It is left out of the packet's size below.
    annexB.resize(annexB.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(packet_);
    // The packet only borrows these bytes, so unreferencing it on the next call does not free
    // them.
    packet_->data = annexB.data();
    packet_->size = static_cast<int>(annexB.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    if (avcodec_send_packet(context_, packet_) < 0) return {};
    if (avcodec_receive_frame(context_, frame_) < 0) return {};
    std::vector<uint8_t> luma(static_cast<std::size_t>(width) * height);
    // Rows are copied one by one because the decoder's line size may be wider than the picture.
    // The result has no gaps: row y starts at y * width.
    for (int y = 0; y < height; ++y) std::memcpy(&luma[y * width], frame_->data[0] + y * frame_->linesize[0], width);
    return luma;
  }

 private:
  AVCodecContext* context_;
  AVFrame* frame_;
  AVPacket* packet_;
};


}  // namespace veltrune::test
