#pragma once
// Turns the host's H.264 stream into pictures: a videoConfig's parameter sets open a decoder,
// each videoFrame (one access unit, 4-byte NAL lengths) is decoded at once and the newest picture
// is kept as an RGB image for the screen view to draw. No queue of its own: a frame is shown as
// soon as it is decoded. Main thread only.
//
// Sizes announced by the host only describe the picture for layout; the decoder allocates from
// the stream itself, capped at 8192 pixels a side.

#include <QImage>
#include <QObject>
#include <QSizeF>

#include <cstdint>

#include "App/RemoteDesktop/Wire.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace veltrune::rd {

class VideoRenderer : public QObject {
  Q_OBJECT

 public:
  explicit VideoRenderer(QObject* parent = nullptr);
  ~VideoRenderer() override;

  // Installs a new stream format: checks the parameter sets and opens a fresh decoder with them
  // (dropping whatever the old one held). A bad config is logged and changes nothing. Returns
  // whether it was taken.
  bool setFormat(const Bytes& sps, const Bytes& pps, std::uint32_t width, std::uint32_t height);

  // Decodes one frame. Dropped silently before the first good config. A decoding failure is
  // logged once; the next failures stay quiet until a frame decodes again.
  void enqueue(const Bytes& payload, std::int64_t ptsNanos);

  // No format, size zero, no picture.
  void reset();

  bool hasFormat() const { return context_ != nullptr; }
  QSizeF videoSize() const { return videoSize_; }
  // The newest decoded picture (RGB32); null before the first one and after a reset.
  const QImage& image() const { return image_; }
  std::int64_t lastPtsNanos() const { return lastPts_; }
  std::uint64_t framesDecoded() const { return framesDecoded_; }

 signals:
  void frameReady();
  void formatChanged();

 private:
  void closeDecoder();
  void convert(const AVFrame* frame);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* scaler_ = nullptr;
  QSizeF videoSize_{0, 0};
  QImage image_;
  std::int64_t lastPts_ = 0;
  std::uint64_t framesDecoded_ = 0;
  bool decodeFailing_ = false;
};

}  // namespace veltrune::rd
