#pragma once
// Qt's form of the tests' wait (tests/Support/Wait.h): runs the calling thread's event loop until
// what must happen happened, giving up only after mustHappenWithin().

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include <chrono>

#include "tests/Support/Wait.h"

namespace veltrune::testing {

// Runs the event loop until `done` holds or `timeout` passed; whether it holds. It sleeps in the
// event loop between events, woken at least every 10 ms to ask `done` again.
template <class Predicate>
bool processEventsUntil(Predicate&& done, std::chrono::milliseconds timeout = mustHappenWithin()) {
  const QDeadlineTimer deadline(timeout);
  QTimer tick;
  tick.start(10);
  while (!done()) {
    if (deadline.hasExpired()) return static_cast<bool>(done());
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs what was posted to this thread's event loop before the call (queued calls, zero-time
// single shots, which Qt posts), then what those posted in turn, `rounds` times over: a barrier by
// order for fakes that answer through the event loop, in place of a pause.
inline void processPostedInTurn(int rounds = 8) {
  for (int round = 0; round < rounds; ++round) {
    bool reached = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&reached] { reached = true; }, Qt::QueuedConnection);
    processEventsUntil([&reached] { return reached; });
  }
}

// Runs the event loop for `period`, however busy: a quiet period in which something must NOT
// happen (the caller says why load cannot make it pass wrongly), or a pause a test means.
inline void processEventsFor(std::chrono::milliseconds period) {
  const QDeadlineTimer deadline(period);
  QTimer tick;
  tick.start(10);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace veltrune::testing
