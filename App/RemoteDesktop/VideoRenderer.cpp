#include "App/RemoteDesktop/VideoRenderer.h"

#include <string>

#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/VideoDecoder.h"

namespace veltrune::rd {

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent) {
  // Runs on the decoding thread; the picture is taken on this object's thread. A call still
  // queued when the renderer goes is dropped with it.
  decoder_ = std::make_unique<VideoDecoder>(
      [this] { QMetaObject::invokeMethod(this, [this] { takePicture(); }, Qt::QueuedConnection); });
}

VideoRenderer::~VideoRenderer() = default;

std::uint64_t VideoRenderer::framesDecoded() const { return decoder_->framesDecoded(); }

bool VideoRenderer::setFormat(const Bytes& sps, const Bytes& pps, std::uint32_t width, std::uint32_t height) {
  const int status = decoder_->configure(sps, pps, width, height);
  if (status < 0) {
    remoteLog(RemoteLogLevel::error, "failed to build format description (" + std::to_string(status) + ")");
    return false;
  }
  hasFormat_ = true;
  videoSize_ = QSizeF(width, height);
  remoteLog(RemoteLogLevel::info, "video format set " + std::to_string(width) + "x" + std::to_string(height));
  emit formatChanged();
  return true;
}

void VideoRenderer::enqueue(const Bytes& payload, std::int64_t ptsNanos) {
  if (!hasFormat_) return;
  decoder_->decode(payload, ptsNanos);
}

void VideoRenderer::takePicture() {
  std::optional<DecodedPicture> picture = decoder_->takePicture();
  if (!picture || !picture->pixels) return;
  std::uint8_t* pixels = picture->pixels.release();
  image_ = QImage(
      pixels, picture->width, picture->height, picture->stride, QImage::Format_RGB32,
      [](void* p) { PixelBufferDeleter{}(static_cast<std::uint8_t*>(p)); }, pixels);
  lastPts_ = picture->ptsNanos;
  emit frameReady();
}

void VideoRenderer::reset() {
  decoder_->reset();
  hasFormat_ = false;
  videoSize_ = QSizeF(0, 0);
  image_ = QImage();
  emit formatChanged();
  emit frameReady();
}

}  // namespace veltrune::rd
