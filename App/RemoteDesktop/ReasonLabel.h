#pragma once
// The viewer's failure reason: plain text from us or from the host, up to a few hundred
// characters, wrapped onto as many lines as it needs and centred. Lines end at word boundaries
// (a latin word stays whole, Chinese may break between any two characters); only a word longer
// than the line breaks inside (a host's note may be one long token). Main thread only.

#include <QLabel>
#include <QStringList>

namespace veltrune::rd {

class ReasonLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ReasonLabel(QWidget* parent = nullptr);

  // The lines the label paints at `width`, each with the spaces it ends on but without its line
  // feed (invokable, as the page kit's wrapping labels make theirs, for the screenshots' checks).
  Q_INVOKABLE QStringList lines(int width) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // Also while the text is still empty, so the layout it joins treats it as text that wraps.
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace veltrune::rd
