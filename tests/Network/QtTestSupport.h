#pragma once
// A QCoreApplication for GoogleTest suites that need Qt's event loop; the waits are the tests'
// shared ones (tests/Support/QtWait.h).

#include <QCoreApplication>

#include "tests/Support/QtWait.h"

namespace veltrune::testing {

inline void ensureQtApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "network-tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

}  // namespace veltrune::testing
