#include "App/RemoteDesktop/VideoRenderer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <string>

#include "App/RemoteDesktop/H264Config.h"
#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

namespace {

std::string averror(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
}

VideoRenderer::~VideoRenderer() {
  closeDecoder();
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  sws_freeContext(scaler_);
}

void VideoRenderer::closeDecoder() {
  avcodec_free_context(&context_);
  decodeFailing_ = false;
}

bool VideoRenderer::setFormat(const Bytes& sps, const Bytes& pps, std::uint32_t width, std::uint32_t height) {
  const auto record = makeAvcConfigurationRecord(sps, pps, width, height);
  int status = AVERROR_INVALIDDATA;
  AVCodecContext* context = nullptr;
  if (record) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (context) {
      context->extradata = static_cast<std::uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
      std::memcpy(context->extradata, record->data(), record->size());
      context->extradata_size = static_cast<int>(record->size());
      // A parameter set the decoder cannot read fails the open instead of being skipped.
      context->err_recognition |= AV_EF_EXPLODE;
      context->flags |= AV_CODEC_FLAG_LOW_DELAY;
      context->thread_type = FF_THREAD_SLICE;
      context->thread_count = 0;
      context->max_pixels = static_cast<std::int64_t>(kMaxVideoEdge) * kMaxVideoEdge;
      status = avcodec_open2(context, codec, nullptr);
    } else {
      status = AVERROR(ENOMEM);
    }
  }
  if (status < 0) {
    avcodec_free_context(&context);
    remoteLog(RemoteLogLevel::error, "failed to build format description (" + std::to_string(status) + ")");
    return false;
  }
  // The old decoder goes with everything it still held: the next picture comes from this config.
  closeDecoder();
  context_ = context;
  videoSize_ = QSizeF(width, height);
  remoteLog(RemoteLogLevel::info, "video format set " + std::to_string(width) + "x" + std::to_string(height));
  emit formatChanged();
  return true;
}

void VideoRenderer::enqueue(const Bytes& payload, std::int64_t ptsNanos) {
  if (!context_ || payload.empty() || payload.size() > static_cast<std::size_t>(INT32_MAX)) return;
  if (av_new_packet(packet_, static_cast<int>(payload.size())) < 0) return;
  std::memcpy(packet_->data, payload.data(), payload.size());
  packet_->pts = ptsNanos;
  int status = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  bool decoded = false;
  while (status >= 0) {
    status = avcodec_receive_frame(context_, frame_);
    if (status < 0) break;
    if (frame_->width > 0 && frame_->height > 0 && static_cast<std::uint32_t>(frame_->width) <= kMaxVideoEdge &&
        static_cast<std::uint32_t>(frame_->height) <= kMaxVideoEdge) {
      convert(frame_);
      decoded = true;
    }
    av_frame_unref(frame_);
  }
  if (status < 0 && status != AVERROR(EAGAIN) && status != AVERROR_EOF) {
    if (!decodeFailing_) remoteLog(RemoteLogLevel::error, "decode failed: " + averror(status));
    decodeFailing_ = true;
    return;
  }
  if (decoded) {
    decodeFailing_ = false;
    lastPts_ = ptsNanos;
    ++framesDecoded_;
    emit frameReady();
  }
}

void VideoRenderer::convert(const AVFrame* frame) {
  const int w = frame->width;
  const int h = frame->height;
  scaler_ = sws_getCachedContext(scaler_, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_RGB32,
                                 SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!scaler_) return;
  if (image_.width() != w || image_.height() != h || image_.format() != QImage::Format_RGB32)
    image_ = QImage(w, h, QImage::Format_RGB32);
  if (image_.isNull()) return;
  std::uint8_t* dst[4] = {image_.bits(), nullptr, nullptr, nullptr};
  int dstStride[4] = {static_cast<int>(image_.bytesPerLine()), 0, 0, 0};
  sws_scale(scaler_, frame->data, frame->linesize, 0, h, dst, dstStride);
}

void VideoRenderer::reset() {
  closeDecoder();
  videoSize_ = QSizeF(0, 0);
  image_ = QImage();
  emit formatChanged();
  emit frameReady();
}

}  // namespace veltrune::rd
