#include "App/Screens/Style/Style.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPixmapCache>
#include <QScreen>
#include <QSvgRenderer>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace veltrune::screens::style {

namespace {

struct SymbolEntry {
  const char* theme;     // freedesktop name, without "-symbolic"
  const char* fallback;  // file under :/veltrune/icons/
};

// The design's symbol names, mapped to freedesktop names and to our drawings.
const QHash<QString, SymbolEntry>& symbols() {
  static const QHash<QString, SymbolEntry> table = {
      {"globe", {"network-workgroup", "globe"}},
      {"display", {"video-display", "display"}},
      {"folder", {"folder", "folder"}},
      {"square.grid.2x2", {"view-app-grid", "grid"}},
      {"doc.plaintext", {"text-x-generic", "document"}},
      {"gearshape", {"emblem-system", "gear"}},
      {"person.crop.circle", {"avatar-default", "person"}},
      {"person", {"system-users", "person-plain"}},
      {"exclamationmark.triangle.fill", {"dialog-warning", "warning"}},
      {"exclamationmark.circle.fill", {"dialog-error", "error"}},
      {"checkmark.circle.fill", {"emblem-ok", "check"}},
      // The diagnosis steps, the team navigation page and the site sheet.
      {"circle", {"", "circle"}},
      {"xmark.circle.fill", {"", "xmark-circle"}},
      {"minus.circle.fill", {"", "minus-circle"}},
      {"exclamationmark.triangle", {"", "warning-outline"}},
      {"square.grid.2x2.fill", {"", "grid-fill"}},
      {"doc.on.doc", {"edit-copy", "copy"}},
      {"arrow.down", {"go-down", "arrow-down"}},
      {"arrow.up", {"go-up", "arrow-up"}},
      {"envelope", {"mail-unread", "envelope"}},
      {"lock", {"changes-prevent", "lock"}},
      {"shield.lefthalf.filled", {"security-high", "shield"}},
      {"building.2", {"", "building"}},
      {"chevron.left", {"go-previous", "chevron-left"}},
      {"point.3.connected.trianglepath.dotted", {"", "network"}},
      {"laptopcomputer.and.iphone", {"", "devices"}},
      {"person.badge.key", {"", "person-key"}},
      {"bolt.horizontal", {"", "bolt"}},
      {"square.stack.3d.up", {"", "stack"}},
  };
  return table;
}

qreal logicalDpi() {
  if (auto* screen = QGuiApplication::primaryScreen()) {
    const qreal dpi = screen->logicalDotsPerInchY();
    if (dpi > 0) return dpi;
  }
  return 96.0;
}

QPixmap tinted(QPixmap pixmap, const QColor& color) {
  QPainter p(&pixmap);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(pixmap.rect(), color);
  return pixmap;
}

}  // namespace

QFont font(qreal px, QFont::Weight weight) {
  QFont f;
  f.setFamilies({QString::fromLatin1(kFontFamily), QStringLiteral("Noto Sans CJK"),
                 QStringLiteral("Noto Sans")});
  // Point sizes are turned into pixels at the logical DPI, so scale to land on `px` exactly.
  f.setPointSizeF(px * 72.0 / logicalDpi());
  f.setWeight(weight);
  return f;
}

QFont body() { return font(13); }
QFont bodyBold() { return font(13, QFont::Bold); }
QFont callout() { return font(12); }
QFont caption() { return font(10); }
QFont caption2() { return font(10); }
QFont headline() { return font(13, QFont::Bold); }

void applyApplicationFont() { QApplication::setFont(body()); }

QString serverText(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    const bool bidi = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E || u == 0x200F ||
                      u == 0x061C;
    if (!bidi) out += c;
  }
  return out;
}

namespace {

QString capped(QString text, int limit = kShownTextLimit) {
  if (text.size() <= limit) return text;
  text.truncate(limit);
  if (text.back().isHighSurrogate()) text.chop(1);
  return text + QChar(0x2026);
}

}  // namespace

QString oneLine(const QString& text) {
  QString line = capped(serverText(text));
  for (QChar& c : line)
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      c = QLatin1Char(' ');
  return line;
}

