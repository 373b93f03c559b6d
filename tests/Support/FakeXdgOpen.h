#pragma once
// An xdg-open of the test's own, first on PATH while this object lives, so that what the program
// hands to the desktop is seen and nothing is opened for real. It writes each argument it gets to
// a file, one a line, then runs the shell text it was given (for example "exit 3", the answer of
// an xdg-open that finds no browser). Made with `FakeXdgOpen::Missing{}` (or no script) it leaves
// PATH with an empty folder alone instead: no xdg-open at all. Main thread; one at a time.

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

#include "tests/Support/Wait.h"

namespace veltrune::testing {

class FakeXdgOpen {
 public:
  explicit FakeXdgOpen(const QByteArray& then) : saved_(qgetenv("PATH")) { install(then); }
  struct Missing {};
  explicit FakeXdgOpen(Missing) : saved_(qgetenv("PATH")) { qputenv("PATH", QFile::encodeName(dir_.path())); }
  // One running `then`, or none at all when there is no text.
  explicit FakeXdgOpen(const std::optional<QByteArray>& then) : FakeXdgOpen(Missing{}) {
    if (then) install(*then);
  }
  FakeXdgOpen(const FakeXdgOpen&) = delete;
  FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;
  ~FakeXdgOpen() { qputenv("PATH", saved_); }

  // The folder it lives in (a script may leave files there).
  QString path(const QString& name) const { return dir_.filePath(name); }
  QString argumentsPath() const { return dir_.filePath(QStringLiteral("arguments")); }
  // The arguments of every run so far, in order.
  QStringList arguments() const {
    QFile file(argumentsPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
  }
  // Waits until it has run `runs` times (a start takes seconds on a loaded machine).
  bool waitForRuns(int runs) const {
    return QTest::qWaitFor([&] { return arguments().size() >= runs; }, kMustHappenWithinMs);
  }

 private:
  void install(const QByteArray& then) {
    QFile script(dir_.filePath(QStringLiteral("xdg-open")));
    if (script.open(QIODevice::WriteOnly)) {
      script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + argumentsPath().toUtf8() + "'\n" + then + "\n");
      script.close();
    }
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", QFile::encodeName(dir_.path()) + ':' + saved_);
  }

  QTemporaryDir dir_;
  QByteArray saved_;
};

}  // namespace veltrune::testing
