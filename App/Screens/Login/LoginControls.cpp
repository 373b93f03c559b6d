/*
 * Draws the sign-in controls and holds the fixed names, texts and colours they show for an edition
 * or a single sign-on platform. The custom-painted widgets share one pattern: a setter or event
 * stores a little state and calls update(), and paintEvent then works out the geometry, and the
 * colours that follow the palette, from that state. Two short animations, the tab underline and
 * the field's focus ring, feed the same path by writing an in-between value on each step and
 * asking for a repaint. When motion is off or the widget is not visible, the final value is stored
 * at once. Child widgets belong to their Qt parent, so nothing here deletes them by hand except
 * through the fade helper.
 */
#include "App/Screens/Login/LoginControls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "App/Screens/Style/Motion.h"
#include "App/Screens/Style/Style.h"

namespace veltrune::screens {

QString editionRawValue(LoginEdition edition) {
  return edition == LoginEdition::team ? QStringLiteral("team") : QStringLiteral("personal");
}

// Anything but the exact, case-sensitive "team" reads as personal, so an empty or unknown string
// still gives a usable edition. Both values survive a round trip through editionRawValue.
LoginEdition editionFromRaw(const QString& raw) {
  return raw == QLatin1String("team") ? LoginEdition::team : LoginEdition::personal;
}

QString editionTitle(LoginEdition edition) {
  return edition == LoginEdition::team ? QStringLiteral("团队版") : QStringLiteral("个人版");
}

// This and the other platform lookups test for dingtalk and treat every other value as feishu. A
// new SsoPlatform value would therefore compile and pass for feishu until each of them gets a case
// of its own.
QString platformRawValue(SsoPlatform platform) {
  return platform == SsoPlatform::dingtalk ? QStringLiteral("dingtalk") : QStringLiteral("feishu");
}

// Unlike editionFromRaw this has no default: an empty, unknown or differently cased string gives
// nullopt, and the caller decides what that means.
std::optional<SsoPlatform> platformFromRaw(const QString& raw) {
  if (raw == QLatin1String("feishu")) return SsoPlatform::feishu;
  if (raw == QLatin1String("dingtalk")) return SsoPlatform::dingtalk;
  return std::nullopt;
}

QString platformDisplayName(SsoPlatform platform) {
  return platform == SsoPlatform::dingtalk ? QStringLiteral("钉钉") : QStringLiteral("飞书");
}

QString platformBadgeLetter(SsoPlatform platform) {
  return platform == SsoPlatform::dingtalk ? QStringLiteral("钉") : QStringLiteral("飞");
}

QColor platformBadgeColor(SsoPlatform platform) {
  return platform == SsoPlatform::dingtalk ? QColor::fromRgbF(0.0f, 0.54f, 1.0f)
                                           : QColor::fromRgbF(0.2f, 0.44f, 1.0f);
}

// The content is built on the first call and lives until the program ends, so callers may hold the
// reference. The same goes for team().
const BrandContent& BrandContent::personal() {
  static const BrandContent content{
      QStringLiteral("随时随地，访问家里和自己的设备"),
      {{QStringLiteral("point.3.connected.trianglepath.dotted"), QStringLiteral("异地组网"),
        QStringLiteral("一个站点即可访问整个内网，不用每台设备逐个安装软件")},
       {QStringLiteral("laptopcomputer.and.iphone"), QStringLiteral("账号级组网"),
        QStringLiteral("一个账号不限登录设备，告别设备数量焦虑")},
       {QStringLiteral("display"), QStringLiteral("内置远程桌面"),
        QStringLiteral("自带远程桌面，无需再额外搭配其他软件")}}};
  return content;
}

const BrandContent& BrandContent::team() {
  static const BrandContent content{
      QStringLiteral("随时随地，安全接入企业网络"),
      {{QStringLiteral("person.badge.key"), QStringLiteral("统一身份认证"),
        QStringLiteral("员工直接用飞书、钉钉企业账号登录，离职自动停用")},
       {QStringLiteral("bolt.horizontal"), QStringLiteral("一键接入"),
        QStringLiteral("员工零配置，登录后自动连上办公网络")},
       {QStringLiteral("square.stack.3d.up"), QStringLiteral("不仅仅是办公 VPN"),
        QStringLiteral("更是员工的工具箱，内置远程桌面、文件共享等办公工具")}}};
  return content;
}

// --- BrandPanel

namespace {

// One line of the feature list: a 30 by 30 tinted tile with a 15-point symbol in its middle, then
// title and detail. Everything made here ends up under `row`, and `row` under `parent`, so
// deleting the list takes its rows along.
QWidget* featureRow(const BrandContent::Feature& feature, QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setObjectName(QStringLiteral("feature"));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  auto* tile = new Card(8, [](const QPalette& p) { return style::withAlpha(style::accent(p), 0.12); }, row);
  tile->setFixedSize(30, 30);
  auto* tileLayout = new QHBoxLayout(tile);
  tileLayout->setContentsMargins(0, 0, 0, 0);
  tileLayout->addWidget(new SymbolView(feature.symbol, 15, ColorRole::accent, tile), 0, Qt::AlignCenter);
  h->addWidget(tile, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  auto* title = new TextLabel(feature.title, style::font(13, QFont::DemiBold), ColorRole::primary, row);
  auto* detail = new TextLabel(feature.detail, style::font(12), ColorRole::secondary, row);
  detail->setWrap(true);
  texts->addWidget(title);
  texts->addWidget(detail);
  // The texts take all the width the tile leaves, which is what the detail text wraps to. Without
  // the stretch it would have no claim on the spare width.
  h->addLayout(texts, 1);
  return row;
}

}  // namespace

BrandPanel::BrandPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("brandPanel"));
  // What the texts stand on: the tint over the window, and the accent's glow at about half its
  // strength (it fades out from the top-leading corner, where the name and tagline are).
  style::declareFill(this, [](const QPalette& p) {
    const bool dark = style::isDark(p);
    // The tint strengths repeat those in paintEvent, and the glow here is half of the strength
    // painted at the corner (0.11 for 0.22 in dark, 0.06 for 0.12 in light). Change them together,
    // or the declared fill stops matching what is drawn.
    const QColor tinted =
        style::over(style::withAlpha(style::primary(p), dark ? 0.035 : 0.025), style::windowBackground(p));
    return style::over(style::withAlpha(style::accent(p), dark ? 0.11 : 0.06), tinted);
  });
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(36, 64, 36, 28);
  column_->setSpacing(0);
  auto* name = new TextLabel(QString::fromLatin1(style::kProductName), style::font(28, QFont::DemiBold), ColorRole::primary, this);
  tagline_ = new TextLabel({}, style::font(14), ColorRole::secondary, this);
  tagline_->setObjectName(QStringLiteral("tagline"));
  tagline_->setWrap(true);
  column_->addWidget(name);
  column_->addSpacing(6);
  column_->addWidget(tagline_);
  // Two stretches in a row: the feature list goes between them, so it floats midway between the
  // tagline and the footer.
  column_->addStretch(1);
  column_->addStretch(1);
  auto* footer = new TextLabel(QStringLiteral("安全、简单的私有组网"), style::caption(), ColorRole::tertiary, this);
  column_->addWidget(footer);
  // Comes last because setContent writes to tagline_ and inserts into column_ by index, so both
  // must be complete.
  setContent(BrandContent::personal());
}

