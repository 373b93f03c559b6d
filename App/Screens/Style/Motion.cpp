#include "App/Screens/Style/Motion.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QResizeEvent>

namespace veltrune::screens {

namespace motion {

namespace {

bool on = true;

QEasingCurve bezier(qreal x1, qreal y1, qreal x2, qreal y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

// Drives `widget`'s opacity from `from` to `to`; `done` runs at the end (the effect is gone by
// then). The animation belongs to the widget and deletes itself once stopped.
void animateOpacity(QWidget* widget, qreal from, qreal to, int ms, std::function<void()> done = {}) {
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(from);
  widget->setGraphicsEffect(effect);
  auto* animation = new QVariantAnimation(widget);
  animation->setObjectName(QStringLiteral("fade"));
  animation->setDuration(ms);
  animation->setEasingCurve(easeInOut());
  animation->setStartValue(from);
  animation->setEndValue(to);
  QObject::connect(animation, &QVariantAnimation::valueChanged, effect,
                   [effect](const QVariant& v) { effect->setOpacity(v.toReal()); });
  QPointer<QGraphicsOpacityEffect> guard(effect);
  QObject::connect(animation, &QVariantAnimation::finished, widget, [widget, guard, done = std::move(done)] {
    // Painting without an effect is cheaper and sharper; a newer effect is left alone.
    if (guard && widget->graphicsEffect() == guard) widget->setGraphicsEffect(nullptr);
    if (done) done();
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// A picture of how a widget looked, fading out over its old place.
class FadeOverlay : public QWidget {
 public:
  FadeOverlay(const QPixmap& picture, QWidget* parent) : QWidget(parent), picture_(picture) {
    setObjectName(QStringLiteral("fadeOverlay"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setOpacity(qreal opacity) {
    opacity_ = opacity;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(opacity_);
    p.drawPixmap(0, 0, picture_);
  }

 private:
  QPixmap picture_;
  qreal opacity_ = 1.0;
};

// One cross-fade of a widget; a child of that widget, so a second one can finish the first.
class CrossFade : public QObject {
 public:
  CrossFade(QWidget* widget, FadeOverlay* overlay, int ms) : QObject(widget), widget_(widget), overlay_(overlay) {
    setObjectName(QStringLiteral("crossFade"));
    effect_ = new QGraphicsOpacityEffect(widget);
    effect_->setOpacity(0);
    widget->setGraphicsEffect(effect_);
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(ms);
    animation_->setEasingCurve(easeInOut());
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      if (effect_) effect_->setOpacity(v.toReal());
      if (overlay_) overlay_->setOpacity(1.0 - v.toReal());
    });
    connect(animation_, &QVariantAnimation::finished, this, &CrossFade::finish);
    animation_->start();
  }
  ~CrossFade() override { delete overlay_; }
  // Lands on the end state at once: the old picture gone, the widget fully shown.
  void finish() {
    animation_->stop();
    delete overlay_;
    if (effect_ && widget_->graphicsEffect() == effect_) widget_->setGraphicsEffect(nullptr);
    deleteLater();
    setParent(nullptr);  // no longer found as the widget's running cross-fade
  }

 private:
  QWidget* widget_;
  QPointer<FadeOverlay> overlay_;
  QPointer<QGraphicsOpacityEffect> effect_;
  QVariantAnimation* animation_;
};

}  // namespace

bool enabled() { return on; }
void setEnabled(bool value) { on = value; }

QEasingCurve easeInOut() { return bezier(0.42, 0, 0.58, 1); }
QEasingCurve easeOut() { return bezier(0, 0, 0.58, 1); }

void fadeIn(QWidget* widget, int ms) {
  if (!on || !widget->isVisible()) return;
  animateOpacity(widget, 0.0, 1.0, ms);
}

void fadeOutAndDelete(QWidget* widget, int ms) {
  widget->setObjectName(QString());  // no longer the widget its name stood for
  if (!on || !widget->isVisible()) {
    widget->hide();
    widget->deleteLater();
    return;
  }
  widget->setAttribute(Qt::WA_TransparentForMouseEvents);
  widget->raise();
  animateOpacity(widget, 1.0, 0.0, ms, [widget] {
    widget->hide();
    widget->deleteLater();
  });
}

void crossFade(QWidget* widget, int ms, const std::function<void()>& change) {
  if (auto* running = widget->findChild<CrossFade*>(QStringLiteral("crossFade"), Qt::FindDirectChildrenOnly))
    running->finish();
  QWidget* parent = widget->parentWidget();
  if (!on || !widget->isVisible() || !parent) {
    change();
    return;
  }
  // Only what the widget and its children paint: the background behind it is not part of the
  // change and would show as a flat box over a gradient.
  const qreal ratio = widget->devicePixelRatioF();
  QPixmap before(widget->size() * ratio);
  before.setDevicePixelRatio(ratio);
  before.fill(Qt::transparent);
  widget->render(&before, QPoint(), QRegion(), QWidget::DrawChildren);
  const QRect where = widget->geometry();
  change();
  auto* overlay = new FadeOverlay(before, parent);
  overlay->setGeometry(where);
  overlay->show();
  overlay->raise();
  new CrossFade(widget, overlay, ms);
}

}  // namespace motion

// --- RevealBox

RevealBox::RevealBox(QWidget* child, int gap, int ms, QWidget* parent) : QWidget(parent), child_(child), gap_(gap) {
  child_->setParent(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  slide_.setDuration(ms);
  slide_.setEasingCurve(motion::easeInOut());
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setProgress(v.toReal()); });
  connect(&slide_, &QVariantAnimation::finished, this, [this] {
    child_->setGraphicsEffect(nullptr);
    if (!revealed_) hide();
  });
}

int RevealBox::fullHeight() const {
  const QSize hint = child_->sizeHint().expandedTo(child_->minimumSize()).boundedTo(child_->maximumSize());
  return gap_ + hint.height();
}

QSize RevealBox::sizeHint() const {
  return {child_->sizeHint().width(), qRound(progress_ * fullHeight())};
}

void RevealBox::setRevealed(bool revealed) {
  if (revealed == revealed_ && (slide_.state() == QAbstractAnimation::Running || isHidden() != revealed)) return;
  revealed_ = revealed;
  const bool animate = motion::enabled() && parentWidget() && parentWidget()->isVisible();
  slide_.stop();
  if (!animate) {
    child_->setGraphicsEffect(nullptr);
    setProgress(revealed ? 1.0 : 0.0);
    setVisible(revealed);
    return;
  }
  if (revealed && isHidden()) setProgress(0.0);
  show();
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(child_->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(child_);
    child_->setGraphicsEffect(effect);
  }
  effect->setOpacity(progress_);
  slide_.setStartValue(progress_);
  slide_.setEndValue(revealed ? 1.0 : 0.0);
  slide_.start();
}

void RevealBox::setProgress(qreal progress) {
  progress_ = progress;
  if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(child_->graphicsEffect())) effect->setOpacity(progress);
  updateGeometry();
  placeChild();
}

void RevealBox::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeChild();
}

void RevealBox::placeChild() {
  // The child hangs from the box's bottom edge, so it comes in from above as the box grows.
  const int full = fullHeight();
  child_->setGeometry(0, height() - full + gap_, width(), full - gap_);
}

}  // namespace veltrune::screens
