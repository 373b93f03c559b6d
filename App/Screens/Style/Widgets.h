#pragma once
// The page kit: the small building blocks every screen is made of. A plain-text label that takes
// its colour from a role, a symbol image, a busy spinner, a rounded card, a link button, a
// borderless icon button, the prominent button, a hairline, the one switch, the one status dot,
// the check box, a segmented picker and the scroll areas.
//
// Colours are resolved from the palette at paint time, so light and dark follow the desktop, and
// every text and symbol keeps its contrast against what it is drawn on (style::backdrop): a role's
// colour is moved towards black or white only as far as that needs.

#include <QCheckBox>
#include <QMargins>
#include <QStringList>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace veltrune::screens {

enum class ColorRole { primary, secondary, tertiary, accent, red, green, orange, white };
// The role's colour as the design names it.
QColor resolve(ColorRole role, const QPalette& palette);
// The role's colour for `widget`, readable on what it is drawn on: at least `minimum` against
// style::backdrop(widget). White is taken as it is (the fill under it answers for it).
QColor roleColor(const QWidget* widget, ColorRole role, qreal minimum);
// The text colour of a role: kQuietContrast for the tertiary style, kTextContrast otherwise.
QColor textColor(const QWidget* widget, ColorRole role);

// Always plain text: texts from a server or a member are never read as markup.
class TextLabel : public QWidget {
  Q_OBJECT
 public:
  TextLabel(const QString& text, const QFont& font, ColorRole role = ColorRole::primary,
            QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  ColorRole role() const { return role_; }
  void setRole(ColorRole role);
  // Wrapping onto as many lines as needed; otherwise one line, elided in `elide` mode.
  void setWrap(bool wrap);
  bool wraps() const { return wrap_; }
  void setElide(Qt::TextElideMode mode);
  void setAlignment(Qt::Alignment alignment);
  // The text as painted: elided when it does not fit.
  QString shownText() const;
  // The lines of a wrapping label at `width`: the desktop's line breaking, except that the last
  // line never holds a single character while the line above can give it company. Invokable, as
  // every label that paints its own wrapped lines makes them, so a screenshot's checks can read
  // what is drawn.
  Q_INVOKABLE QStringList lines(int width) const;
  // The colour the text is painted in.
  QColor paintColor() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return wrap_; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  Qt::Alignment alignment() const { return alignment_; }

 private:
  void changed();

  QString text_;
  ColorRole role_;
  bool wrap_ = false;
  Qt::TextElideMode elide_ = Qt::ElideNone;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  // The elided text for the width it was made for (-1: none yet): eliding lays the whole text
  // out, which repaints (a fade, a tooltip passing over) should not pay again.
  mutable QString elided_;
  mutable int elidedWidth_ = -1;
};

// A symbol image centred in a frame `frame` pixels wide and `size` high.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(const QString& name, int size, ColorRole role, QWidget* parent = nullptr,
             int frame = 0);
  void setRole(ColorRole role);
  void setSymbol(const QString& name);
  QString symbolName() const { return name_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  int size_;
  int frame_;
  ColorRole role_;
};

// An indeterminate spinner; turns while visible.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  Spinner(int size, ColorRole role, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int size_;
  ColorRole role_;
  int angle_ = 0;
  QTimer timer_;
};

// A rounded rectangle behind its children; fill and border come from the palette when painted.
// The fill is declared (style::declareFill), so the texts on it keep their contrast.
class Card : public QWidget {
  Q_OBJECT
 public:
  using ColorFn = std::function<QColor(const QPalette&)>;
  Card(qreal radius, ColorFn fill, QWidget* parent = nullptr);
  void setBorder(ColorFn color, qreal width);
  // The fill under the cards of a page (the quaternary style at `alpha`).
  static ColorFn quaternaryFill(qreal alpha);
  // The accent as a fill that white text reads on.
  static ColorFn accentFill();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal radius_;
  ColorFn fill_;
  ColorFn border_;
  qreal borderWidth_ = 0;
};

// A text button drawn like a link: accent text, no frame, pointing-hand cursor.
class LinkButton : public QPushButton {
  Q_OBJECT
 public:
  LinkButton(const QString& text, const QFont& font, QWidget* parent = nullptr);
  // An optional symbol in front of the text.
  void setSymbol(const QString& name);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
};

