#include "App/Screens/Style/Widgets.h"

#include <QButtonGroup>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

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

QColor roleColor(const QWidget* widget, ColorRole role, qreal minimum) {
  const QColor color = resolve(role, widget->palette());
  if (role == ColorRole::white) return color;
  return style::readable(color, style::backdrop(widget), minimum);
}

QColor textColor(const QWidget* widget, ColorRole role) {
  return roleColor(widget, role, role == ColorRole::tertiary ? style::kQuietContrast : style::kTextContrast);
}

// --- TextLabel

namespace {

struct LaidLine {
  qsizetype start;
  qsizetype length;
};

bool isHan(const QString& text, qsizetype i) {
  return i >= 0 && i < text.size() && text.at(i).script() == QChar::Script_Han;
}

// Chinese is written without spaces, and the desktop's line breaking may break between any two
// Chinese characters, in the middle of a word ("私有网／络"). ICU's word boundaries (from its
// dictionary of Chinese words) and line-break rules tell where a line can end with words whole;
// the words of our own texts that its dictionary takes apart are added here. Main thread (the
// iterators are kept for the next text).
class ChineseWords {
 public:
  explicit ChineseWords(const QString& text)
      : view_(text), text_(false, reinterpret_cast<const UChar*>(text.utf16()), int(text.size())) {}

  // The last place after `start` and at most `end` where a line may end without splitting a
  // word; -1 when a word runs from `start` past `end`.
  qsizetype lastWholeBreak(qsizetype start, qsizetype end) {
    if (!ready()) return end;
    if (words()->isBoundary(int32_t(end)) && !insideOwnWord(end)) return end;
    for (int32_t b = words()->preceding(int32_t(end)); b != icu::BreakIterator::DONE && b > start;
         b = words()->preceding(b)) {
      if (lines()->isBoundary(b) && !insideOwnWord(b)) return b;
    }
    return -1;
  }

 private:
  bool insideOwnWord(qsizetype at) const {
    static const char16_t* const kWords[] = {
        u"组网", u"账号", u"站点", u"客户端", u"浏览器", u"接入", u"管理员", u"网段", u"子网",
        u"局域网", u"防火墙", u"服务器", u"验证码", u"二维码", u"托盘", u"自启", u"文件管理器",
    };
    for (const char16_t* w : kWords) {
      const QStringView word(w);
      for (qsizetype k = 1; k < word.size(); ++k) {
        if (at - k >= 0 && at - k + word.size() <= view_.size() && view_.sliced(at - k, word.size()) == word) return true;
      }
    }
    return false;
  }
  bool ready() {
    if (set_) return words() && lines();
    set_ = true;
    if (!words() || !lines()) return false;
    words()->setText(text_);
    lines()->setText(text_);
    return true;
  }
  static icu::BreakIterator* make(bool words) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale chinese = icu::Locale::getSimplifiedChinese();
    icu::BreakIterator* it = words ? icu::BreakIterator::createWordInstance(chinese, status)
                                   : icu::BreakIterator::createLineInstance(chinese, status);
    if (U_FAILURE(status)) {
      delete it;
      return nullptr;
    }
    return it;
  }
  static icu::BreakIterator* words() {
    static const std::unique_ptr<icu::BreakIterator> it(make(true));
    return it.get();
  }
  static icu::BreakIterator* lines() {
    static const std::unique_ptr<icu::BreakIterator> it(make(false));
    return it.get();
  }

  QStringView view_;
  icu::UnicodeString text_;  // aliases the laid-out text: offsets are QString indexes
  bool set_ = false;
};

// The desktop's line breaking of `text` at `width` (line feeds break lines), keeping Chinese
// words whole where the line can end before the word.
std::vector<LaidLine> breakLines(const QString& text, const QFont& font, qreal width) {
  QString laid = text;
  laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laid, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  std::optional<ChineseWords> words;
  std::vector<LaidLine> lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    const qsizetype start = line.textStart();
    const qsizetype end = start + line.textLength();
    if (isHan(laid, end - 1) && isHan(laid, end)) {
      if (!words) words.emplace(laid);
      const qsizetype whole = words->lastWholeBreak(start, end);
      if (whole > start && whole < end) line.setNumColumns(int(whole - start));
    }
    lines.push_back({line.textStart(), line.textLength()});
  }
  layout.endLayout();
  return lines;
}

