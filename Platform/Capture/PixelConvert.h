#pragma once
// The screen's pixels (32-bit B, G, R, unused, as X11 delivers them on little-endian machines)
// into the encoder's planar YUV 4:2:0, BT.601 limited range, at the same size. Each chroma
// sample is the mean of its 2 × 2 pixels. This runs for every captured picture, so on x86-64 it
// works sixteen pixels at a time; elsewhere, and for the last columns of a row, plain code gives
// the same bytes.

#include <cstddef>
#include <cstdint>

namespace veltrune {

struct VideoFrame;

// `frame` is allocated at the picture's size (even width and height); `pixels` holds
// frame.height rows of frame.width pixels, `stride` bytes apart.
void convertBgr0ToYuv420(const uint8_t* pixels, std::size_t stride, VideoFrame& frame);

// The same conversion without vector instructions, for tests to compare against.
void convertBgr0ToYuv420Plain(const uint8_t* pixels, std::size_t stride, VideoFrame& frame);

}  // namespace veltrune
