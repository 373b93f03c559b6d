#pragma once
// A small H.264 stream made with libx264 for the renderer's tests: pictures of one colour or of
// four quadrants, the parameter sets apart and each access unit in the wire's form (4-byte
// big-endian NAL lengths).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <cstdint>
#include <vector>

namespace veltrune::rd::test {

struct H264Stream {
  std::vector<std::uint8_t> sps;
  std::vector<std::uint8_t> pps;
  std::vector<std::vector<std::uint8_t>> frames;  // AVCC access units
  bool ok = false;
};

// Y, Cb, Cr of a colour (limited range, BT.601).
struct Yuv {
  std::uint8_t y, cb, cr;
};

// Pictures of four quadrants: top-left, top-right, bottom-left, bottom-right. `refs` reference
// frames (libx264's preset when negative) and `bFrames` B-frames between the others.
inline H264Stream makeQuadrantH264Stream(int width, int height, int count, const Yuv (&quadrants)[4], int refs = -1,
                                         int bFrames = 0) {
  H264Stream out;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) return out;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = {1, 30};
  ctx->framerate = {30, 1};
  ctx->gop_size = 30;
  ctx->max_b_frames = bFrames;
  if (refs >= 0) ctx->refs = refs;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  if (bFrames == 0) av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return out;
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();

  auto take = [&](const AVPacket* p) {
    // Annex B: split at start codes; parameter sets go apart, the rest into one access unit.
    std::vector<std::uint8_t> unit;
    const std::uint8_t* d = p->data;
    const int n = p->size;
    int i = 0;
    auto startCodeAt = [&](int at) { return at + 3 <= n && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1; };
    while (i < n) {
      if (!startCodeAt(i)) {
        ++i;
        continue;
      }
      const int begin = i + 3;
      int end = begin;
      while (end < n && !startCodeAt(end)) ++end;
      int nalEnd = end;
      if (end < n && nalEnd > begin && d[nalEnd - 1] == 0) --nalEnd;  // 4-byte start code's zero
      const std::vector<std::uint8_t> nal(d + begin, d + nalEnd);
      const int type = nal.empty() ? 0 : nal[0] & 0x1F;
      if (type == 7) {
        out.sps = nal;
      } else if (type == 8) {
        out.pps = nal;
      } else if (!nal.empty()) {
        const auto len = static_cast<std::uint32_t>(nal.size());
        unit.insert(unit.end(), {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
        unit.insert(unit.end(), nal.begin(), nal.end());
      }
      i = end;
    }
    out.frames.push_back(std::move(unit));
  };

  for (int k = 0; k <= count; ++k) {
    AVFrame* send = nullptr;
    if (k < count) {
      av_frame_make_writable(frame);
      // Plane p of h rows of w samples; each row in two halves.
      const auto fill = [&](int p, int w, int h, std::uint8_t Yuv::*sample) {
        for (int row = 0; row < h; ++row) {
          const Yuv* half = &quadrants[row < h / 2 ? 0 : 2];
          std::uint8_t* line = frame->data[p] + row * frame->linesize[p];
          std::fill_n(line, w / 2, half[0].*sample);
          std::fill_n(line + w / 2, w - w / 2, half[1].*sample);
        }
      };
      fill(0, width, height, &Yuv::y);
      fill(1, width / 2, height / 2, &Yuv::cb);
      fill(2, width / 2, height / 2, &Yuv::cr);
      frame->pts = k;
      send = frame;
    }
    avcodec_send_frame(ctx, send);
    while (avcodec_receive_packet(ctx, packet) == 0) {
      take(packet);
      av_packet_unref(packet);
    }
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  out.ok = !out.sps.empty() && !out.pps.empty() && !out.frames.empty();
  return out;
}

// Solid pictures of one colour.
inline H264Stream makeH264Stream(int width, int height, int count, std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                                 int refs = -1, int bFrames = 0) {
  const Yuv c{y, cb, cr};
  const Yuv quadrants[4] = {c, c, c, c};
  return makeQuadrantH264Stream(width, height, count, quadrants, refs, bFrames);
}

// One access unit in the wire's form: the stream's SPS and PPS (as a host may repeat them inside
// a key frame) in front of frame `index`.
inline std::vector<std::uint8_t> withParameterSets(const H264Stream& s, std::size_t index) {
  std::vector<std::uint8_t> out;
  for (const std::vector<std::uint8_t>* nal : {&s.sps, &s.pps}) {
    const auto n = static_cast<std::uint32_t>(nal->size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal->begin(), nal->end());
  }
  out.insert(out.end(), s.frames[index].begin(), s.frames[index].end());
  return out;
}

}  // namespace veltrune::rd::test
