/*
 * Looks for visible flaws in a window by comparing its live widgets with a picture of it, and
 * returns one line of text per flaw. A Checker walks the visible widgets: geometry, fonts and
 * texts come from the widgets, while contrast and lone last characters are read from the pixels.
 * Widget rectangles are in the window's logical coordinates and are scaled to picture pixels on
 * the way, so the picture must show the same window in its present layout. Colours are judged
 * against the commonest colour of an area, which needs no knowledge of the palette.
 */
#include "ShotChecks.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QBoxLayout>
#include <QCheckBox>
#include <QGlyphRun>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSplitterHandle>
#include <QStyleOptionButton>
#include <QTextLayout>
#include <QToolButton>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <vector>

#include "App/Screens/Style/Widgets.h"
#include "tests/Support/BrokenWords.h"

namespace veltrune::screens::testing {

namespace {

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. The channels are made
// linear before they are weighted; alpha is ignored.
double luminance(QRgb c) {
  const auto linear = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(qRed(c)) + 0.7152 * linear(qGreen(c)) + 0.0722 * linear(qBlue(c));
}

// Contrast from 1 for equal colours to 21 for black and white. The order of the arguments does not
// matter.
double ratio(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Names a widget in a message by class, object name and the start of its text. Line breaks become
// spaces so that a problem stays on one line.
QString describe(const QWidget* w, const QString& text = {}) {
  QString d = QString::fromLatin1(w->metaObject()->className());
  if (!w->objectName().isEmpty()) d += QStringLiteral(" '") + w->objectName() + QLatin1Char('\'');
  if (!text.isEmpty()) {
    QString shown = text.left(24);
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    d += QStringLiteral(" «") + shown + (text.size() > 24 ? QStringLiteral("…»") : QStringLiteral("»"));
  }
  return d;
}

// Where `w` shows inside `window`: its rectangle cut by every ancestor's (a scroll area's
// viewport hides what is scrolled away).
QRect shownRect(const QWidget* w, const QWidget* window) {
  if (w == window) return window->rect();
  // mapTo() ignores clipping, so the cutting is done here, ancestor by ancestor. A widget scrolled
  // fully out of sight ends as an empty rectangle.
  QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
  for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget())
    r &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
  return r & window->rect();
}

// Accepts null and answers false, which callers rely on when they pass the parent of a widget that
// may have none.
bool isViewport(const QWidget* w) {
  const auto* area = w ? qobject_cast<const QAbstractScrollArea*>(w->parentWidget()) : nullptr;
  return area && area->viewport() == w;
}

// The layout that holds `w` directly, searched from its parent's layout.
QLayout* holdingLayout(QLayout* layout, const QWidget* w) {
  // Also ends the recursion: an item that is a widget or a spacer has no inner layout and arrives
  // here as null.
  if (!layout) return nullptr;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == w) return layout;
    if (QLayout* inner = holdingLayout(item->layout(), w)) return inner;
  }
  return nullptr;
}

// Width that `w` could still grow into: the spacers' share of each row it stands in, and what a
// column leaves beside it (or beside the widget holding it), up to the window or a scroll area.
int freeSpaceBeside(const QWidget* w) {
  // Adds up over all levels on the way to the window. For example, a label in a row with a 30 px
  // spacer, whose holder is 380 px wide in a 400 px column, gets 30 + 20 = 50.
  int free = 0;
  for (const QWidget* at = w; at && !at->isWindow() && !isViewport(at->parentWidget()); at = at->parentWidget()) {
    QLayout* layout = at->parentWidget() ? holdingLayout(at->parentWidget()->layout(), at) : nullptr;
    // A widget placed without a layout adds nothing, but the climb goes on with its parent.
    if (!layout) continue;
    const auto* box = qobject_cast<const QBoxLayout*>(layout);
    const bool row = box && (box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft);
    if (row) {
      for (int i = 0; i < layout->count(); ++i)
        if (QSpacerItem* spacer = layout->itemAt(i)->spacerItem()) free += std::max(0, spacer->geometry().width());
    } else {
      free += std::max(0, layout->contentsRect().width() - at->width());
    }
  }
  return free;
}

