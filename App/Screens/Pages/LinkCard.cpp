/*
 * Paints one link as a clickable card and fades its look between rest and hover. Enter and leave
 * events go through setHovering, which moves hoverAmount_ by animation or in one jump; paintEvent
 * derives the fill and the border from that single number. The text colours are then chosen
 * against the fill of the moment, so the fill has to be worked out first.
 */
#include "App/Screens/Pages/LinkCard.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "App/Screens/Style/Motion.h"
#include "App/Screens/Style/Style.h"

namespace veltrune::screens {

namespace {
constexpr int kPadding = 16;
constexpr int kBadge = 44;
constexpr int kGap = 14;
constexpr int kMinHeight = 76;

QLinearGradient accentGradient(const QRectF& r, const QColor& accent) {
  QLinearGradient g(r.topLeft(), r.bottomLeft());
  g.setColorAt(0, accent.lighter(115));
  g.setColorAt(1, accent);
  return g;
}
}  // namespace

LinkCard::LinkCard(const TeamNavLink& link, QWidget* parent) : QAbstractButton(parent), link_(link) {
  setObjectName(QStringLiteral("linkCard"));
  setCursor(Qt::PointingHandCursor);
  // The address as plain text: it comes from the server like every other text of the card.
  setToolTip(style::plainToolTip(QString::fromStdString(link_.url)));
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  hover_.setDuration(120);
  hover_.setEasingCurve(motion::easeOut());
  connect(&hover_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hoverAmount_ = v.toReal();
    update();
  });
}

QString LinkCard::badgeText() const {
  // An initial that is present but empty counts as none, and the name is used.
  if (link_.initial && !link_.initial->empty()) return QString::fromStdString(*link_.initial);
  const QString name = QString::fromStdString(link_.name);
  if (name.isEmpty()) return {};
  // One user-perceived character: a surrogate pair stays whole.
  const int length = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
  return name.left(length);
}

QSize LinkCard::sizeHint() const { return {240, kMinHeight}; }
// Narrower than the badge and its margins need: 10 + 2 * 16 = 42. paintEvent copes by leaving out
// the text.
QSize LinkCard::minimumSizeHint() const { return {10 + 2 * kPadding, kMinHeight}; }

void LinkCard::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  setHovering(true);
}

void LinkCard::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  setHovering(false);
}

// A change of direction starts from the amount reached so far, so the card doesn't jump: leaving
// at 0.6 fades from 0.6 to 0, again over the full 120 ms. With motion off the end value is set
// directly, and update() has to be called here because no animation step does it.
void LinkCard::setHovering(bool on) {
  if (hovering_ == on) return;
  hovering_ = on;
  hover_.stop();
  if (!motion::enabled()) {
    hoverAmount_ = on ? 1.0 : 0.0;
    update();
    return;
  }
  hover_.setStartValue(hoverAmount_);
  hover_.setEndValue(on ? 1.0 : 0.0);
  hover_.start();
}

void LinkCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  // Half a pixel in on each side, so that the 1-pixel border lies wholly inside the widget and
  // isn't clipped.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath card;
  card.addRoundedRect(r, 10, 10);
  // The alpha goes from 0.4 at rest to 0.8 at full hover. The colour is blended with the backdrop
  // here because the contrast helpers below need the colour that is really behind the text.
  const QColor fill = style::over(style::withAlpha(style::quaternary(pal), 0.4 + 0.4 * hoverAmount_), style::backdrop(this));
  p.fillPath(card, fill);
  if (hoverAmount_ > 0) {
    p.setPen(QPen(style::withAlpha(style::accent(pal), 0.5 * hoverAmount_), 1));
    p.drawPath(card);
  }

  const QRectF badge(kPadding, (height() - kBadge) / 2.0, kBadge, kBadge);
  QPainterPath b;
  b.addRoundedRect(badge, 10, 10);
  p.fillPath(b, accentGradient(badge, style::fillUnder(style::accent(pal), Qt::white, style::kTextContrast, fill)));
  p.setPen(Qt::white);
  p.setFont(style::font(18, QFont::DemiBold));
  p.drawText(badge, Qt::AlignCenter, badgeText());

  const qreal x = badge.right() + kGap;
  // The text starts at 16 + 44 + 14 = 74 and keeps 16 free on the right: a card 240 wide leaves
  // 150 for it, one of 90 or less leaves none and shows the badge alone.
  const qreal w = width() - x - kPadding;
  if (w <= 0) return;
  const QFont nameFont = style::font(14, QFont::DemiBold);
  const QFont urlFont = style::caption();
  const QFontMetricsF nm(nameFont), um(urlFont);
  // Name and address are centred as one block, with 4 pixels between them.
  const qreal total = nm.height() + 4 + um.height();
  const qreal top = (height() - total) / 2.0;
  p.setFont(nameFont);
  p.setPen(style::readable(style::primary(pal), fill, style::kTextContrast));
  p.drawText(QRectF(x, top, w, nm.height()), Qt::AlignLeft | Qt::AlignVCenter,
             nm.elidedText(style::serverText(QString::fromStdString(link_.name)), Qt::ElideRight, w));
  p.setFont(urlFont);
  p.setPen(style::readable(style::secondary(pal), fill, style::kTextContrast));
  // Shortened in the middle, so both the start and the end of a long address stay readable.
  p.drawText(QRectF(x, top + nm.height() + 4, w, um.height()), Qt::AlignLeft | Qt::AlignVCenter,
             um.elidedText(style::serverText(QString::fromStdString(link_.url)), Qt::ElideMiddle, w));
}

}  // namespace veltrune::screens
