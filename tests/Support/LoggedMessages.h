#pragma once
// The messages in the program's log store, oldest first (what a test reads after the queued
// writes have run). Main thread.

#include <QStringList>

#include "App/Core/LogStore.h"

namespace veltrune::testing {

inline QStringList loggedMessages() {
  QStringList messages;
  for (const LogEntry& entry : LogStore::shared().entries()) messages << entry.message;
  return messages;
}

}  // namespace veltrune::testing