void BrandPanel::setContent(const BrandContent& content) {
  // The same content again costs nothing and starts no fade. The test of features_ lets the first
  // call through even if the content equals the initial content_, since the list still has to be
  // built.
  if (features_ && content == content_) return;
  content_ = content;
  // A change of content cross-fades the tagline and the feature list.
  motion::crossFade(tagline_, kContentFadeMs, [&] { tagline_->setText(content.tagline); });
  auto* features = new QWidget(this);
  features->setObjectName(QStringLiteral("features"));
  auto* v = new QVBoxLayout(features);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(22);
  for (const auto& f : content.features) v->addWidget(featureRow(f, features));
  if (features_) {
    column_->replaceWidget(features_, features);
    // The old list fades out where it stands while the new one fades in over it.
    motion::fadeOutAndDelete(features_, kContentFadeMs);
    // A child created under a panel already on screen starts hidden, so it is shown before its
    // fade begins. In a panel not yet visible it appears together with the panel.
    if (isVisible()) features->show();
    motion::fadeIn(features, kContentFadeMs);
  } else {
    // Only the first call gets here. The column then holds name 0, spacing 1, tagline 2, stretch
    // 3, stretch 4 and footer 5; inserting at 4 puts the list between the stretches. Adding
    // anything above the list in the constructor means changing this index.
    column_->insertWidget(4, features);
  }
  // Set last, since the lines above still need the old list.
  features_ = features;
}

