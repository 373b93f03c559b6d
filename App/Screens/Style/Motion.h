#pragma once
// The screens' few animations: the design's curves, one switch for all of them, and the three
// moves the login screen makes (a fade in, a fade out of a widget that goes away, a cross-fade of
// a widget into its new state) plus a box that slides its child in from the top.
//
// Qt 6.4 publishes no reduced-motion preference of the desktop, so the switch is the only way to
// turn motion off (tests and screenshots do, so that no picture catches a frame mid-way). With it
// off every change lands at once.

#include <QEasingCurve>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

namespace veltrune::screens {

namespace motion {

bool enabled();
void setEnabled(bool on);

// The design's curves, as cubic Béziers: ease-in-out (0.42, 0, 0.58, 1) and ease-out (0, 0, 0.58, 1).
QEasingCurve easeInOut();
QEasingCurve easeOut();

// `widget` fades in from transparent over `ms`. Nothing when motion is off or it is not shown.
// The animation is a child of `widget` named "fade".
void fadeIn(QWidget* widget, int ms);
// `widget`, already out of its layout, stays where it is and fades out over `ms`, then is
// deleted; it takes no clicks meanwhile. Deleted at once (later in the event loop) when motion is
// off or it is not shown.
void fadeOutAndDelete(QWidget* widget, int ms);
// Runs `change` on `widget` and cross-fades from a picture of how it looked before into how it
// looks after: the picture fades out where the widget stood while the widget fades in. A running
// cross-fade of the same widget is finished first. The running one is a child of `widget` named
// "crossFade" holding its animation; the picture is a sibling of `widget` named "fadeOverlay".
void crossFade(QWidget* widget, int ms, const std::function<void()>& change);

}  // namespace motion

// Holds `child` below a gap of `gap` pixels. Revealing it grows the box from nothing while the
// child slides in from the top edge and fades in; hiding it runs the same backwards and then hides
// the box, so what stands below moves with it. Without motion (or while not shown) the box simply
// shows or hides.
class RevealBox : public QWidget {
  Q_OBJECT
 public:
  RevealBox(QWidget* child, int gap, int ms, QWidget* parent = nullptr);
  void setRevealed(bool revealed);
  QWidget* child() const { return child_; }
  // The slide, for tests that step through it.
  QVariantAnimation* animation() { return &slide_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int fullHeight() const;
  void setProgress(qreal progress);
  void placeChild();

  QWidget* child_;
  int gap_;
  bool revealed_ = true;
  qreal progress_ = 1.0;
  QVariantAnimation slide_;
};

}  // namespace veltrune::screens
