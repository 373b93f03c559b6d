#pragma once
// The in-app log: the newest 2000 entries, oldest first, kept in time order even when an older
// entry (a tunnel record with its own time) arrives late. Nothing is written to disk.
//
// Threads: main thread only. Other threads log through appLog(), which hops here by itself.

#include <QList>
#include <QObject>

#include "App/Core/LogEntry.h"

namespace veltrune {

class LogStore : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kCapacity = 2000;

  explicit LogStore(QObject* parent = nullptr);

  // The program's one store, made on first use and never destroyed; it belongs to the thread of
  // the application object (the main thread), whichever thread asked first.
  static LogStore& shared();

  const QList<LogEntry>& entries() const { return entries_; }
  // Replaces the whole list (the logs page clears it with an empty one).
  void setEntries(QList<LogEntry> entries);

  // Adds one entry with a new id; `message` is stored as given (callers pass redacted text).
  void append(LogEntry::Level level, const QString& message, const QDateTime& date);

 signals:
  // After every change of entries().
  void entriesChanged();

 private:
  QList<LogEntry> entries_;
};

}  // namespace veltrune
