#pragma once
// Small building blocks of every screen: a plain-text label that takes its colour from a role, a
// symbol image, a busy spinner, a rounded card, a link button and a borderless icon button.
// Colours are resolved from the palette at paint time, so light and dark follow the desktop.

#include <QMargins>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace veltrune::screens {

enum class ColorRole { primary, secondary, tertiary, accent, red, green, orange, white };
QColor resolve(ColorRole role, const QPalette& palette);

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
  void setElide(Qt::TextElideMode mode);
  void setAlignment(Qt::Alignment alignment);
  // The text as painted: elided when it does not fit.
  QString shownText() const;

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
class Card : public QWidget {
  Q_OBJECT
 public:
  using ColorFn = std::function<QColor(const QPalette&)>;
  Card(qreal radius, ColorFn fill, QWidget* parent = nullptr);
  void setBorder(ColorFn color, qreal width);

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

// A borderless button showing one symbol; dims when disabled.
class IconButton : public QToolButton {
  Q_OBJECT
 public:
  IconButton(const QString& symbol, int size, QWidget* parent = nullptr);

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

}  // namespace veltrune::screens