// Letters, digits and signs that count as a character of their own on a line (a line feed or the
// spaces around a word do not).
int visibleLength(const QString& line) {
  int n = 0;
  for (qsizetype i = 0; i < line.size(); ++i) {
    const QChar c = line.at(i);
    if (c.isSpace() || c == QChar::LineSeparator || c.isLowSurrogate()) continue;
    ++n;
  }
  return n;
}

// The advance of `text` in `widget`'s font, as fontMetrics() gives it. Layouts ask every label
// for its size hint, and laying a text out (CJK shaping with font fallback) costs far more than
// the lookup: the same texts come back in every card ("最后活跃", "在线", the kinds). Kept by text,
// font and DPI, everything the advance depends on; forgotten when the fonts on offer change.
int textAdvance(const QWidget* widget, const QString& text) {
  struct Key {
    QString text;
    QFont font;
    int dpi;
    bool operator==(const Key& o) const { return dpi == o.dpi && text == o.text && font == o.font; }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept { return qHash(k.text, qHash(k.font, std::size_t(k.dpi))); }
  };
  static std::unordered_map<Key, int, KeyHash>* known = [] {
    auto* table = new std::unordered_map<Key, int, KeyHash>;
    QObject::connect(qApp, &QGuiApplication::fontDatabaseChanged, qApp, [table] { table->clear(); });
    return table;
  }();
  Key key{text, widget->font(), widget->logicalDpiY()};
  if (const auto it = known->find(key); it != known->end()) return it->second;
  if (known->size() >= 4096) known->clear();
  const int advance = widget->fontMetrics().horizontalAdvance(text);
  known->emplace(std::move(key), advance);
  return advance;
}

}  // namespace