// Layers go from back to front: window colour, faint tint, a glow centred on the top-left corner
// that is gone 420 pixels away, and a one-pixel line along the right edge.
void BrandPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool dark = style::isDark(palette());
  p.fillRect(rect(), style::windowBackground(palette()));
  p.fillRect(rect(), style::withAlpha(style::primary(palette()), dark ? 0.035 : 0.025));
  QRadialGradient gradient(QPointF(0, 0), 420);
  gradient.setColorAt(0, style::withAlpha(style::accent(palette()), dark ? 0.22 : 0.12));
  gradient.setColorAt(1, Qt::transparent);
  p.fillRect(rect(), gradient);
  p.fillRect(QRect(width() - 1, 0, 1, height()), style::withAlpha(style::primary(palette()), 0.08));
}

// --- PlatformBadge

PlatformBadge::PlatformBadge(SsoPlatform platform, int size, QWidget* parent)
    : QWidget(parent), platform_(platform), size_(size) {
  setObjectName(QStringLiteral("platformBadge"));
  setFixedSize(size, size);
}

// The size is fixed at construction, so another platform needs only a repaint, no new layout.
void PlatformBadge::setPlatform(SsoPlatform platform) {
  platform_ = platform;
  update();
}

void PlatformBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // Corner radius and letter scale with the badge: at size 30 the radius is 7.8 and the letter
  // 16.5. AuthOutlineButton::paintEvent uses the same two ratios for its inline badge.
  const qreal radius = 0.26 * size_;
  path.addRoundedRect(QRectF(0, 0, size_, size_), radius, radius);
  p.fillPath(path, platformBadgeColor(platform_));
  p.setPen(Qt::white);
  p.setFont(style::font(0.55 * size_, QFont::Bold));
  p.drawText(QRectF(0, 0, size_, size_), Qt::AlignCenter, platformBadgeLetter(platform_));
}

// --- EditionTabs

namespace {

// A tab that paints only its text. The strip at its bottom stays clear because EditionTabs paints
// the underline itself, beneath its children, and it must show through.
class TabButton : public QPushButton {
 public:
  TabButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setCheckable(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    // Measured in the heavier weight whether selected or not, so a tab keeps its width when its
    // text turns bold and its neighbour does not shift. The height adds a gap of 8 and the
    // underline's 2: a font 17 high gives 27.
    QFont f = style::font(14, QFont::DemiBold);
    return {QFontMetrics(f).horizontalAdvance(text()) + 2, QFontMetrics(f).height() + 8 + 2};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const bool selected = isChecked();
    p.setFont(style::font(14, selected ? QFont::DemiBold : QFont::Normal));
    p.setPen(textColor(this, selected ? ColorRole::primary : ColorRole::secondary));
    // Leaves out the same 10 pixels that sizeHint adds below the text.
    p.drawText(QRect(0, 0, width(), height() - 10), Qt::AlignCenter, text());
  }
};

}  // namespace

EditionTabs::EditionTabs(LoginEdition selection, QWidget* parent)
    : QWidget(parent), selection_(selection) {
  setObjectName(QStringLiteral("editionTabs"));
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(28);
  personal_ = new TabButton(editionTitle(LoginEdition::personal), this);
  personal_->setObjectName(QStringLiteral("tabPersonal"));
  team_ = new TabButton(editionTitle(LoginEdition::team), this);
  team_->setObjectName(QStringLiteral("tabTeam"));
  h->addWidget(personal_);
  h->addWidget(team_);
  h->addStretch(1);
  // A click changes the selection before telling listeners, so they see the new state. `selected`
  // is sent for a click on the current tab too; setSelection called from code sends nothing.
  connect(personal_, &QPushButton::clicked, this, [this] {
    setSelection(LoginEdition::personal);
    emit selected(LoginEdition::personal);
  });
  connect(team_, &QPushButton::clicked, this, [this] {
    setSelection(LoginEdition::team);
    emit selected(LoginEdition::team);
  });
  slide_.setDuration(180);
  slide_.setEasingCurve(motion::easeInOut());
  connect(&slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    underline_ = v.toRectF();
    update();
  });
  restyle();
}

