#pragma once
// What the desktop opens for the program: a web address in the default browser, a local folder in
// the file manager. The program never waits for it: the answer, whether anything opened it, comes
// later.
//
// Threads: main thread (it needs the Qt event loop); answers run there too.

#include <QUrl>
#include <functional>

namespace veltrune::desktop {

// Whether the desktop opened what it was given.
using Answer = std::function<void(bool opened)>;

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;

  // Hands `target` (a web address, or a local file or folder as a file URL) to the desktop and
  // returns without waiting. `answer` (may be empty) runs once on the main thread: at once when
  // nothing can be started, otherwise when the desktop has answered: false when nothing opened
  // the target, true when something did. The caller checks the target; an invalid URL is answered
  // false. What the desktop starts outlives the program.
  virtual void open(const QUrl& target, Answer answer) = 0;
};

}  // namespace veltrune::desktop
