#include "App/Screens/Style/Widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

#include "App/Screens/Style/Style.h"

namespace veltrune::screens {

QColor resolve(ColorRole role, const QPalette& palette) {
  switch (role) {
    case ColorRole::primary: return style::primary(palette);
    case ColorRole::secondary: return style::secondary(palette);
    case ColorRole::tertiary: return style::tertiary(palette);
    case ColorRole::accent: return style::accent(palette);
    case ColorRole::red: return style::red();
    case ColorRole::green: return style::green();
    case ColorRole::orange: return style::orange();
    case ColorRole::white: return Qt::white;
  }
  return style::primary(palette);
}

// --- TextLabel

TextLabel::TextLabel(const QString& text, const QFont& font, ColorRole role, QWidget* parent)
    : QWidget(parent), text_(text), role_(role) {
  setFont(font);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TextLabel::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  if (!wrap_ && elide_ != Qt::ElideNone) {
    // One elided line is as high as the font whatever it says, and its width hint is ignored:
    // a new text needs no new layout (values that change every second, like the online time).
    elidedWidth_ = -1;
    update();
    return;
  }
  changed();
}

void TextLabel::setRole(ColorRole role) {
  if (role == role_) return;
  role_ = role;
  update();
}

void TextLabel::setWrap(bool wrap) {
  wrap_ = wrap;
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(wrap);
  if (!wrap) policy.setVerticalPolicy(QSizePolicy::Fixed);
  setSizePolicy(policy);
  changed();
}

void TextLabel::setElide(Qt::TextElideMode mode) {
  elide_ = mode;
  if (mode != Qt::ElideNone) setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  changed();
}

void TextLabel::setAlignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void TextLabel::changed() {
  elidedWidth_ = -1;
  updateGeometry();
  update();
}

void TextLabel::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) elidedWidth_ = -1;
  QWidget::changeEvent(event);
}

QString TextLabel::shownText() const {
  if (wrap_ || elide_ == Qt::ElideNone) return text_;
  if (elidedWidth_ != width()) {
    elided_ = fontMetrics().elidedText(text_, elide_, width());
    elidedWidth_ = width();
  }
  return elided_;
}

QSize TextLabel::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  if (wrap_) {
    const int w = qMin(fm.horizontalAdvance(text_) + 1, 320);
    return {w, heightForWidth(w)};
  }
  return {fm.horizontalAdvance(text_) + 1, fm.height()};
}

QSize TextLabel::minimumSizeHint() const {
  const QFontMetrics fm = fontMetrics();
  if (wrap_) return {fm.horizontalAdvance(QStringLiteral("四个汉字")), fm.height()};
  if (elide_ != Qt::ElideNone) return {fm.horizontalAdvance(QStringLiteral("…")) * 3, fm.height()};
  return sizeHint();
}

int TextLabel::heightForWidth(int width) const {
  if (!wrap_) return fontMetrics().height();
  const QRect r = fontMetrics().boundingRect(QRect(0, 0, qMax(1, width), 100000),
                                             Qt::TextWordWrap | Qt::AlignLeft, text_);
  return qMax(fontMetrics().height(), r.height());
}

void TextLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(resolve(role_, palette()));
  p.setFont(font());
  if (wrap_) {
    p.drawText(rect(), int(alignment_ & ~Qt::AlignVCenter) | Qt::AlignTop | Qt::TextWordWrap, text_);
  } else {
    p.drawText(rect(), int(alignment_) | Qt::TextSingleLine, shownText());
  }
}

// --- SymbolView

SymbolView::SymbolView(const QString& name, int size, ColorRole role, QWidget* parent, int frame)
    : QWidget(parent), name_(name), size_(size), frame_(frame > 0 ? frame : size), role_(role) {
  setFixedSize(sizeHint());
}

void SymbolView::setRole(ColorRole role) {
  role_ = role;
  update();
}

void SymbolView::setSymbol(const QString& name) {
  name_ = name;
  update();
}

QSize SymbolView::sizeHint() const { return {frame_, size_}; }

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QPixmap pm = style::symbol(name_, size_, resolve(role_, palette()), devicePixelRatioF());
  p.drawPixmap(QPointF((width() - size_) / 2.0, (height() - size_) / 2.0), pm);
}

// --- Spinner

