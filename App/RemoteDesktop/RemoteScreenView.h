#pragma once
// The widget that shows the remote picture and captures the local user's mouse, wheel and keys.
// The picture is drawn with its aspect kept (letterboxed); pointer positions become normalised
// coordinates of the remote picture, (0, 0) at its top-left. Keys travel as HID usages taken from
// the key's X keycode (the event's native scan code), so the remote side gets the physical key
// whatever the local layout. Events are counted in the session's InputHealth and handed to onInput
// only while control is switched on. Main thread only.

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <set>

#include "App/RemoteDesktop/Protocol.h"

namespace veltrune::rd {

class InputHealth;
class VideoRenderer;

class RemoteScreenView : public QWidget {
  Q_OBJECT

 public:
  explicit RemoteScreenView(VideoRenderer& renderer, QWidget* parent = nullptr);

  std::function<void(const InputEvent&)> onInput;

  void setControlEnabled(bool enabled) { controlEnabled_ = enabled; }
  bool isControlEnabled() const { return controlEnabled_; }
  // The session's counters; the view sets their back reference to itself.
  void setHealth(InputHealth* health);

  // Where the video is drawn: the largest rectangle of the video's aspect centred in the bounds,
  // or the whole bounds while either size is zero.
  static QRectF videoRect(const QSizeF& bounds, const QSizeF& video);
  // A point in view coordinates as a position in the remote picture, each axis clamped to 0...1.
  static QPointF normalise(const QPointF& point, const QRectF& video);

  QRectF videoRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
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
  QPointF normalisedPosition(const QPointF& local) const;
  KeyModifiers modifiersFor(Qt::KeyboardModifiers qt) const;

  VideoRenderer& renderer_;
  InputHealth* health_ = nullptr;
  bool controlEnabled_ = true;
  bool capsLockOn_ = false;
  std::set<std::uint16_t> heldModifierUsages_;
};

}  // namespace veltrune::rd
