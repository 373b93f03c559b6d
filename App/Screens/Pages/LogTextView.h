#pragma once
// The read-only text of the logs page. It keeps the document equal to the lines of the entries it
// was given while touching as little text as it can: the usual changes (a new entry at the end,
// the oldest falling off the front once the store is full) delete at the front and append at the
// end inside one edit block; any other change (a filter, a late entry sorted in) rebuilds.
//
// Threads: main thread.

#include <QPlainTextEdit>
#include <QTimer>
#include <QUuid>
#include <vector>

#include "App/Core/LogEntry.h"

namespace veltrune::screens {

class LogTextView : public QPlainTextEdit {
  Q_OBJECT
 public:
  explicit LogTextView(QWidget* parent = nullptr);

  // Brings the document in line with `entries` (oldest first); with `autoScroll`, shows the end
  // afterwards, also when nothing changed.
  void refresh(const std::vector<const LogEntry*>& entries, bool autoScroll);
  // The lines of `entries` from nothing, whatever is shown (the benchmark's baseline).
  void rebuild(const std::vector<const LogEntry*>& entries);

  // One entry as shown and as copied: time, " [", level, "] ", message (no line feed).
  static QString lineText(const LogEntry& entry);
  // The font of every line, made once.
  static const QFont& logFont();

  // How many times the whole text was rebuilt (tests).
  int rebuildCount() const { return rebuilds_; }

 private:
  struct LineColors {
    QColor time, levels[4], message, debugMessage;
  };
  LineColors lineColors() const;
  void render(const std::vector<const LogEntry*>& entries);
  // Appends one entry's three runs at `cursor`; returns the line's length in UTF-16 units.
  int appendLine(QTextCursor& cursor, const LogEntry& entry);
  void scrollToEnd();
  void throttleRepaint();

  LineColors colors_;
  std::vector<QUuid> renderedIDs_;
  std::vector<int> renderedLengths_;
  int rebuilds_ = 0;
  // A busy log changes the text far more often than a screen can show it, and each repaint of the
  // view costs milliseconds; so the view repaints at once after a quiet spell and at most once a
  // frame while changes keep coming. The document itself is always current.
  QTimer repaintPacer_;
  bool repaintHeld_ = false;
};

}  // namespace veltrune::screens
