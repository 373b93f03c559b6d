#include "App/RemoteDesktop/ReasonLabel.h"

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

namespace veltrune::rd {

ReasonLabel::ReasonLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);  // a host's note is never markup
  setWordWrap(true);
  setAlignment(Qt::AlignCenter);
}

QStringList ReasonLabel::lines(int width) const {
  QString laid = text();
  laid.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(laid, font());
  QTextOption option;
  // QPainter's word wrap lets a long word run past the line, and its "wrap anywhere" breaks every
  // word: this option keeps words whole and breaks only those that cannot fit.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList out;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(qMax(1, width));
    QString part = laid.mid(line.textStart(), line.textLength());
    if (part.endsWith(QChar::LineSeparator)) part.chop(1);
    out.append(part);
  }
  layout.endLayout();
  return out;
}

QSize ReasonLabel::sizeHint() const {
  const int w = qMin(fontMetrics().horizontalAdvance(text()) + 1, maximumWidth());
  return {w, heightForWidth(w)};
}

QSize ReasonLabel::minimumSizeHint() const {
  const int w = qMin(fontMetrics().horizontalAdvance(QStringLiteral("四个汉字")), maximumWidth());
  return {w, fontMetrics().height()};
}

int ReasonLabel::heightForWidth(int width) const {
  const QFontMetrics fm = fontMetrics();
  const qsizetype count = qMax<qsizetype>(1, lines(width).size());
  return fm.height() + int(count - 1) * fm.lineSpacing();
}

void ReasonLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  const QFontMetrics fm = fontMetrics();
  const QRect box = contentsRect();
  int y = box.top();
  for (QString line : lines(box.width())) {
    while (!line.isEmpty() && line.back().isSpace()) line.chop(1);  // centred on what is drawn
    painter.drawText(QRect(box.left(), y, box.width(), fm.height()), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
                     line);
    y += fm.lineSpacing();
  }
}

}  // namespace veltrune::rd
