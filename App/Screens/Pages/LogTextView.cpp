/*
 * Shows log entries as coloured lines and updates them by comparing entry ids with those already
 * in the document. refresh first decides whether the view may repaint now, then render trims the
 * front and appends at the end, or hands over to rebuild when the change has another shape.
 * renderedIDs_ and renderedLengths_ run parallel to the document's lines, so whatever edits the
 * text must update both.
 */
#include "App/Screens/Pages/LogTextView.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "App/Screens/Style/Style.h"

namespace veltrune::screens {

namespace {

QColor levelColor(LogEntry::Level level, const QPalette& palette) {
  switch (level) {
    case LogEntry::Level::debug: return style::secondary(palette);
    case LogEntry::Level::info: return style::primary(palette);
    case LogEntry::Level::warning: return style::orange();
    case LogEntry::Level::error: return style::red();
  }
  return style::primary(palette);
}

}  // namespace

// The line's colours as they read on the log's card; worked out once per update, not per line.
LogTextView::LineColors LogTextView::lineColors() const {
  const QPalette& pal = palette();
  const QColor behind = style::backdrop(this);
  LineColors c;
  c.time = style::readable(style::tertiary(pal), behind, style::kQuietContrast);
  // The level's number is the index into `levels`, here and in appendLine; a further level needs a
  // larger array.
  for (const auto level : {LogEntry::Level::debug, LogEntry::Level::info, LogEntry::Level::warning, LogEntry::Level::error})
    c.levels[int(level)] = style::readable(levelColor(level, pal), behind, style::kTextContrast);
  c.message = style::readable(style::primary(pal), behind, style::kTextContrast);
  c.debugMessage = style::readable(style::secondary(pal), behind, style::kTextContrast);
  return c;
}

LogTextView::LogTextView(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("logText"));
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Without this the document would keep an undo record of every line added or removed.
  setUndoRedoEnabled(false);
  setFrameShape(QFrame::NoFrame);
  setFont(logFont());
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page's rounded background shows through.
  setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
  viewport()->setAutoFillBackground(false);
  document()->setDocumentMargin(0);
  setViewportMargins(6, 8, 6, 8);
  repaintPacer_.setSingleShot(true);
  repaintPacer_.setInterval(16);
  // The timer restarts after a held repaint, so steady changes paint once per 16 ms. Changes at 0
  // and 5 ms: the first paints at once, the second is held until 16 ms. If nothing more comes by
  // 32 ms, the timer stays stopped and the next change paints at once again.
  connect(&repaintPacer_, &QTimer::timeout, this, [this] {
    if (!repaintHeld_) return;
    repaintHeld_ = false;
    viewport()->setUpdatesEnabled(true);  // repaints the whole view once
    repaintPacer_.start();
  });
}