QPushButton* EditionTabs::tab(LoginEdition edition) const {
  return edition == LoginEdition::team ? team_ : personal_;
}

QRectF EditionTabs::underlineFor(LoginEdition edition) const {
  // QRect::bottom() is the last row inside the rectangle, so a tab at top 0 with height 27 has
  // bottom 26, and the underline covers rows 25 and 26.
  const QRect g = tab(edition)->geometry();
  return QRectF(g.left(), g.bottom() - 1, g.width(), 2);
}

void EditionTabs::setSelection(LoginEdition edition) {
  const bool moved = edition != selection_;
  selection_ = edition;
  // Runs even when the edition is unchanged: the tabs are checkable, so a click on the selected
  // one has just unchecked it, and this checks it again.
  restyle();
  if (moved && isVisible() && motion::enabled()) {
    slide_.stop();
    // Starts from where the underline is drawn now, not from the old tab, so a change of mind in
    // mid-slide turns round without a jump.
    slide_.setStartValue(underline_);
    slide_.setEndValue(underlineFor(edition));
    slide_.start();
  } else {
    underline_ = underlineFor(edition);
    update();
  }
}

void EditionTabs::restyle() {
  personal_->setChecked(selection_ == LoginEdition::personal);
  team_->setChecked(selection_ == LoginEdition::team);
}

void EditionTabs::resizeEvent(QResizeEvent*) {
  // Qt lets the layout handle a resize before this handler, so the tabs already have their new
  // places. This also gives the underline its first real position, as the tabs have none before
  // they are laid out. During a slide the animation owns underline_, so it is left alone.
  if (slide_.state() != QAbstractAnimation::Running) underline_ = underlineFor(selection_);
}

void EditionTabs::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRect(0, height() - 1, width(), 1), style::withAlpha(style::primary(palette()), 0.08));
  // Painted after the full-width hairline so that the accent covers it under the selected tab.
  p.fillRect(underline_, style::accent(palette()));
}

// --- Header

Header::Header(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("header"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  title_ = new TextLabel(title, style::font(26, QFont::DemiBold), ColorRole::primary, this);
  title_->setObjectName(QStringLiteral("headerTitle"));
  subtitle_ = new TextLabel(subtitle, style::font(13), ColorRole::secondary, this);
  subtitle_->setObjectName(QStringLiteral("headerSubtitle"));
  subtitle_->setWrap(true);
  v->addWidget(title_);
  v->addWidget(subtitle_);
}

void Header::setTitle(const QString& title) { title_->setText(title); }
void Header::setSubtitle(const QString& subtitle) { subtitle_->setText(subtitle); }

// --- ErrorText

ErrorText::ErrorText(const QString& message, QWidget* parent) : QWidget(parent) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(4);
  auto* icon = new SymbolView(QStringLiteral("exclamationmark.circle.fill"), 13, ColorRole::red, this);
  text_ = new TextLabel(message, style::callout(), ColorRole::red, this);
  text_->setObjectName(QStringLiteral("errorMessage"));
  text_->setWrap(true);
  // Top alignment keeps the icon beside the first line when the message wraps.
  h->addWidget(icon, 0, Qt::AlignTop);
  h->addWidget(text_, 1);
}

void ErrorText::setMessage(const QString& message) { text_->setText(message); }

// --- DividerLabel

DividerLabel::DividerLabel(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(12);
  // Both lines have stretch 1 and the text none, so they share what is left equally and the text
  // stays centred. In 300 pixels with a text 60 wide and two gaps of 12, each line gets 108.
  h->addWidget(new Hairline(Qt::Horizontal, 0.10, this), 1, Qt::AlignVCenter);
  h->addWidget(new TextLabel(text, style::caption(), ColorRole::secondary, this));
  h->addWidget(new Hairline(Qt::Horizontal, 0.10, this), 1, Qt::AlignVCenter);
}

// --- AuthField

