#pragma once
// Whether wrapped lines break a latin word that would have fitted on a line of its own: a reader
// sees "need" at one line's end and "s" at the next line's start. A word longer than the line may
// break anywhere; Chinese may break between any two characters.

#include <QChar>
#include <QFontMetrics>
#include <QString>
#include <QStringList>

namespace veltrune::testing {

inline bool isLatinWordChar(QChar c) {
  return c.isDigit() || (c.isLetter() && c.script() == QChar::Script_Latin);
}

// The first word (its two halves joined by "|") that `lines`, laid out `width` pixels wide in
// `metrics`, break although it fits on a line; empty when there is none.
inline QString brokenLatinWord(const QStringList& lines, const QFontMetrics& metrics, int width) {
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
    const QString& before = lines[i];
    const QString& after = lines[i + 1];
    if (before.isEmpty() || after.isEmpty() || !isLatinWordChar(before.back()) || !isLatinWordChar(after.front()))
      continue;
    qsizetype head = before.size();
    while (head > 0 && isLatinWordChar(before[head - 1])) --head;
    qsizetype tail = 0;
    while (tail < after.size() && isLatinWordChar(after[tail])) ++tail;
    const QString first = before.mid(head), second = after.left(tail);
    if (metrics.horizontalAdvance(first + second) <= width) return first + QLatin1Char('|') + second;
  }
  return {};
}

}  // namespace veltrune::testing