// Code points of `text` for which the fonts Qt picks for `font` have no glyph.
QString missingGlyphs(const QString& text, const QFont& font) {
  // Shaping a character is costly and the same ones come up again and again, so answers are kept
  // for the life of the program. The table has no lock, so calls must stay on one thread.
  static QHash<QString, bool> known;  // font key + character -> missing
  QString missing;
  // Whole code points and not UTF-16 units, so a character outside the basic plane is not tested
  // as two halves.
  const auto points = text.toUcs4();
  for (const char32_t cp : points) {
    // Spaces and control characters draw nothing, so a font without a glyph for them is no flaw.
    if (cp < 0x21 || QChar::isSpace(cp) || (cp >= 0x7F && cp < 0xA0)) continue;
    const QString one = QString::fromUcs4(&cp, 1);
    const QString key = font.key() + one;
    auto it = known.find(key);
    if (it == known.end()) {
      // A text layout goes through Qt's font fallback, as drawing does; asking the font alone
      // would report characters that another font supplies. Glyph index 0 is the one fonts reserve
      // for a missing character.
      QTextLayout layout(one, font);
      layout.beginLayout();
      layout.createLine();
      layout.endLayout();
      bool absent = false;
      for (const QGlyphRun& run : layout.glyphRuns())
        for (const quint32 glyph : run.glyphIndexes()) absent = absent || glyph == 0;
      it = known.insert(key, absent);
    }
    if (*it && !missing.contains(one)) missing += one;
  }
  return missing;
}

// Made for one pass: problems are collected in a member that is never cleared, so a second run()
// would list them twice.
class Checker {
 public:
  // In RGB32 a scan line can be read as an array of QRgb, which the pixel loops depend on. A ratio
  // that is not positive is replaced by 1, since a scale of 0 would empty every area.
  Checker(QWidget& window, const QImage& picture)
      : window_(window), image_(picture.convertToFormat(QImage::Format_RGB32)),
        dpr_(picture.devicePixelRatio() > 0 ? picture.devicePixelRatio() : 1.0) {}

  QStringList run() {
    QList<QWidget*> all = window_.findChildren<QWidget*>();
    // findChildren() gives descendants only, and the window's own children need checking too.
    all.prepend(&window_);
    for (QWidget* w : all) {
      // Child dialogs are windows of their own and do not appear in this picture.
      if (w != &window_ && (w->isWindow() || !w->isVisibleTo(&window_))) continue;
      if (w->objectName() == QLatin1String("fadeOverlay")) continue;
      // Done before the test for being in sight, as overlaps and overhang are judged by geometry
      // alone and count in scrolled-away parts too.
      checkChildren(w);
      if (shownRect(w, &window_).isEmpty()) continue;
      checkText(w);
      checkWrappedWords(w);
      checkSymbol(w);
    }
    return problems_;
  }

  // Device pixels of a window rectangle, inside the picture.
  QRect device(const QRect& r) const {
    // Rounds the origin down and the size up, so that partly covered pixels are included. At a
    // ratio of 1.5, x = 3 and width 5 become 4 and 8. Clipping to the picture then keeps the scan
    // line reads in range.
    const QRect d(int(std::floor(r.x() * dpr_)), int(std::floor(r.y() * dpr_)), int(std::ceil(r.width() * dpr_)),
                  int(std::ceil(r.height() * dpr_)));
    return d & image_.rect();
  }

