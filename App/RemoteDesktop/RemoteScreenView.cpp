#include "App/RemoteDesktop/RemoteScreenView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

#include "App/RemoteDesktop/ViewerSession.h"
#include "App/RemoteDesktop/KeyCodes.h"
#include "App/RemoteDesktop/VideoRenderer.h"

namespace veltrune::rd {

namespace {

const QColor kBackground = QColor::fromRgbF(0.08f, 0.08f, 0.08f, 1.0f);

constexpr std::uint16_t kCapsLockUsage = 57;

bool isModifierUsage(std::uint16_t usage) { return usage >= 224 && usage <= 231; }
// Right Control, Shift, Alt (AltGr) and Super.
bool isRightHandModifier(std::uint16_t usage) { return usage >= 228 && usage <= 231; }

std::uint64_t modifierBitOf(std::uint16_t usage) {
  switch (usage) {
    case 224: case 228: return KeyModifiers::control;
    case 225: case 229: return KeyModifiers::shift;
    case 226: case 230: return KeyModifiers::alt;
    case 227: case 231: return KeyModifiers::meta;
    default: return 0;
  }
}

MouseButton buttonOf(Qt::MouseButton button) {
  if (button == Qt::LeftButton) return MouseButton::left;
  if (button == Qt::RightButton) return MouseButton::right;
  return MouseButton::middle;  // every other button
}

float clamp01(double v) {
  if (!(v > 0)) return 0.0f;  // also NaN
  if (v > 1) return 1.0f;
  return static_cast<float>(v);
}

}  // namespace

RemoteScreenView::RemoteScreenView(VideoRenderer& renderer, QWidget* parent) : QWidget(parent), renderer_(renderer) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled, false);  // keys go to the remote machine, not to a local IME
  connect(&renderer_, &VideoRenderer::frameReady, this, qOverload<>(&QWidget::update));
}

void RemoteScreenView::setHealth(InputHealth* health) {
  health_ = health;
  if (health_) health_->view = this;
}

QRectF RemoteScreenView::videoRect(const QSizeF& bounds, const QSizeF& video) {
  if (video.width() > 0 && video.height() > 0 && bounds.width() > 0 && bounds.height() > 0) {
    const double s = std::min(bounds.width() / video.width(), bounds.height() / video.height());
    const double w = video.width() * s;
    const double h = video.height() * s;
    return QRectF(bounds.width() / 2 - w / 2, bounds.height() / 2 - h / 2, w, h);
  }
  return QRectF(QPointF(0, 0), bounds);
}

QPointF RemoteScreenView::normalise(const QPointF& p, const QRectF& r) {
  if (!(r.width() > 0) || !(r.height() > 0)) return QPointF(0, 0);
  // Qt's y grows downward, like the remote picture's.
  return QPointF(clamp01((p.x() - r.left()) / r.width()), clamp01((p.y() - r.top()) / r.height()));
}

QRectF RemoteScreenView::videoRect() const { return videoRect(QSizeF(size()), renderer_.videoSize()); }

QPointF RemoteScreenView::normalisedPosition(const QPointF& local) const { return normalise(local, videoRect()); }

QRectF RemoteScreenView::pictureTarget(const QRectF& video, const QSize& image, qreal dpr) {
  if (!(dpr > 0)) return video;
  if (std::abs(image.width() - video.width() * dpr) >= 1 || std::abs(image.height() - video.height() * dpr) >= 1)
    return video;
  const QPointF at(std::round(video.left() * dpr) / dpr, std::round(video.top() * dpr) / dpr);
  return QRectF(at, QSizeF(image) / dpr);
}

void RemoteScreenView::updateDisplayBound() {
  const qreal dpr = devicePixelRatioF();
  // At least a pixel: an empty size would lift the bound.
  const QSize bound(std::max(1, qRound(width() * dpr)), std::max(1, qRound(height() * dpr)));
  if (bound == displayBound_) return;
  displayBound_ = bound;
  renderer_.setDisplayBound(bound);
}

void RemoteScreenView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateDisplayBound();
}

void RemoteScreenView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateDisplayBound();
}

void RemoteScreenView::paintEvent(QPaintEvent*) {
  updateDisplayBound();  // the device pixel ratio changes with the screen, without a resize
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
  const QImage& image = renderer_.image();
  if (image.isNull()) return;
  drawPicture(painter, videoRect(), image, devicePixelRatioF());
}

void RemoteScreenView::drawPicture(QPainter& painter, const QRectF& video, const QImage& image, qreal dpr) {
  const QRectF target = pictureTarget(video, image.size(), dpr);
  // A picture converted for this size is drawn as it is; an older one (the window was resized and
  // the picture for the new size is not there yet) or a stream smaller than the view is scaled.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, target.size() * dpr != QSizeF(image.size()));
  painter.drawImage(target, image);
}

void RemoteScreenView::send(const InputEvent& event) {
  if (health_) {
    switch (event.value.index()) {
      case 0: ++health_->moves; break;
      case 1: case 2: case 3: ++health_->buttons; break;
      default: ++health_->keys; break;
    }
  }
  if (controlEnabled_) {
    pass(event);
  } else if (health_) {
    ++health_->blocked;
  }
}

void RemoteScreenView::pass(const InputEvent& event) {
  if (const auto* down = std::get_if<KeyDown>(&event.value)) {
    sentDown_.insert(down->usage);
    sentModifiers_ = down->modifiers;
  } else if (const auto* up = std::get_if<KeyUp>(&event.value)) {
    sentDown_.erase(up->usage);
    sentModifiers_ = up->modifiers;
  } else if (const auto* flags = std::get_if<FlagsChanged>(&event.value)) {
    sentModifiers_ = flags->modifiers;
  }
  if (onInput) onInput(event);
}