QString plainToolTip(const QString& text, int limit) {
  if (text.isEmpty()) return {};
  constexpr int kMaxLines = 12;
  constexpr int kBreakEvery = 40;
  QString shown = capped(serverText(text), limit);
  QStringList lines = shown.split(QLatin1Char('\n'));
  if (lines.size() > kMaxLines) {
    lines = lines.mid(0, kMaxLines);
    shown = lines.join(QLatin1Char('\n')) + QChar(0x2026);
  }
  // A zero-width space is a place to break: a long address or a run of letters without spaces
  // wraps inside the tooltip instead of widening it past the screen.
  QString broken;
  broken.reserve(shown.size() + shown.size() / kBreakEvery);
  int run = 0;
  for (const QChar c : shown) {
    broken += c;
    if (c.isSpace()) {
      run = 0;
    } else if (++run >= kBreakEvery && !c.isHighSurrogate()) {
      broken += QChar(0x200B);
      run = 0;
    }
  }
  return Qt::convertFromPlainText(broken, Qt::WhiteSpaceNormal);
}

QColor primary(const QPalette& palette) { return palette.color(QPalette::WindowText); }
QColor secondary(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }
QColor tertiary(const QPalette& palette) { return withAlpha(primary(palette), 0.3); }
QColor quaternary(const QPalette& palette) { return withAlpha(primary(palette), 0.1); }
QColor accent(const QPalette& palette) { return palette.color(QPalette::Highlight); }
QColor windowBackground(const QPalette& palette) { return palette.color(QPalette::Window); }
QColor textBackground(const QPalette& palette) { return palette.color(QPalette::Base); }
QColor green() { return QColor(52, 199, 89); }
QColor red() { return QColor(255, 59, 48); }
QColor orange() { return QColor(255, 149, 0); }
QColor yellow() { return QColor(255, 204, 0); }

QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(color.alphaF() * alpha);
  return color;
}

bool isDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QColor over(const QColor& top, const QColor& bottom) {
  const qreal a = top.alphaF();
  return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)),
                          float(top.greenF() * a + bottom.greenF() * (1 - a)),
                          float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

