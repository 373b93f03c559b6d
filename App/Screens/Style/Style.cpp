#include "App/Screens/Style/Style.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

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

QString plainToolTip(const QString& text) {
  return text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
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
  QPixmap pixmap(side, side);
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
  return pixmap;
}

QIcon symbolIcon(const QString& name, const QColor& color, int px) {
  QIcon icon;
  icon.addPixmap(symbol(name, px, color, 1.0));
  icon.addPixmap(symbol(name, px, color, 2.0));
  return icon;
}

}  // namespace veltrune::screens::style
