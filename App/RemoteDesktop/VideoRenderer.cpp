#include "App/RemoteDesktop/VideoRenderer.h"

#include <string>

#include "App/RemoteDesktop/CodecLog.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "App/RemoteDesktop/VideoDecoder.h"

namespace veltrune::rd {

VideoRenderer::VideoRenderer(QObject* parent)
    : QObject(parent), formatLog_(std::make_unique<LogBudget>(5, std::chrono::seconds(10))) {
  // Runs on the decoding thread; the picture is taken on this object's thread. A call still
  // queued when the renderer goes is dropped with it.
  decoder_ = std::make_unique<VideoDecoder>(
      [this] { QMetaObject::invokeMethod(this, [this] { takePicture(); }, Qt::QueuedConnection); });
}

VideoRenderer::~VideoRenderer() = default;

std::uint64_t VideoRenderer::framesDecoded() const { return decoder_->framesDecoded(); }

void VideoRenderer::setDisplayBound(const QSize& devicePixels) {
  if (devicePixels.isEmpty()) {
    decoder_->setOutputBound(0, 0);
    return;
  }
  decoder_->setOutputBound(static_cast<std::uint32_t>(devicePixels.width()),
                           static_cast<std::uint32_t>(devicePixels.height()));
}

bool VideoRenderer::setFormat(const Bytes& sps, const Bytes& pps, std::uint32_t width, std::uint32_t height) {
  // A host may repeat its config (or flood it): the same parameter sets need no new decoder.
  if (hasFormat_ && format_.width == width && format_.height == height && format_.sps == sps && format_.pps == pps)
    return true;
  const int status = decoder_->configure(sps, pps, width, height);
  if (status < 0) {
    logFormatLine(true, "failed to build format description (" + std::to_string(status) + ")");
    return false;
  }
  hasFormat_ = true;
  format_ = Format{sps, pps, width, height};
  videoSize_ = QSizeF(width, height);
  logFormatLine(false, "video format set " + std::to_string(width) + "x" + std::to_string(height));
  emit formatChanged();
  return true;
}

void VideoRenderer::logFormatLine(bool error, const std::string& line) {
  std::uint64_t heldBack = 0;
  const bool admitted = formatLog_->admit(heldBack);
  if (heldBack > 0)
    remoteLog(RemoteLogLevel::warning, std::to_string(heldBack) + " more video format lines left out");
  if (admitted) remoteLog(error ? RemoteLogLevel::error : RemoteLogLevel::info, line);
}

void VideoRenderer::enqueue(const Bytes& payload, std::int64_t ptsNanos) {
  if (!hasFormat_) return;
  decoder_->decode(payload, ptsNanos);
}

void VideoRenderer::takePicture() {
  std::optional<DecodedPicture> picture = decoder_->takePicture();
  if (!picture || !picture->pixels) return;
  // The image owns the buffer, which gives its bytes back to the budget when the last copy goes.
  auto* pixels = new PixelBuffer(std::move(picture->pixels));
  image_ = QImage(
      pixels->get(), picture->width, picture->height, picture->stride, QImage::Format_RGB32,
      [](void* p) { delete static_cast<PixelBuffer*>(p); }, pixels);
  lastPts_ = picture->ptsNanos;
  emit frameReady();
}

void VideoRenderer::reset() {
  decoder_->reset();
  hasFormat_ = false;
  format_ = Format{};
  videoSize_ = QSizeF(0, 0);
  image_ = QImage();
  emit formatChanged();
  emit frameReady();
}

}  // namespace veltrune::rd