TextLabel::TextLabel(const QString& text, const QFont& font, ColorRole role, QWidget* parent)
    : QWidget(parent), text_(style::serverText(text)), role_(role) {
  setFont(font);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void TextLabel::setText(const QString& text) {
  // Shown texts may come from a server or a member: none may turn the rest of a line around.
  const QString shown = style::serverText(text);
  if (shown == text_) return;
  text_ = shown;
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

QStringList TextLabel::lines(int width) const {
  const QFontMetricsF fm(font());
  const qreal available = qMax<qreal>(1, width);
  std::vector<LaidLine> laid = breakLines(text_, font(), available);
  // A last line of one character: the lines above break a little earlier, so the line before it
  // hands it a character (or more) for company. Narrower lines never overflow the label.
  for (int round = 0; round < 4 && laid.size() >= 2; ++round) {
    const QString last = text_.mid(laid.back().start, laid.back().length);
    const QString before = text_.mid(laid[laid.size() - 2].start, laid[laid.size() - 2].length);
    if (visibleLength(last) != 1 || visibleLength(before) < 3 || before.endsWith(QLatin1Char('\n'))) break;
    const qreal narrower = fm.horizontalAdvance(before.trimmed()) - 1;
    if (narrower < fm.horizontalAdvance(QStringLiteral("四个汉字"))) break;
    std::vector<LaidLine> retry = breakLines(text_, font(), narrower);
    if (retry.size() != laid.size()) break;  // would only move the problem to a new line
    laid = std::move(retry);
  }
  QStringList out;
  for (const LaidLine& line : laid) {
    QString text = text_.mid(line.start, line.length);
    while (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    out.append(text);
  }
  return out;
}

QColor TextLabel::paintColor() const { return textColor(this, role_); }

QSize TextLabel::sizeHint() const {
  if (wrap_) {
    const int w = qMin(textAdvance(this, text_) + 1, 320);
    return {w, heightForWidth(w)};
  }
  return {textAdvance(this, text_) + 1, fontMetrics().height()};
}

QSize TextLabel::minimumSizeHint() const {
  const int height = fontMetrics().height();
  if (wrap_) return {textAdvance(this, QStringLiteral("四个汉字")), height};
  if (elide_ != Qt::ElideNone) return {textAdvance(this, QStringLiteral("…")) * 3, height};
  return sizeHint();
}

int TextLabel::heightForWidth(int width) const {
  const QFontMetrics fm = fontMetrics();
  if (!wrap_) return fm.height();
  const qsizetype count = qMax<qsizetype>(1, lines(width).size());
  return fm.height() + int(count - 1) * fm.lineSpacing();
}

void TextLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(paintColor());
  p.setFont(font());
  if (!wrap_) {
    p.drawText(rect(), int(alignment_) | Qt::TextSingleLine, shownText());
    return;
  }
  const QFontMetrics fm = fontMetrics();
  const Qt::Alignment horizontal = alignment_ & Qt::AlignHorizontal_Mask;
  int y = 0;
  for (const QString& line : lines(width())) {
    p.drawText(QRect(0, y, width(), fm.height()), int(horizontal) | Qt::AlignTop | Qt::TextSingleLine, line);
    y += fm.lineSpacing();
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
  const QPixmap pm = style::symbol(name_, size_, roleColor(this, role_, style::kSymbolContrast), devicePixelRatioF());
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
    : QWidget(parent), radius_(radius), fill_(std::move(fill)) {
  style::declareFill(this, fill_);
}

Card::ColorFn Card::quaternaryFill(qreal alpha) {
  return [alpha](const QPalette& p) { return style::withAlpha(style::quaternary(p), alpha); };
}

Card::ColorFn Card::accentFill() {
  return [](const QPalette& p) {
    return style::fillUnder(style::accent(p), Qt::white, style::kTextContrast, style::windowBackground(p));
  };
}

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
  QColor color = isEnabled() ? roleColor(this, ColorRole::accent, style::kTextContrast)
                             : roleColor(this, ColorRole::secondary, style::kQuietContrast);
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
  p.drawPixmap(QPointF((width() - size_) / 2.0, (height() - size_) / 2.0),
               style::symbol(symbol_, size_, paintColor(), devicePixelRatioF()));
}

QColor IconButton::paintColor() const {
  return roleColor(this, isEnabled() ? ColorRole::accent : ColorRole::secondary, style::kSymbolContrast);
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
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  // A translucent role colour (the secondary one is) is painted over what lies behind, so the
  // fill is what the eye sees and the text can be chosen against it. The accent keeps the
  // palette's own text colour and gives way (darker or lighter) until that reads on it. Disabled,
  // the button turns quiet grey with a text that still reads, rather than fading out.
  const QColor behind = style::backdrop(this);
  QColor fill = style::over(resolve(tint_, palette()), behind);
  QColor text = style::textOn(fill);
  if (!isEnabled()) {
    fill = style::over(style::withAlpha(style::primary(palette()), 0.08), behind);
    text = style::readable(style::secondary(palette()), fill, style::kQuietContrast);
  } else if (tint_ == ColorRole::accent) {
    text = palette().color(QPalette::HighlightedText);
    fill = style::fillUnder(fill, text, style::kTextContrast, behind);
  }
  if (isDown()) fill = fill.darker(115);
  p.fillPath(path, fill);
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

QScrollArea* makeScrollArea(QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  area->viewport()->setAutoFillBackground(false);
  area->setWidget(content);
  // QScrollArea gives its content an opaque background of its own; what lies behind shows.
  content->setAutoFillBackground(false);
  return area;
}

QVBoxLayout* makePageColumn(QWidget* page, int spacing) {
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  column->addStretch(1);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(makeScrollArea(content, page));
  return column;
}

ScrollList makeScrollList(QWidget* parent, const QMargins& margins, int spacing) {
  auto* list = new QWidget;
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(margins);
  layout->setSpacing(spacing);
  layout->addStretch(1);
  return {makeScrollArea(list, parent), layout};
}

QLabel* makeSelectableText(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);  // texts of a server or a peer are never markup
  label->setText(style::serverText(text));
  label->setFont(font);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

namespace {

class DisabledTextKeeper : public QObject {
 public:
  explicit DisabledTextKeeper(QWidget* field) : QObject(field), field_(field) {
    field->installEventFilter(this);
    apply();
  }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::PaletteChange) apply();
    return false;
  }

 private:
  void apply() {
    QPalette pal = field_->palette();
    const QColor base = pal.color(QPalette::Disabled, QPalette::Base);
    const QColor text = style::readable(style::secondary(pal), base, style::kQuietContrast);
    if (pal.color(QPalette::Disabled, QPalette::Text) == text) return;  // our own change coming back
    pal.setColor(QPalette::Disabled, QPalette::Text, text);
    field_->setPalette(pal);
  }
  QWidget* field_;
};

}  // namespace

void keepDisabledTextReadable(QWidget* field) { new DisabledTextKeeper(field); }

void useSmallBullets(QLineEdit* edit) {
  QFont font = edit->font();
  font.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"), QString::fromLatin1(style::kFontFamily)});
  edit->setFont(font);
  // U+2022 BULLET: the style's default (a large black circle) is drawn a whole character wide. A
  // style sheet draws the field itself, so a frameless one stays frameless and clear.
  edit->setStyleSheet(edit->hasFrame()
                          ? QStringLiteral("QLineEdit { lineedit-password-character: 8226; }")
                          : QStringLiteral("QLineEdit { lineedit-password-character: 8226; background: transparent; "
                                           "border: none; padding: 0; }"));
}

// --- Switch

Switch::Switch(Size size, QWidget* parent) : QAbstractButton(parent), size_(size) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const { return size_ == Size::small ? QSize(26, 15) : QSize(38, 22); }

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) p.setOpacity(0.5);
  const QColor behind = style::backdrop(this);
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(track, track.height() / 2, track.height() / 2);
  // The off track keeps 1.5:1 so the control is there to see; on, the accent meets 3:1.
  p.fillPath(path, isChecked() ? style::readable(style::accent(palette()), behind, 3.0)
                               : style::readable(style::withAlpha(style::primary(palette()), 0.18), behind, 1.5));
  const qreal inset = size_ == Size::small ? 1.0 : 2.0;
  const qreal d = track.height() - 2 * inset;
  const qreal x = isChecked() ? track.right() - inset - d : track.left() + inset;
  p.setPen(QPen(style::withAlpha(Qt::black, 0.15), 0.5));
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(x, track.top() + inset, d, d));
  if (hasFocus()) {
    p.setPen(QPen(style::accent(palette()), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }
}

// --- StatusDot

StatusDot::StatusDot(int diameter, ColorRole role, QWidget* parent) : QWidget(parent), role_(role) {
  setFixedSize(diameter, diameter);
}

void StatusDot::setRole(ColorRole role) {
  if (role == role_) return;  // cards set their roles on every update; an unchanged dot stays
  role_ = role;
  update();
}

// A dot carries meaning, so it keeps 3:1 like any symbol that is not text.
QColor StatusDot::paintColor() const { return roleColor(this, role_, 3.0); }

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(paintColor());
  p.drawEllipse(QRectF(rect()));
}

