#pragma once
// What a reviewer looks for in a screenshot, checked on the widget tree and on the picture itself:
// - every shown text fits its rectangle; a text elided by design elides only while it has no room
//   to grow (no free space beside it in its row);
// - no two sibling widgets overlap, and no widget reaches outside its parent (so outside the
//   window), except inside a scroll area, whose viewport clips on purpose;
// - texts and symbols stand out from what is painted behind them: 4.5:1 for text, 3:1 for the
//   tertiary style, for symbols and for anything disabled (measured on the picture: the pixel that
//   differs most from the widget's background against that background);
// - every character of a shown text has a glyph in the fonts Qt picks;
// - a wrapped text does not leave a single character alone on its last line;
// - a wrapped text does not break a latin word that fits on a line (read from the lines a label
//   that wraps by itself says it draws: its invokable `lines(int)`).
//
// Threads: main thread, with the window shown.

#include <QImage>
#include <QStringList>

class QWidget;

namespace veltrune::screens::testing {

// The problems of `window` as drawn in `picture` (its grab(), at the window's device pixel
// ratio), one sentence each; empty when there are none.
QStringList shotProblems(QWidget& window, const QImage& picture);

// The contrast ratio of the drawn ink of `area` (window coordinates) against its background, as
// shotProblems measures it; 1 for an empty area.
double drawnContrast(QWidget& window, const QImage& picture, const class QRect& area);

}  // namespace veltrune::screens::testing