// A borderless button showing one symbol: the accent while enabled, the secondary style while
// disabled (still readable: a disabled button must be seen to exist).
class IconButton : public QToolButton {
  Q_OBJECT
 public:
  IconButton(const QString& symbol, int size, QWidget* parent = nullptr);
  // The colour the symbol is painted in.
  QColor paintColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  int size_;
};

// The design's prominent bordered button: a rounded fill of a role's colour (accent by default)
// with text that reads on it (the palette's highlighted-text colour on the accent); dimmed while
// disabled.
class ProminentButton : public QPushButton {
  Q_OBJECT
 public:
  ProminentButton(const QString& text, int height, QWidget* parent = nullptr);
  void setTint(ColorRole role);
  ColorRole tint() const { return tint_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int height_;
  ColorRole tint_ = ColorRole::accent;
};

// The one on/off switch of the screens (a checkable button drawn as a switch): accent track while
// on, a quiet track while off, a white knob. Two sizes: regular (38 × 22) and small (26 × 15, the
// tray panel's). Its label stands beside it in the row; give the same text as accessible name.
class Switch : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Size { regular, small };
  explicit Switch(Size size = Size::regular, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Size size_;
};

// The one status dot: a filled circle `diameter` pixels across in a role's colour.
class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(int diameter, ColorRole role, QWidget* parent = nullptr);
  void setRole(ColorRole role);
  ColorRole role() const { return role_; }
  QColor paintColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ColorRole role_;
};

// A check box drawn by the screens themselves, so that its box reads in light and dark alike: a
// rounded box whose border keeps 3:1 against the background, the accent with a white tick when
// checked, the secondary style for its text while disabled. The whole row takes clicks.
class CheckBox : public QCheckBox {
  Q_OBJECT
 public:
  explicit CheckBox(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Where the box is drawn.
  QRect boxRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
};

// A segmented picker: exclusive segments side by side in one rounded frame; the chosen one is
// filled with the accent under white text, the others are plain. Segment ids are their indexes.
class SegmentedControl : public QWidget {
  Q_OBJECT
 public:
  SegmentedControl(const QStringList& titles, QWidget* parent = nullptr);
  QButtonGroup* group() const { return group_; }
  QAbstractButton* segment(int index) const;
  void setCurrent(int index);
  int current() const;

 signals:
  void chosen(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QButtonGroup* group_;
};

// A hairline, horizontal or vertical, in the primary colour at `alpha`.
class Hairline : public QWidget {
  Q_OBJECT
 public:
  Hairline(Qt::Orientation orientation, qreal alpha, QWidget* parent = nullptr, int length = 0);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::Orientation orientation_;
  qreal alpha_;
};

// A borderless area that scrolls only vertically, its scroll bar always shown, over a transparent
// list. The list's layout ends in a stretch, so rows go in before it and gather at the top.
struct ScrollList {
  QScrollArea* area;
  QVBoxLayout* layout;
};
ScrollList makeScrollList(QWidget* parent, const QMargins& margins, int spacing);
// A borderless area that scrolls `content` vertically, its scroll bar shown only while there is
// something to scroll; the area and the content paint nothing of their own.
QScrollArea* makeScrollArea(QWidget* content, QWidget* parent);

// Plain text the user can select and copy (an address, a version), in the primary colour.
QLabel* makeSelectableText(const QString& text, const QFont& font, QWidget* parent);

// A page's body: a column without margins of its own (the main view frames every page alike),
// `spacing` between its items, in a vertical scroll area that fills `page`. Items go in before the
// stretch at its end, which keeps them at the top.
QVBoxLayout* makePageColumn(QWidget* page, int spacing);

// Keeps the text of `field` readable while it is disabled (the style greys it out to nearly
// nothing, and a disabled field may still show what the user needs, like the host's PIN): the
// secondary style at kQuietContrast against the field's base, again whenever the palette changes.
void keepDisabledTextReadable(QWidget* field);

// Makes `edit` mask what is typed with small bullets of the Latin face (the Chinese face's are a
// whole character wide).
void useSmallBullets(QLineEdit* edit);

}  // namespace veltrune::screens