// --- CheckBox

namespace {
constexpr int kBox = 15;
constexpr int kBoxGap = 6;
}  // namespace

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
  setCursor(Qt::PointingHandCursor);
}

QSize CheckBox::sizeHint() const {
  const QFontMetrics fm = fontMetrics();
  return {kBox + kBoxGap + fm.horizontalAdvance(text()) + 2, qMax(kBox + 2, fm.height())};
}

QRect CheckBox::boxRect() const { return QRect(1, (height() - kBox) / 2, kBox, kBox); }

bool CheckBox::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void CheckBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor behind = style::backdrop(this);
  const QRectF box = QRectF(boxRect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(box, 3.5, 3.5);
  const bool on = checkState() != Qt::Unchecked;
  if (on) {
    QColor fill = style::fillUnder(style::accent(palette()), Qt::white, 3.0, behind);
    if (!isEnabled()) fill = style::readable(style::secondary(palette()), behind, 3.0);
    p.fillPath(path, isDown() ? fill.darker(115) : fill);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (checkState() == Qt::PartiallyChecked) {
      p.drawLine(QPointF(box.left() + 4, box.center().y()), QPointF(box.right() - 4, box.center().y()));
    } else {
      QPainterPath tick;
      tick.moveTo(box.left() + box.width() * 0.25, box.top() + box.height() * 0.52);
      tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
      tick.lineTo(box.left() + box.width() * 0.76, box.top() + box.height() * 0.32);
      p.drawPath(tick);
    }
  } else {
    const QColor inside = isDown() ? style::over(style::quaternary(palette()), behind) : style::textBackground(palette());
    p.fillPath(path, inside);
    // The box's edge is what shows it is there: 3:1 against the background and the box's inside,
    // like any control (aimed a little higher, so that the colour rounded to 8 bits still holds).
    const qreal minimum = (isEnabled() ? 3.0 : 2.0) + 0.05;
    const QColor edge = style::readable(style::withAlpha(style::primary(palette()), 0.35), behind, minimum);
    p.setPen(QPen(style::readable(edge, inside, minimum), 1));
    p.drawPath(path);
  }
  if (hasFocus()) {
    p.setPen(QPen(style::withAlpha(style::accent(palette()), 0.6), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 4.5, 4.5);
  }
  p.setPen(isEnabled() ? textColor(this, ColorRole::primary) : roleColor(this, ColorRole::secondary, style::kQuietContrast));
  p.setFont(font());
  p.drawText(QRect(kBox + kBoxGap + 1, 0, width() - kBox - kBoxGap - 1, height()), Qt::AlignLeft | Qt::AlignVCenter,
             text());
}

// --- SegmentedControl

namespace {

class Segment : public QPushButton {
 public:
  Segment(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setCheckable(true);
    setAutoDefault(false);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 20, 24}; }
  QSize minimumSizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 8, 24}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor behind = style::backdrop(this);
    QColor ink = textColor(this, ColorRole::primary);
    if (isChecked()) {
      // The chosen segment stands out from the others by 3:1: the accent under white text where
      // both hold, else a lighter accent under whichever text reads on it.
      QColor fill = style::fillUnder(style::accent(palette()), Qt::white, 4.5, behind);
      ink = Qt::white;
      if (style::contrastRatio(fill, behind) < 3.0) {
        fill = style::readable(fill, behind, 3.0);
        ink = style::textOn(fill);
      }
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4.5, 4.5);
      p.fillPath(path, isDown() ? fill.darker(115) : fill);
    } else if (isDown()) {
      QPainterPath path;
      path.addRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4.5, 4.5);
      p.fillPath(path, style::quaternary(palette()));
    }
    p.setPen(ink);
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus()) {
      p.setPen(QPen(style::withAlpha(ink, 0.6), 1, Qt::DotLine));
      p.drawRoundedRect(QRectF(rect()).adjusted(3.5, 3.5, -3.5, -3.5), 3, 3);
    }
  }
};

}  // namespace

