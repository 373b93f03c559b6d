#pragma once
// Shared by the core tests: a temporary folder, a settings store in it, and a way to run what was
// queued for the main thread.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>

namespace veltrune::testing {

// Runs the event loop until `done` holds or `ms` pass; returns whether it holds.
template <class F>
bool waitFor(F done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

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