namespace {

qreal luminance(const QColor& color) {
  const auto linear = [](qreal c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

}  // namespace

qreal contrastRatio(const QColor& a, const QColor& b) {
  const qreal la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

QColor mix(const QColor& a, const QColor& b, qreal t) {
  return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
                          float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// The least move of `from` towards `to` that makes `reaches` true; `to` when none does.
template <class Reaches>
QColor moveUntil(const QColor& from, const QColor& to, Reaches reaches) {
  if (reaches(from)) return from;
  if (!reaches(to)) return to;
  qreal lo = 0, hi = 1;
  for (int i = 0; i < 16; ++i) {
    const qreal mid = (lo + hi) / 2;
    (reaches(mix(from, to, mid)) ? hi : lo) = mid;
  }
  return mix(from, to, hi);
}

QColor opaque(const QColor& color) { return color.alpha() == 255 ? color : over(color, Qt::white); }

}  // namespace

namespace {

// The colours readable() found, by its arguments: every label asks on every paint, with the few
// colours of a palette, and the search takes a few dozen contrast ratios.
struct ReadableKey {
  quint64 color;
  quint64 background;
  qreal minimum;
  bool operator==(const ReadableKey&) const = default;
};

struct ReadableKeyHash {
  std::size_t operator()(const ReadableKey& k) const noexcept {
    return std::hash<quint64>()(k.color) ^ (std::hash<quint64>()(k.background) * 31) ^ std::hash<qreal>()(k.minimum);
  }
};

QColor readableUncached(const QColor& color, const QColor& background, qreal minimum);

}  // namespace

QColor readable(const QColor& color, const QColor& background, qreal minimum) {
  // 16 bits a channel hold an RGB colour exactly; a colour of another kind is not kept.
  if (color.spec() != QColor::Rgb || background.spec() != QColor::Rgb) return readableUncached(color, background, minimum);
  thread_local std::unordered_map<ReadableKey, QColor, ReadableKeyHash> found;
  const ReadableKey key{quint64(color.rgba64()), quint64(background.rgba64()), minimum};
  if (const auto it = found.find(key); it != found.end()) return it->second;
  if (found.size() >= 1024) found.clear();
  return found.emplace(key, readableUncached(color, background, minimum)).first->second;
}

namespace {

QColor readableUncached(const QColor& color, const QColor& background, qreal minimum) {
  const QColor bg = opaque(background);
  const QColor painted = over(color, bg);
  const QColor extreme = contrastRatio(Qt::black, bg) >= contrastRatio(Qt::white, bg) ? QColor(Qt::black) : QColor(Qt::white);
  return moveUntil(painted, extreme, [&](const QColor& c) { return contrastRatio(c, bg) >= minimum; });
}

}  // namespace

QColor fillUnder(const QColor& fill, const QColor& text, qreal minimum, const QColor& background) {
  const QColor painted = over(fill, opaque(background));
  const QColor ink = over(text, painted);
  const QColor away = luminance(ink) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
  return moveUntil(painted, away, [&](const QColor& c) { return contrastRatio(over(text, c), c) >= minimum; });
}

namespace {

class DeclaredFill;

// The widgets that declared a fill. Asking a widget itself (a dynamic property, a search through
// its children) costs every label its chain of ancestors on each paint; a grid of cards paints
// hundreds of them. Widgets live on the main thread, and so does this table.
QHash<const QWidget*, DeclaredFill*>& declaredFills() {
  // Never destroyed: a widget may outlive the program's static objects.
  static auto* table = new QHash<const QWidget*, DeclaredFill*>;
  return *table;
}

// The fill a widget declared, as a child object that goes with it: it leaves the table when the
// widget deletes its children, before the widget's memory can be used again.
class DeclaredFill : public QObject {
 public:
  explicit DeclaredFill(QWidget* owner) : QObject(owner), owner_(owner) {
    setObjectName(QStringLiteral("declaredFill"));
    declaredFills().insert(owner, this);
  }
  ~DeclaredFill() override { declaredFills().remove(owner_); }
  std::function<QColor(const QPalette&)> fill;

 private:
  const QWidget* owner_;
};

DeclaredFill* declaredFill(const QWidget* widget) { return declaredFills().value(widget, nullptr); }

}  // namespace

void declareFill(QWidget* widget, std::function<QColor(const QPalette&)> fill) {
  DeclaredFill* declared = declaredFill(widget);
  if (!declared) declared = new DeclaredFill(widget);
  declared->fill = std::move(fill);
}

QColor backdrop(const QWidget* widget) {
  std::vector<const QWidget*> chain;
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    chain.push_back(w);
    if (w->isWindow()) break;
  }
  if (chain.empty()) return Qt::white;
  QColor base = opaque(windowBackground(chain.back()->palette()));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (const DeclaredFill* declared = declaredFill(*it); declared && declared->fill)
      base = over(declared->fill((*it)->palette()), base);
  }
  return base;
}

QColor textOn(const QColor& fill) {
  const qreal white = contrastRatio(Qt::white, fill);
  if (white >= 4.5) return Qt::white;
  // Mid greys are where neither reaches it; black reaches further than white there.
  return contrastRatio(Qt::black, fill) > white ? QColor(Qt::black) : QColor(Qt::white);
}

QString themeName(const QString& symbolName) {
  const auto it = symbols().constFind(symbolName);
  if (it == symbols().constEnd() || it->theme[0] == '\0') return {};
  return QString::fromLatin1(it->theme) + QStringLiteral("-symbolic");
}

QString fallbackPath(const QString& symbolName) {
  const auto it = symbols().constFind(symbolName);
  if (it == symbols().constEnd()) return {};
  return QStringLiteral(":/veltrune/icons/") + QString::fromLatin1(it->fallback) +
         QStringLiteral(".svg");
}

QPixmap symbol(const QString& name, int px, const QColor& color, qreal devicePixelRatio) {
  const int side = qMax(1, qRound(px * devicePixelRatio));
  // Every button of a kind paints the same image on every repaint (a grid of member cards holds
  // two each): it is drawn once and kept, by everything it depends on, the icon theme included.
  // One pass of arg(): no part of one value is read as a placeholder for the next.
  const QString key = QStringLiteral("veltrune-symbol:%1:%2:%3:%4:%5")
                          .arg(name, QString::number(side), QString::number(quint64(color.rgba64()), 16),
                               QString::number(devicePixelRatio), QIcon::themeName());
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  pixmap = QPixmap(side, side);
  pixmap.fill(Qt::transparent);
  const QString theme = themeName(name);
  // Only symbolic theme icons: they are one colour like ours, so tinting keeps their shape.
  if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) {
    QPainter p(&pixmap);
    QIcon::fromTheme(theme).paint(&p, pixmap.rect());
  } else if (const QString path = fallbackPath(name); !path.isEmpty()) {
    QSvgRenderer renderer(path);
    QPainter p(&pixmap);
    renderer.render(&p, QRectF(pixmap.rect()));
  }
  pixmap = tinted(std::move(pixmap), color);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& color, int px) {
  QIcon icon;
  icon.addPixmap(symbol(name, px, color, 1.0));
  icon.addPixmap(symbol(name, px, color, 2.0));
  return icon;
}

}  // namespace veltrune::screens::style