SegmentedControl::SegmentedControl(const QStringList& titles, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  for (int i = 0; i < titles.size(); ++i) {
    auto* segment = new Segment(titles[i], this);
    group_->addButton(segment, i);
    row->addWidget(segment);
  }
  if (!titles.isEmpty()) group_->button(0)->setChecked(true);
  connect(group_, &QButtonGroup::idClicked, this, &SegmentedControl::chosen);
}

QAbstractButton* SegmentedControl::segment(int index) const { return group_->button(index); }

void SegmentedControl::setCurrent(int index) {
  if (QAbstractButton* b = group_->button(index)) b->setChecked(true);
}

int SegmentedControl::current() const { return group_->checkedId(); }

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(frame, 6, 6);
  // Only a frame: the chosen segment's fill needs the whole distance to the background.
  p.setPen(QPen(style::withAlpha(style::primary(palette()), 0.2), 1));
  p.drawPath(path);
  // Hairlines between two unchosen neighbours.
  const auto buttons = group_->buttons();
  for (int i = 1; i < buttons.size(); ++i) {
    QAbstractButton* left = group_->button(i - 1);
    QAbstractButton* right = group_->button(i);
    if (!left || !right || left->isChecked() || right->isChecked()) continue;
    const int x = right->geometry().left();
    p.fillRect(QRectF(x - 0.5, 6, 1, height() - 12), style::withAlpha(style::primary(palette()), 0.14));
  }
}

}  // namespace veltrune::screens