const QFont& LogTextView::logFont() {
  static const QFont font = [] {
    QFont f = style::font(11);
    f.setFamilies({QStringLiteral("Noto Sans Mono CJK SC"), QStringLiteral("Noto Sans Mono"),
                   QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    return f;
  }();
  return font;
}

QString LogTextView::lineText(const LogEntry& entry) {
  return entry.timeText() + QStringLiteral(" [") + levelText(entry.level) + QStringLiteral("] ") + entry.message;
}

void LogTextView::refresh(const std::vector<const LogEntry*>& entries, bool autoScroll) {
  // Must come before the text changes, so that updates are already off when the edit asks for a
  // repaint.
  throttleRepaint();
  render(entries);
  if (autoScroll) scrollToEnd();
}

void LogTextView::throttleRepaint() {
  if (repaintHeld_) return;
  if (repaintPacer_.isActive()) {
    repaintHeld_ = true;
    viewport()->setUpdatesEnabled(false);
  } else {
    repaintPacer_.start();
  }
}

void LogTextView::scrollToEnd() {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

// The returned length must equal the document positions the line takes up, because render later
// deletes old lines by adding these lengths up. A time of 9 units, a level of 7 and the message
// "ok" with its line feed give 9 + 7 + 3 = 19.
int LogTextView::appendLine(QTextCursor& cursor, const LogEntry& entry) {
  const LineColors& colors = colors_;
  QTextCharFormat format;
  format.setFont(logFont());
  const QString time = entry.timeText() + QLatin1Char(' ');
  const QString level = QStringLiteral("[") + levelText(entry.level) + QStringLiteral("] ");
  // Line breaks inside a message stay inside its line: one entry is one line of the document.
  QString message = entry.message;
  // U+2028 breaks the line on screen without starting a new text block. Both replacements swap one
  // unit for one, so the length stays right.
  message.replace(QLatin1Char('\n'), QChar(0x2028));
  message.replace(QLatin1Char('\r'), QLatin1Char(' '));
  message += QLatin1Char('\n');
  format.setForeground(colors.time);
  cursor.insertText(time, format);
  format.setForeground(colors.levels[int(entry.level)]);
  cursor.insertText(level, format);
  format.setForeground(entry.level == LogEntry::Level::debug ? colors.debugMessage : colors.message);
  cursor.insertText(message, format);
  return int(time.size() + level.size() + message.size());
}

// Finds the first wanted entry among the rendered ones: what stands before it is dropped, and the
// rest must match the start of `entries`. With A B C rendered and B C D wanted, drop is 1 and keep
// is 2, so A is deleted and D appended. An empty list drops everything without a rebuild.
void LogTextView::render(const std::vector<const LogEntry*>& entries) {
  const std::size_t rendered = renderedIDs_.size();
  // Only ids are compared: an entry whose content changed under the same id is not drawn again.
  if (entries.size() == rendered &&
      std::equal(entries.begin(), entries.end(), renderedIDs_.begin(),
                 [](const LogEntry* e, const QUuid& id) { return e->id == id; })) {
    return;
  }
  std::size_t drop = rendered;
  if (!entries.empty()) {
    const auto first = std::find(renderedIDs_.begin(), renderedIDs_.end(), entries.front()->id);
    // Also the way the first entries get in, since nothing is rendered yet.
    if (first == renderedIDs_.end()) return rebuild(entries);
    drop = std::size_t(first - renderedIDs_.begin());
  }
  const std::size_t keep = rendered - drop;
  if (entries.size() < keep) return rebuild(entries);
  for (std::size_t i = 0; i < keep; ++i) {
    // A gap or an insertion among the kept lines ends here: A B C against A C D differs at the
    // second entry.
    if (renderedIDs_[drop + i] != entries[i]->id) return rebuild(entries);
  }

  colors_ = lineColors();
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  if (drop > 0) {
    int length = 0;
    // The dropped lines start at position 0, so their summed lengths give the end of the
    // selection.
    for (std::size_t i = 0; i < drop; ++i) length += renderedLengths_[i];
    cursor.setPosition(0);
    cursor.setPosition(length, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    renderedLengths_.erase(renderedLengths_.begin(), renderedLengths_.begin() + std::ptrdiff_t(drop));
    renderedIDs_.erase(renderedIDs_.begin(), renderedIDs_.begin() + std::ptrdiff_t(drop));
  }
  // After a deletion the cursor stands at the front. The last line's own line feed has left an
  // empty block at the end, where the next entry goes.
  cursor.movePosition(QTextCursor::End);
  for (std::size_t i = keep; i < entries.size(); ++i) {
    renderedLengths_.push_back(appendLine(cursor, *entries[i]));
    renderedIDs_.push_back(entries[i]->id);
  }
  cursor.endEditBlock();
}

// Both lists are cleared with the text and refilled in the same loop, so a later render can rely
// on them.
void LogTextView::rebuild(const std::vector<const LogEntry*>& entries) {
  ++rebuilds_;
  colors_ = lineColors();
  QTextCursor cursor(document());
  cursor.beginEditBlock();
  cursor.select(QTextCursor::Document);
  cursor.removeSelectedText();
  renderedIDs_.clear();
  renderedLengths_.clear();
  renderedIDs_.reserve(entries.size());
  renderedLengths_.reserve(entries.size());
  for (const LogEntry* entry : entries) {
    renderedLengths_.push_back(appendLine(cursor, *entry));
    renderedIDs_.push_back(entry->id);
  }
  cursor.endEditBlock();
}

}  // namespace veltrune::screens