void RemoteScreenView::releaseSentKeys() {
  const std::set<std::uint16_t> down = std::exchange(sentDown_, {});
  for (const std::uint16_t usage : down) pass({KeyUp{usage, KeyModifiers{0}}});
}

void RemoteScreenView::releaseRemoteKeys() {
  if (sentDown_.empty() && sentModifiers_.rawValue == 0) return;
  releaseSentKeys();
  pass({FlagsChanged{KeyModifiers{0}}});
}

void RemoteScreenView::setControlEnabled(bool enabled) {
  if (controlEnabled_ && !enabled) releaseRemoteKeys();
  controlEnabled_ = enabled;
}

void RemoteScreenView::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  const QPointF p = normalisedPosition(event->position());
  send({MouseDown{buttonOf(event->button()), static_cast<float>(p.x()), static_cast<float>(p.y())}});
  event->accept();
}

void RemoteScreenView::mouseReleaseEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  const QPointF p = normalisedPosition(event->position());
  send({MouseUp{buttonOf(event->button()), static_cast<float>(p.x()), static_cast<float>(p.y())}});
  event->accept();
}

void RemoteScreenView::mouseMoveEvent(QMouseEvent* event) {
  event->accept();
  // X reports the pointer over an inactive window too; only a drag that began here goes on there.
  if (event->buttons() == Qt::NoButton && !isActiveWindow()) return;
  const QPointF p = normalisedPosition(event->position());
  send({MouseMove{static_cast<float>(p.x()), static_cast<float>(p.y())}});
}

void RemoteScreenView::wheelEvent(QWheelEvent* event) {
  const QPointF p = normalisedPosition(event->position());
  // Touchpads give pixels; a wheel gives notches of 120, each scrolled as 30 pixels.
  const bool precise = !event->pixelDelta().isNull();
  const double dx = precise ? event->pixelDelta().x() : event->angleDelta().x() / 120.0 * 30.0;
  const double dy = precise ? event->pixelDelta().y() : event->angleDelta().y() / 120.0 * 30.0;
  send({Scroll{static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(dx), static_cast<float>(dy)}});
  event->accept();
}

KeyModifiers RemoteScreenView::modifiersFor(Qt::KeyboardModifiers qt) const {
  KeyModifiers m;
  if (qt & Qt::ShiftModifier) m.rawValue |= KeyModifiers::shift;
  if (qt & Qt::ControlModifier) m.rawValue |= KeyModifiers::control;
  if (qt & Qt::AltModifier) m.rawValue |= KeyModifiers::alt;
  if (qt & Qt::MetaModifier) m.rawValue |= KeyModifiers::meta;
  for (const std::uint16_t usage : heldModifierUsages_) m.rawValue |= modifierBitOf(usage);
  if (capsLockOn_) m.rawValue |= KeyModifiers::capsLock;
  return m;
}

void RemoteScreenView::keyPressEvent(QKeyEvent* event) {
  event->accept();  // a key without a usage is dropped, not handed to other widgets
  const auto usage = HIDKeyboard::usageForXKeycode(event->nativeScanCode());
  if (!usage) return;
  if (isModifierUsage(*usage) || *usage == kCapsLockUsage) {
    if (event->isAutoRepeat()) return;
    if (*usage == kCapsLockUsage) capsLockOn_ = !capsLockOn_;
    else heldModifierUsages_.insert(*usage);
    if (isRightHandModifier(*usage)) send({KeyDown{*usage, modifiersFor({}), false}});
    else send({FlagsChanged{modifiersFor({})}});
    return;
  }
  send({KeyDown{*usage, modifiersFor(event->modifiers()), event->isAutoRepeat()}});
}

void RemoteScreenView::keyReleaseEvent(QKeyEvent* event) {
  event->accept();
  // X repeats a held key as release and press pairs; the remote side sees one key held down.
  if (event->isAutoRepeat()) return;
  const auto usage = HIDKeyboard::usageForXKeycode(event->nativeScanCode());
  if (!usage) return;
  if (isModifierUsage(*usage) || *usage == kCapsLockUsage) {
    if (*usage == kCapsLockUsage) return;  // the lock changed on the press
    heldModifierUsages_.erase(*usage);
    if (isRightHandModifier(*usage)) send({KeyUp{*usage, modifiersFor({})}});
    else send({FlagsChanged{modifiersFor({})}});
    return;
  }
  KeyModifiers m = modifiersFor(event->modifiers());
  send({KeyUp{*usage, m}});
}

bool RemoteScreenView::event(QEvent* event) {
  // Shortcuts of the window would otherwise take key combinations before the remote machine sees
  // them. Ctrl+Q and Ctrl+W stay with this program.
  if (event->type() == QEvent::ShortcutOverride && controlEnabled_) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool local = (key->modifiers() & Qt::ControlModifier) && (key->key() == Qt::Key_Q || key->key() == Qt::Key_W);
    if (!local && HIDKeyboard::usageForXKeycode(key->nativeScanCode())) {
      event->accept();
      return true;
    }
  }
  return QWidget::event(event);
}

bool RemoteScreenView::focusNextPrevChild(bool) {
  return false;  // Tab and Shift+Tab go to the remote machine
}

void RemoteScreenView::focusOutEvent(QFocusEvent* event) {
  // The key-ups of keys held now go to whichever widget has the focus, so everything sent down is
  // released here, the modifiers always.
  heldModifierUsages_.clear();
  releaseSentKeys();
  pass({FlagsChanged{KeyModifiers{0}}});
  QWidget::focusOutEvent(event);
}

}  // namespace veltrune::rd
