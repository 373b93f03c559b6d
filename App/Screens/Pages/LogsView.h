#pragma once
// The logs page: the in-app log filtered by level, in a read-only text that follows new entries,
// with copy and clear. Built afresh each time the page is chosen: all levels, auto-scroll on.
//
// Threads: main thread; the store publishes on the main thread.

#include <QWidget>
#include <optional>
#include <vector>

#include "App/Core/LogEntry.h"

class QButtonGroup;
class QCheckBox;
class QPushButton;

namespace veltrune {
class LogStore;
}

namespace veltrune::screens {

class DesktopActions;
class LogTextView;

class LogsView : public QWidget {
  Q_OBJECT
 public:
  LogsView(LogStore& store, DesktopActions& desktop, QWidget* parent = nullptr);

  // Nothing means all levels; a level shows exactly that level.
  std::optional<LogEntry::Level> level() const { return level_; }
  void setLevel(std::optional<LogEntry::Level> level);
  bool autoScroll() const { return autoScroll_; }
  void setAutoScroll(bool on);

  std::vector<const LogEntry*> filteredEntries() const;
  // The shown entries as text, one line each, no line feed after the last.
  QString visibleText() const;
  // Clears the clipboard and puts visibleText() on it.
  void copyVisible();
  // Empties the whole store, entries hidden by the filter too.
  void clearLogs();

  LogTextView* textView() const { return text_; }

 private:
  void refresh();

  LogStore& store_;
  DesktopActions& desktop_;
  std::optional<LogEntry::Level> level_;
  bool autoScroll_ = true;
  QButtonGroup* levels_;
  QCheckBox* autoScrollBox_;
  LogTextView* text_;
};

}  // namespace veltrune::screens
