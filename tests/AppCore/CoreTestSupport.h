#pragma once
// Shared by the core tests: a temporary folder, a settings store in it, and a way to run what was
// queued for the main thread. Waits for what must come: tests/Support/QtWait.h.

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

#include "tests/Support/QtWait.h"

namespace veltrune::testing {

inline void runQueued() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

struct TempStore {
  QTemporaryDir dir;
  QString path() const { return dir.filePath(QStringLiteral("veltrune.ini")); }
  std::unique_ptr<QSettings> open() const {
    return std::make_unique<QSettings>(path(), QSettings::IniFormat);
  }
};

}  // namespace veltrune::testing
