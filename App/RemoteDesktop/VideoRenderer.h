#pragma once
// Turns the host's H.264 stream into pictures: a videoConfig's parameter sets open a decoder,
// each videoFrame (one access unit, 4-byte NAL lengths) is handed to the decoding thread at once,
// and the newest decoded picture is kept as an RGB image for the screen view to draw. No queue of
// its own beyond what the decoding thread may hold (VideoDecoder): a picture is shown as soon as
// it is decoded, and one that is overtaken before the window takes it is skipped. Main thread
// only; decoding never runs on it.
//
// Sizes announced by the host bound what the decoder may allocate: frames whose own parameter
// sets or pictures have another size are dropped. Every picture it holds, decoded and converted,
// stays within one budget (VideoDecoder), and pictures are converted no larger than the display
// bound the screen view sets (the size it shows them at, in device pixels): image() may be smaller
// than videoSize(), which stays the stream's size for mapping positions.

#include <QImage>
#include <QObject>
#include <QSizeF>

#include <cstdint>
#include <memory>

#include "App/RemoteDesktop/Wire.h"

namespace veltrune::rd {

class LogBudget;
class VideoDecoder;

class VideoRenderer : public QObject {
  Q_OBJECT

 public:
  explicit VideoRenderer(QObject* parent = nullptr);
  ~VideoRenderer() override;

  // Installs a new stream format: checks the parameter sets and has the decoding thread open a
  // fresh decoder with them (dropping the frames not yet decoded; the last picture stays until the
  // next one). A config identical to the installed one changes nothing; a bad one is logged and
  // changes nothing. Both log lines come at most a few times in ten seconds, with a count of the
  // ones left out. Returns whether the format is installed.
  bool setFormat(const Bytes& sps, const Bytes& pps, std::uint32_t width, std::uint32_t height);

  // Hands one frame to the decoding thread. Dropped silently before the first good config. When a
  // frame fails to decode, the next one logs "display layer failed: …; flushing" (once until a
  // frame decodes again), flushes the decoder and is decoded after the flush.
  void enqueue(const Bytes& payload, std::int64_t ptsNanos);

  // No format, size zero, no picture.
  void reset();
  // The largest picture the window shows, in device pixels (an empty size: no bound but the
  // budget). Kept across formats and resets; a change converts the last picture again.
  void setDisplayBound(const QSize& devicePixels);

  bool hasFormat() const { return hasFormat_; }
  QSizeF videoSize() const { return videoSize_; }
  // The newest decoded picture (RGB32), fitted into the display bound; null before the first one
  // and after a reset.
  const QImage& image() const { return image_; }
  // The presentation time of image().
  std::int64_t lastPtsNanos() const { return lastPts_; }
  // Pictures decoded so far (by the decoding thread; not all of them need have been shown).
  std::uint64_t framesDecoded() const;

 signals:
  void frameReady();
  void formatChanged();

 private:
  void takePicture();

  struct Format {
    Bytes sps;
    Bytes pps;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Format&) const = default;
  };
  void logFormatLine(bool error, const std::string& line);

  bool hasFormat_ = false;
  Format format_;  // the installed one, while hasFormat_
  std::unique_ptr<LogBudget> formatLog_;
  QSizeF videoSize_{0, 0};
  QImage image_;
  std::int64_t lastPts_ = 0;
  // Last: its thread stops before anything it reports to goes.
  std::unique_ptr<VideoDecoder> decoder_;
};

}  // namespace veltrune::rd