AuthField::AuthField(const QString& symbol, QLineEdit* edit, QWidget* parent)
    : QWidget(parent), edit_(edit) {
  setFixedHeight(38);
  style::declareFill(this, style::textBackground);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(12, 0, 12, 0);
  h->setSpacing(10);
  symbol_ = new SymbolView(symbol, 15, ColorRole::secondary, this, 16);
  // The field takes over the line edit given to it, which must not be null: from here on it is a
  // child and is deleted with the field.
  edit_->setParent(this);
  edit_->setFrame(false);
  edit_->setFont(style::font(13));
  // Turns off the native focus ring on macOS, which would otherwise show along with the one
  // painted here.
  edit_->setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette pal = edit_->palette();
  // A clear base lets the rounded background painted by the field show behind the text.
  pal.setColor(QPalette::Base, Qt::transparent);
  edit_->setPalette(pal);
  // Keyboard focus goes to the edit, not to this widget, so the field learns of it by watching the
  // edit's events.
  edit_->installEventFilter(this);
  h->addWidget(symbol_);
  h->addWidget(edit_, 1);
  focusFade_.setDuration(120);
  focusFade_.setEasingCurve(motion::easeOut());
  connect(&focusFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    focusAmount_ = v.toReal();
    update();
  });
}

bool AuthField::eventFilter(QObject* watched, QEvent* event) {
  // Only observes: the event goes on to the base class and then to the edit, which still needs it
  // for its cursor and selection.
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
    focused_ = event->type() == QEvent::FocusIn;
    symbol_->setRole(focused_ ? ColorRole::accent : ColorRole::secondary);
    focusFade_.stop();
    if (motion::enabled() && isVisible()) {
      // Continues from the current strength, so focus lost at 0.6 fades from 0.6 to 0 instead of
      // flashing to full first.
      focusFade_.setStartValue(focusAmount_);
      focusFade_.setEndValue(focused_ ? 1.0 : 0.0);
      focusFade_.start();
    } else {
      focusAmount_ = focused_ ? 1.0 : 0.0;
    }
    update();
  }
  return QWidget::eventFilter(watched, event);
}

void AuthField::changeEvent(QEvent* event) {
  // The edit's own palette keeps a clear base when the desktop switches light and dark.
  if (event->type() == QEvent::PaletteChange) {
    // Starts from the field's new palette, so the text and selection colours follow the switch,
    // and clears only the base again.
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    edit_->setPalette(pal);
  }
  QWidget::changeEvent(event);
}

void AuthField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The focus ring grows from the quiet border: 1 → 1.5 wide, faint primary → accent.
  const qreal a = focusAmount_;
  const qreal width = 1.0 + 0.5 * a;
  const QColor from = style::withAlpha(style::primary(palette()), 0.14), to = style::accent(palette());
  // Blends each channel, alpha included, so the ring gains strength as well as colour. With an
  // opaque accent, halfway gives an alpha of 0.57 and a width of 1.25.
  const QColor ring = QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * a),
                                       float(from.greenF() + (to.greenF() - from.greenF()) * a),
                                       float(from.blueF() + (to.blueF() - from.blueF()) * a),
                                       float(from.alphaF() + (to.alphaF() - from.alphaF()) * a));
  QPainterPath fill;
  fill.addRoundedRect(QRectF(rect()), 8, 8);
  p.fillPath(fill, style::textBackground(palette()));
  QPainterPath border;
  // A pen is centred on its path, so the path is inset by half the width (0.75 for a ring of 1.5).
  // The outer edge then stays on the widget's edge instead of being cut off as the ring grows.
  border.addRoundedRect(QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2), 8, 8);
  p.setPen(QPen(ring, width));
  p.drawPath(border);
  // Veils the background and border only; the symbol and edit are children and are painted
  // afterwards.
  if (!isEnabled()) p.fillPath(fill, style::withAlpha(style::windowBackground(palette()), 0.4));
}

// --- AuthPrimaryButton

