#pragma once
// The widget that shows the remote picture and captures the local user's mouse, wheel and keys.
// The picture is drawn with its aspect kept (letterboxed); pointer positions become normalised
// coordinates of the remote picture, (0, 0) at its top-left, from the stream's size whatever size
// the picture was converted to. The view tells the renderer its size in device pixels, so a
// stream larger than the window is converted to the size shown (and drawn pixel for pixel)
// instead of being scaled down here on every paint. Keys travel as HID usages taken from
// the key's X keycode (the event's native scan code), so the remote side gets the physical key
// whatever the local layout. Left-hand modifiers travel as the modifier set; right-hand ones as
// their own keys as well, so the host presses the very key (AltGr is Right Alt). Events are counted
// in the session's InputHealth and handed to onInput only while control is switched on. Pointer
// moves are tracked only while the view's window is the active one (a drag always).
//
// The view remembers which keys it sent down. Whenever it stops passing keys on (focus lost,
// control switched off, the window closing) it sends a key-up for each and releases the remote
// modifiers, or the host's X server would repeat a held key until the session ends. Main thread
// only.

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <set>

#include "App/RemoteDesktop/Protocol.h"

class QImage;
class QPainter;

namespace veltrune::rd {

class InputHealth;
class VideoRenderer;

class RemoteScreenView : public QWidget {
  Q_OBJECT

 public:
  explicit RemoteScreenView(VideoRenderer& renderer, QWidget* parent = nullptr);

  std::function<void(const InputEvent&)> onInput;

  // Switching control off first releases whatever the view had sent down.
  void setControlEnabled(bool enabled);
  bool isControlEnabled() const { return controlEnabled_; }
  // Sends a key-up for every key sent down and an empty modifier set, when anything is held on the
  // remote side. Not user input: bypasses the counters and the control switch. The window calls
  // it before it ends the session.
  void releaseRemoteKeys();
  // The session's counters; the view sets their back reference to itself.
  void setHealth(InputHealth* health);

  // Where the video is drawn: the largest rectangle of the video's aspect centred in the bounds,
  // or the whole bounds while either size is zero.
  static QRectF videoRect(const QSizeF& bounds, const QSizeF& video);
  // A point in view coordinates as a position in the remote picture, each axis clamped to 0...1.
  static QPointF normalise(const QPointF& point, const QRectF& video);

  QRectF videoRect() const;
  // Where a picture of `image` device pixels is drawn in `video` (view coordinates) at `dpr`: the
  // rectangle itself, or, when the picture was converted for it (each side within a pixel), the
  // picture's own size from the nearest device pixel, so it is drawn without scaling.
  static QRectF pictureTarget(const QRectF& video, const QSize& image, qreal dpr);
  // Draws `image` in `video` as the view does: pixel for pixel when it was converted for it,
  // else scaled smoothly.
  static void drawPicture(QPainter& painter, const QRectF& video, const QImage& image, qreal dpr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  bool event(QEvent* event) override;

 private:
  void send(const InputEvent& event);
  // Hands an event to onInput and keeps track of what is held on the remote side.
  void pass(const InputEvent& event);
  void releaseSentKeys();
  // Tells the renderer the size the view shows pictures at, in device pixels, when it changed.
  void updateDisplayBound();
  QPointF normalisedPosition(const QPointF& local) const;
  KeyModifiers modifiersFor(Qt::KeyboardModifiers qt) const;

  VideoRenderer& renderer_;
  InputHealth* health_ = nullptr;
  bool controlEnabled_ = true;
  bool capsLockOn_ = false;
  std::set<std::uint16_t> heldModifierUsages_;  // pressed here, whether or not passed on
  std::set<std::uint16_t> sentDown_;            // keys passed on as down and not yet up
  KeyModifiers sentModifiers_;                  // the modifier set last passed on
  QSize displayBound_;                          // last told to the renderer
};

}  // namespace veltrune::rd