Spinner::Spinner(int size, ColorRole role, QWidget* parent)
    : QWidget(parent), size_(size), role_(role) {
  setFixedSize(size, size);
  timer_.setInterval(80);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void Spinner::showEvent(QShowEvent*) { timer_.start(); }
void Spinner::hideEvent(QHideEvent*) { timer_.stop(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor color = resolve(role_, palette());
  const qreal w = qMax(1.5, size_ / 9.0);
  const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
  p.setPen(QPen(style::withAlpha(color, 0.25), w));
  p.drawEllipse(r);
  p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(r, -angle_ * 16, 100 * 16);
}

// --- Card

Card::Card(qreal radius, ColorFn fill, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)) {}

void Card::setBorder(ColorFn color, qreal width) {
  border_ = std::move(color);
  borderWidth_ = width;
  update();
}

void Card::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const int edge = int(std::ceil(radius_ + borderWidth_)) + 1;
  if (fill_ && rect().adjusted(edge, edge, -edge, -edge).contains(event->rect())) {
    // Only the inside is to be painted again (a line of text in the card changed): no corner or
    // border reaches it, so the fill alone will do, without building the rounded outline.
    p.fillRect(event->rect(), fill_(palette()));
    return;
  }
  p.setRenderHint(QPainter::Antialiasing);
  const qreal inset = borderWidth_ / 2.0;
  const QRectF r = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  QPainterPath path;
  path.addRoundedRect(r, radius_, radius_);
  if (fill_) p.fillPath(path, fill_(palette()));
  if (border_ && borderWidth_ > 0) {
    p.setPen(QPen(border_(palette()), borderWidth_));
    p.drawPath(path);
  }
}

// --- LinkButton

LinkButton::LinkButton(const QString& text, const QFont& font, QWidget* parent)
    : QPushButton(text, parent) {
  setFont(font);
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void LinkButton::setSymbol(const QString& name) {
  symbol_ = name;
  updateGeometry();
}

QSize LinkButton::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  int w = fm.horizontalAdvance(text()) + 2;
  if (!symbol_.isEmpty()) w += fm.height() + 2;
  return {w, fm.height() + 4};
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor color = style::accent(palette());
  if (!isEnabled()) color = style::withAlpha(color, 0.5);
  if (isDown()) color = color.darker(130);
  int x = 0;
  if (!symbol_.isEmpty()) {
    const int s = fontMetrics().height() - 2;
    p.drawPixmap(QPointF(0, (height() - s) / 2.0), style::symbol(symbol_, s, color, devicePixelRatioF()));
    x = s + 2;
  }
  p.setPen(color);
  p.setFont(font());
  p.drawText(rect().adjusted(x, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
  if (hasFocus()) {
    p.setPen(QPen(style::withAlpha(color, 0.5), 1, Qt::DotLine));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

// --- IconButton

IconButton::IconButton(const QString& symbol, int size, QWidget* parent)
    : QToolButton(parent), symbol_(symbol), size_(size) {
  setAutoRaise(true);
  setFixedSize(size + 8, size + 6);
  setCursor(Qt::PointingHandCursor);
}

void IconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (isEnabled() && (underMouse() || isDown())) {
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    p.fillPath(path, style::quaternary(palette()));
  }
  QColor color = isEnabled() ? style::accent(palette()) : style::tertiary(palette());
  p.drawPixmap(QPointF((width() - size_) / 2.0, (height() - size_) / 2.0),
               style::symbol(symbol_, size_, color, devicePixelRatioF()));
}

// --- ProminentButton

ProminentButton::ProminentButton(const QString& text, int height, QWidget* parent)
    : QPushButton(text, parent), height_(height) {
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ProminentButton::setTint(ColorRole role) {
  tint_ = role;
  update();
}

QSize ProminentButton::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + height_ + 8, height_};
}

void ProminentButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(isEnabled() ? 1.0 : 0.45);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  // A translucent role colour (the secondary one is) is painted over the window, so the fill is
  // what the eye sees and the text can be chosen against it.
  QColor fill = style::over(resolve(tint_, palette()), style::windowBackground(palette()));
  if (isDown()) fill = fill.darker(115);
  p.fillPath(path, fill);
  // The accent has the palette's own text colour; other fills get whichever reads on them.
  const QColor text = tint_ == ColorRole::accent ? palette().color(QPalette::HighlightedText) : style::textOn(fill);
  p.setPen(text);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, this->text());
  if (hasFocus()) {
    p.setPen(QPen(style::withAlpha(text, 0.6), 1, Qt::DotLine));
    p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 4, 4);
  }
}

// --- Hairline

Hairline::Hairline(Qt::Orientation orientation, qreal alpha, QWidget* parent, int length)
    : QWidget(parent), orientation_(orientation), alpha_(alpha) {
  if (orientation == Qt::Horizontal) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (length > 0) setFixedWidth(length);
  } else {
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    if (length > 0) setFixedHeight(length);
  }
}

void Hairline::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), style::withAlpha(style::primary(palette()), alpha_));
}

ScrollList makeScrollList(QWidget* parent, const QMargins& margins, int spacing) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->viewport()->setAutoFillBackground(false);
  auto* list = new QWidget;
  list->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(margins);
  layout->setSpacing(spacing);
  layout->addStretch(1);
  area->setWidget(list);
  return {area, layout};
}

}  // namespace veltrune::screens