AuthPrimaryButton::AuthPrimaryButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(38);
  spin_.setInterval(80);
  connect(&spin_, &QTimer::timeout, this, [this] {
    // Twelve steps of 30 degrees at 80 ms make one turn in 960 ms. The remainder keeps the angle
    // between 0 and 330.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

// Changes only the spinner and its timer. Clicks still arrive while busy, so a caller that wants
// none must also disable the button. The angle is kept, and the next busy spell goes on from it.
void AuthPrimaryButton::setBusy(bool busy) {
  busy_ = busy;
  if (busy) spin_.start(); else spin_.stop();
  update();
}

QSize AuthPrimaryButton::sizeHint() const { return {200, 38}; }

void AuthPrimaryButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Applies to everything painted below, so a disabled button fades as a whole, label and spinner
  // included.
  p.setOpacity(isEnabled() ? 1.0 : 0.6);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 8, 8);
  // The accent gives way (darker or lighter) until the white label reads on it.
  const QColor fill = style::fillUnder(style::accent(palette()), Qt::white, style::kTextContrast, style::backdrop(this));
  p.fillPath(path, style::withAlpha(fill, isDown() ? 0.8 : 1.0));
  const QFont f = style::font(13, QFont::DemiBold);
  p.setFont(f);
  p.setPen(Qt::white);
  const int textWidth = QFontMetrics(f).horizontalAdvance(text());
  // The spinner and its gap count as part of the label, and the pair is centred. At width 200 with
  // a text 60 wide, idle puts the text at 70; busy puts the spinner at 59 and the text at 81.
  const int spinner = busy_ ? 14 + 8 : 0;
  const int x = (width() - textWidth - spinner) / 2;
  if (busy_) {
    // An 11-pixel circle inset by 1.5 in a 14-pixel box leaves room for the pen, which reaches 1
    // pixel beyond the path.
    const QRectF r(x + 1.5, (height() - 14) / 2.0 + 1.5, 11, 11);
    p.setPen(QPen(QColor(255, 255, 255, 70), 2));
    p.drawEllipse(r);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counterclockwise. Negating the start makes the
    // 100-degree arc turn clockwise as angle_ grows.
    p.drawArc(r, -angle_ * 16, 100 * 16);
    p.setPen(Qt::white);
  }
  p.drawText(QRect(x + spinner, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  // This handler replaces the style's own painting, focus mark included, so keyboard users depend
  // on the ring drawn here.
  if (hasFocus()) {
    p.setPen(QPen(style::withAlpha(Qt::white, 0.6), 1, Qt::DotLine));
    p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 6, 6);
  }
}

// --- AuthOutlineButton

AuthOutlineButton::AuthOutlineButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(38);
}

// Until the first call badge_ is empty and the text is centred alone. A later call replaces the
// platform.
void AuthOutlineButton::setBadge(SsoPlatform platform) {
  badge_ = platform;
  update();
}

QSize AuthOutlineButton::sizeHint() const { return {120, 38}; }

void AuthOutlineButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset puts the centre of the one-pixel border in the middle of a pixel row,
  // which keeps its straight sides sharp.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p.fillPath(path, style::withAlpha(style::primary(palette()), isDown() ? 0.08 : 0.001));
  p.setPen(QPen(style::withAlpha(style::primary(palette()), 0.14), 1));
  p.drawPath(path);
  const QFont f = style::font(13, QFont::Medium);
  p.setFont(f);
  const int textWidth = QFontMetrics(f).horizontalAdvance(text());
  // The badge is 18 wide with a gap of 8. At width 120 with a text 40 wide, the badge starts at 27
  // and the text at 53; without a badge the text starts at 40.
  const int badge = badge_ ? 18 + 8 : 0;
  const int x = (width() - textWidth - badge) / 2;
  if (badge_) {
    const QRectF r(x, (height() - 18) / 2.0, 18, 18);
    QPainterPath b;
    b.addRoundedRect(r, 0.26 * 18, 0.26 * 18);
    p.fillPath(b, platformBadgeColor(*badge_));
    p.setPen(Qt::white);
    p.setFont(style::font(0.55 * 18, QFont::Bold));
    p.drawText(r, Qt::AlignCenter, platformBadgeLetter(*badge_));
    // The badge letter changed the painter's font; without this the label would be drawn in that
    // bold, smaller font and no longer fit the width measured above.
    p.setFont(f);
  }
  p.setPen(textColor(this, ColorRole::primary));
  p.drawText(QRect(x + badge, 0, textWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace veltrune::screens