  // The commonest colour counts as the background, since letters and symbols cover less of their
  // area than the fill behind them. Callers must pass an area that is not empty.
  QRgb background(const QRect& area) const {
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int most = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
      for (int x = area.left(); x <= area.right(); ++x) {
        // The top byte of an RGB32 pixel carries no meaning, so it is set to a fixed value;
        // otherwise equal colours could be counted apart.
        const int n = ++counts[line[x] | 0xff000000];
        if (n > most) {
          most = n;
          best = line[x] | 0xff000000;
        }
      }
    }
    return best;
  }

  // Judges by the single pixel that differs most, because thin strokes are mostly smoothed edges.
  // An empty area gives 1, the same as an area of one colour.
  double contrast(const QRect& windowArea) const {
    const QRect area = device(windowArea);
    if (area.isEmpty()) return 1.0;
    const QRgb bg = background(area);
    double best = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
      for (int x = area.left(); x <= area.right(); ++x) best = std::max(best, ratio(line[x], bg));
    }
    return best;
  }

 private:
  void problem(const QString& text) { problems_.append(text); }

  void checkChildren(QWidget* parent) {
    std::vector<QWidget*> kids;
    for (QObject* o : parent->children()) {
      auto* w = qobject_cast<QWidget*>(o);
      if (!w || w->isWindow() || !w->isVisibleTo(&window_) || w->objectName() == QLatin1String("fadeOverlay")) continue;
      // A widget without area can neither cover a sibling nor stick out.
      if (w->geometry().isEmpty()) continue;
      // A splitter's handle reaches over its neighbours on purpose, to be easier to grab, and the
      // "could not open" note lies over the window's top on purpose.
      if (!qobject_cast<QSplitterHandle*>(w) && w->objectName() != QLatin1String("openFailedWindowNote")) kids.push_back(w);
      // A scroll area's content may be larger than its viewport: the viewport clips it on purpose.
      if (!isViewport(parent) && !parent->rect().contains(w->geometry())) {
        const QRect outside = w->geometry();
        problem(describe(w) + QStringLiteral(" reaches outside ") + describe(parent) +
                QStringLiteral(": (%1,%2 %3×%4) in %5×%6")
                    .arg(outside.x()).arg(outside.y()).arg(outside.width()).arg(outside.height())
                    .arg(parent->width()).arg(parent->height()));
      }
    }
    // Each pair is looked at once. Pages hidden in a stack were dropped above, so they do not
    // count as lying over the current one.
    for (size_t i = 0; i < kids.size(); ++i)
      for (size_t j = i + 1; j < kids.size(); ++j) {
        const QRect both = kids[i]->geometry() & kids[j]->geometry();
        // Siblings that merely touch have an empty intersection and pass.
        if (both.width() > 0 && both.height() > 0)
          problem(describe(kids[i]) + QStringLiteral(" overlaps ") + describe(kids[j]) +
                  QStringLiteral(" by %1×%2").arg(both.width()).arg(both.height()));
      }
  }

  void checkGlyphs(const QWidget* w, const QString& text, const QFont& font) {
    const QString missing = missingGlyphs(text, font);
    if (!missing.isEmpty()) problem(describe(w, text) + QStringLiteral(" has no glyph for «") + missing + QStringLiteral("»"));
  }

  // Whether all of `w` is in sight (not partly scrolled away), so what the picture shows of it
  // can be judged.
  bool wholeInSight(const QWidget* w) const { return shownRect(w, &window_).size() == w->size(); }

  // The rectangle is in the widget's own coordinates. Widgets partly out of sight are skipped, as
  // the part left in the picture may hold no ink at all.
  void checkInk(const QWidget* w, const QString& text, const QRect& local, double minimum) {
    if (!wholeInSight(w)) return;
    const QRect area = QRect(w->mapTo(&window_, local.topLeft()), local.size()) & shownRect(w, &window_);
    const double measured = contrast(area);
    if (measured < minimum)
      problem(describe(w, text) + QStringLiteral(" stands out only %1:1 from its background (needs %2:1)")
                                      .arg(measured, 0, 'f', 2)
                                      .arg(minimum, 0, 'f', 1));
  }

  // A wrapped text whose last line holds one character only.
  void checkLastLine(const QWidget* w, const QString& text, const QFont& font, const QRect& local) {
    if (!wholeInSight(w)) return;
    const QRect area = device(QRect(w->mapTo(&window_, local.topLeft()), local.size()) & shownRect(w, &window_));
    if (area.isEmpty()) return;
    const QRgb bg = background(area);
    // Rows with ink, grouped into lines at the empty rows between them (a line of several
    // characters has no row empty all across; one lone "二" may split, and is caught anyway).
    struct Run { int top, bottom, left, right; };
    std::vector<Run> lines;
    const double pitch = QFontMetricsF(font).lineSpacing() * dpr_;
    // With a line spacing of 20 px at ratio 1 the gap is max(2, 4) = 4: ink up to 4 rows below the
    // last inked row joins the same line, and at 5 rows a new line begins.
    const double gap = std::max(2.0 * dpr_, 0.2 * pitch);
    for (int y = area.top(); y <= area.bottom(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(image_.constScanLine(y));
      int left = -1, right = -1;
      // Pixels below 1.5:1 are taken as background, so faint smoothing does not stretch a line or
      // bridge the gap between two.
      for (int x = area.left(); x <= area.right(); ++x)
        if (ratio(line[x], bg) >= 1.5) {
          if (left < 0) left = x;
          right = x;
        }
      if (left < 0) continue;
      if (!lines.empty() && y - lines.back().bottom <= gap) {
        Run& run = lines.back();
        run.bottom = y;
        run.left = std::min(run.left, left);
        run.right = std::max(run.right, right);
      } else {
        lines.push_back({y, y, left, right});
      }
    }
    // Text that did not wrap may well be a single character.
    if (lines.size() < 2) return;
    // Both ends are inked pixels, hence the + 1. Dividing by the ratio returns to logical pixels,
    // the unit of the font size. At 14 px the limit is 18.2, so one full-width character of about
    // 14 is reported and two of about 28 are not.
    const double lastWidth = (lines.back().right - lines.back().left + 1) / dpr_;
    if (lastWidth <= QFontInfo(font).pixelSize() * 1.3)
      problem(describe(w, text) + QStringLiteral(" leaves one character alone on its last line"));
  }

  // The first matching kind of widget handles the text and returns, so the order of the branches
  // decides which rules apply.
  void checkText(QWidget* w) {
    const bool enabled = w->isEnabled();
    if (auto* label = qobject_cast<TextLabel*>(w)) {
      const QString text = label->text();
      if (text.isEmpty()) return;
      const QFontMetrics fm(label->font());
      if (label->hasHeightForWidth()) {
        if (label->heightForWidth(label->width()) > label->height())
          problem(describe(w, text) + QStringLiteral(" is cut at the bottom: needs %1 px, has %2")
                                          .arg(label->heightForWidth(label->width())).arg(label->height()));
        checkLastLine(w, text, label->font(), label->rect());
      } else {
        // Shortened text is accepted when the row is really full; it is a problem only if space
        // beside the label is left unused.
        if (label->shownText() != text) {
          if (const int free = freeSpaceBeside(w); free > 0)
            problem(describe(w, text) + QStringLiteral(" is elided while its row leaves %1 px free").arg(free));
        } else if (fm.horizontalAdvance(text) > label->width() + 1) {
          problem(describe(w, text) + QStringLiteral(" is cut: needs %1 px, has %2")
                                          .arg(fm.horizontalAdvance(text)).arg(label->width()));
        }
        if (fm.height() > label->height() + 1)
          problem(describe(w, text) + QStringLiteral(" is cut at the bottom: needs %1 px, has %2")
                                          .arg(fm.height()).arg(label->height()));
      }
      checkGlyphs(w, text, label->font());
      // Disabled and tertiary text is meant to be quiet and needs 3:1; everything else needs
      // 4.5:1.
      checkInk(w, text, label->rect(), (!enabled || label->role() == ColorRole::tertiary) ? 3.0 : 4.5);
      return;
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
      const QString text = label->text();
      if (text.isEmpty() || !label->pixmap().isNull()) return;
      // The width of markup source says nothing about the width of what is drawn, so rich text is
      // left out.
      if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) return;
      const QFontMetrics fm(label->font());
      const QRect cr = label->contentsRect();
      if (label->wordWrap()) {
        if (label->heightForWidth(label->width()) > label->height())
          problem(describe(w, text) + QStringLiteral(" is cut at the bottom"));
        checkLastLine(w, text, label->font(), cr);
      } else {
        // A plain QLabel does not say that it was shortened. An ellipsis together with a tooltip
        // is taken as the sign of it; an ellipsis alone is measured like any other text.
        const bool elided = text.contains(QChar(0x2026)) && !label->toolTip().isEmpty();
        if (elided) {
          if (const int free = freeSpaceBeside(w); free > 0)
            problem(describe(w, text) + QStringLiteral(" is elided while its row leaves %1 px free").arg(free));
        } else if (fm.horizontalAdvance(text) > cr.width() + 1) {
          problem(describe(w, text) + QStringLiteral(" is cut: needs %1 px, has %2").arg(fm.horizontalAdvance(text)).arg(cr.width()));
        }
      }
      checkGlyphs(w, text, label->font());
      checkInk(w, text, cr, enabled ? 4.5 : 3.0);
      return;
    }
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      const QString text = button->text();
      if (text.isEmpty()) return;
      // Compares the exact class and not the ancestry, so a subclass of QPushButton that paints
      // itself still has its contrast checked.
      const QMetaObject* kind = button->metaObject();
      const bool platformDrawn = kind == &QPushButton::staticMetaObject || kind == &QCheckBox::staticMetaObject ||
                                 kind == &QRadioButton::staticMetaObject || kind == &QToolButton::staticMetaObject;
      // The full width is the starting guess. For push buttons and check boxes the style is asked
      // for the room left to the contents, which excludes frame and tick box.
      int available = button->width();
      if (kind == &QPushButton::staticMetaObject) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = text;
        available = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
      } else if (kind == &QCheckBox::staticMetaObject) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = text;
        available = button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button).width();
      }
      const QFontMetrics fm(button->font());
      if (fm.horizontalAdvance(text) > available + 1)
        problem(describe(w, text) + QStringLiteral(" is cut: needs %1 px, has %2").arg(fm.horizontalAdvance(text)).arg(available));
      checkGlyphs(w, text, button->font());
      // The platform's own buttons are the desktop theme's to draw; ours must read.
      if (!platformDrawn) checkInk(w, text, button->rect(), enabled ? 4.5 : 3.0);
      return;
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // In other echo modes the field does not show its real text, so there is nothing to compare.
      if (edit->echoMode() == QLineEdit::Normal && !edit->text().isEmpty()) {
        checkGlyphs(w, edit->text(), edit->font());
        // Inside the frame: a disabled field's text (a PIN to read out) must still read. Selected
        // text is drawn in the desktop's own selection colours.
        if (!edit->hasSelectedText()) checkInk(w, edit->text(), edit->rect().adjusted(4, 4, -4, -4), enabled ? 4.5 : 3.0);
      }
      const QString placeholder = edit->placeholderText();
      if (edit->text().isEmpty() && !placeholder.isEmpty()) {
        checkGlyphs(w, placeholder, edit->font());
        // Leaves 4 px on either side, the same margin as the contrast check above uses for the
        // frame.
        const int need = QFontMetrics(edit->font()).horizontalAdvance(placeholder);
        if (need > edit->width() - 8) problem(describe(w, placeholder) + QStringLiteral(" shows its placeholder cut"));
      }
    }
  }

  // A label that lays out its own lines says which (`lines(int)`): none may end inside a latin word
  // that would have fitted whole on the next line.
  void checkWrappedWords(QWidget* w) {
    // Found by name through the meta-object, so any class with an invokable lines(int) takes part
    // without this code knowing its type.
    if (w->metaObject()->indexOfMethod("lines(int)") < 0 || !w->hasHeightForWidth()) return;
    QStringList lines;
    // A direct call, as the returned lines are needed at once. They are asked for at the same
    // width that the word test then uses, or the two would disagree on what fits.
    if (!QMetaObject::invokeMethod(w, "lines", Qt::DirectConnection, Q_RETURN_ARG(QStringList, lines),
                                   Q_ARG(int, w->contentsRect().width())))
      return;
    const QString word = veltrune::testing::brokenLatinWord(lines, w->fontMetrics(), w->contentsRect().width());
    if (!word.isEmpty())
      problem(describe(w, lines.join(QLatin1Char(' '))) + QStringLiteral(" breaks the word «") + word +
              QStringLiteral("» across lines"));
  }

  // Symbols have no text to measure, so the picture alone decides: about 1:1 means that nothing
  // was drawn, and anything below 3:1 is too faint. A ratio of 2.4, for instance, gets the second
  // message.
  void checkSymbol(QWidget* w) {
    const bool symbol = qobject_cast<SymbolView*>(w) || qobject_cast<IconButton*>(w);
    if (!symbol || !wholeInSight(w)) return;
    const double measured = contrast(shownRect(w, &window_));
    if (measured < 1.01) problem(describe(w) + QStringLiteral(" draws nothing"));
    else if (measured < 3.0)
      problem(describe(w) + QStringLiteral(" stands out only %1:1 from its background (needs 3:1)").arg(measured, 0, 'f', 2));
  }

  // Only referred to, so the window must outlive the checker; the picture below is held as the
  // checker's own converted image.
  QWidget& window_;
  QImage image_;
  qreal dpr_;
  QStringList problems_;
};

}  // namespace

QStringList shotProblems(QWidget& window, const QImage& picture) { return Checker(window, picture).run(); }

// The area is in the window's logical coordinates, not in picture pixels. An area outside the
// picture gives 1.
double drawnContrast(QWidget& window, const QImage& picture, const QRect& area) {
  return Checker(window, picture).contrast(area);
}

}  // namespace veltrune::screens::testing
