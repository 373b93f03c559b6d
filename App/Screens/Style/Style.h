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

// A tooltip that shows `text` as it is: Qt reads a tooltip as rich text when it looks like
// markup, so texts from a server or a member are escaped and wrapped here.
QString plainToolTip(const QString& text);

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
QColor withAlpha(QColor color, qreal alpha);
// Dark when the window colour is darker than its text.
bool isDark(const QPalette& palette);
// `top` painted over the opaque `bottom`: what a translucent role colour looks like where it lands.
QColor over(const QColor& top, const QColor& bottom);
// The contrast ratio of two opaque colours by their relative luminance (1 to 21).
qreal contrastRatio(const QColor& a, const QColor& b);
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
