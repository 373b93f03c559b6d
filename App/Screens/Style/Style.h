#pragma once
// The screens' look: sizes, text styles, colours and symbol images.
//
// A "point" of the screens' design is one device-independent pixel, font sizes included, so the
// screens keep the proportions they were drawn with whatever the desktop's font DPI. Colours are
// read from the widget's palette at paint time, so light and dark follow the desktop.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QPixmap>
#include <QString>
#include <functional>

#include "App/Core/ProductName.h"

class QWidget;

namespace veltrune::screens::style {

// The family asked for first: the Simplified Chinese face, so Han characters get their mainland
// shapes (the locale alone picks the Japanese variant under C.UTF-8).
inline constexpr const char* kFontFamily = "Noto Sans CJK SC";

// A font of `px` device-independent pixels (fractions kept).
QFont font(qreal px, QFont::Weight weight = QFont::Normal);
// The text styles the design names, at their sizes on a 1x screen.
QFont body();       // 13
QFont bodyBold();   // 13 bold
QFont callout();    // 12
QFont caption();    // 10
QFont caption2();   // 10
QFont headline();   // 13 bold

// Sets the application font to the Chinese family at body size; call once after QApplication.
void applyApplicationFont();

using veltrune::kProductName;

// A text from a server or a member, made safe to show on one line with our own texts: the
// bidirectional embeddings, overrides, isolates and marks are taken out, so such a text cannot
// reverse what follows it (the member list's names, notes, link names).
QString serverText(const QString& text);
// How much of a server's text a tooltip or a one-line banner shows at the most; a longer text is
// cut there with "…".
inline constexpr int kShownTextLimit = 300;
// A server's text for one line (a banner): line breaks become spaces, and at most
// kShownTextLimit characters are kept, the rest cut with "…".
QString oneLine(const QString& text);
// A tooltip that shows `text` as it is: Qt reads a tooltip as rich text when it looks like
// markup, so texts from a server or a member are escaped and wrapped here. At most
// kShownTextLimit characters, neutralised like serverText, and with a place to break at least
// every 40 characters, so no tooltip grows wider or taller than a screen.
// `limit` raises the cut for a text of the user's own that must show whole (a folder's path).
QString plainToolTip(const QString& text, int limit = kShownTextLimit);

// Colours by role.
QColor primary(const QPalette& palette);
// The palette's placeholder-text colour.
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
// The quaternary fill, before any extra opacity the design applies.
QColor quaternary(const QPalette& palette);
QColor accent(const QPalette& palette);
QColor windowBackground(const QPalette& palette);
QColor textBackground(const QPalette& palette);
QColor green();
QColor red();
QColor orange();
QColor yellow();

// The smallest contrast ratios the screens keep against what they are drawn on: text (the
// primary, secondary and coloured styles), the tertiary style and anything disabled, and symbols
// (thin strokes read lighter than their colour, so symbols aim higher than text's quiet floor).
inline constexpr qreal kTextContrast = 4.8;
inline constexpr qreal kQuietContrast = 3.1;
inline constexpr qreal kSymbolContrast = 5.0;
QColor withAlpha(QColor color, qreal alpha);
// Dark when the window colour is darker than its text.
bool isDark(const QPalette& palette);
// `top` painted over the opaque `bottom`: what a translucent role colour looks like where it lands.
QColor over(const QColor& top, const QColor& bottom);
// The contrast ratio of two opaque colours by their relative luminance (1 to 21).
qreal contrastRatio(const QColor& a, const QColor& b);
// `color` as painted over the opaque `background`, moved towards black or white (whichever
// contrasts more with the background) just far enough to reach `minimum`; unchanged when it
// already does. Opaque.
QColor readable(const QColor& color, const QColor& background, qreal minimum);
// `fill` as painted over `background`, moved away from `text` (towards black under light text,
// towards white under dark) until `text` reaches `minimum` on it. Opaque.
QColor fillUnder(const QColor& fill, const QColor& text, qreal minimum, const QColor& background);

// A widget that paints a fill behind its children declares it here, so that what is drawn on it
// can keep its contrast (see backdrop). The fill is read from the widget's palette when asked.
void declareFill(QWidget* widget, std::function<QColor(const QPalette&)> fill);
// What `widget` is drawn on: the window's background with every declared fill of its ancestors
// (and its own) painted over it, in order. Opaque.
QColor backdrop(const QWidget* widget);

// A colour for text on the opaque `fill`: white while it keeps 4.5:1 (the usual minimum for text
// of this size), else whichever of black and white contrasts more. A palette's role colour can be
// light in one appearance and dark in the other, so a fixed white is not safe on it.
QColor textOn(const QColor& fill);

// The freedesktop name tried for a symbol image (its "-symbolic" variant), "" when none fits.
QString themeName(const QString& symbol);
// Our own drawing of a symbol: a resource path, "" for an unknown symbol.
QString fallbackPath(const QString& symbol);
// A symbol image `px` pixels square in one colour: the icon theme's symbolic icon when the theme
// has it, else our own drawing. Unknown symbols draw nothing (a transparent pixmap).
QPixmap symbol(const QString& name, int px, const QColor& color, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& color, int px = 16);

}  // namespace veltrune::screens::style
