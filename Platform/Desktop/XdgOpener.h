#pragma once
// The desktop's opener on Linux: xdg-open, run as a process of its own for each target.
//
// xdg-open answers with its exit code: 0 when it handed the target over, 3 when no browser or
// file manager is set up for it, other codes for other failures. It may take seconds to answer
// (it looks for the desktop's own opener, then for a browser; 6 to 7 s on a busy machine), and
// without a desktop's own opener it runs the browser in the foreground, for as long as the
// browser runs. So the answer waits for its end, however late within `foregroundAfter`: a run
// still going then has started a browser, and counts as opened (a browser that ends much later,
// even with a failure, says nothing about the opening).
//
// Threads: main thread.

#include <chrono>

#include "Platform/Desktop/DesktopOpener.h"

namespace veltrune::desktop {

class XdgOpener final : public DesktopOpener {
 public:
  static constexpr std::chrono::milliseconds kForegroundAfter{60000};

  explicit XdgOpener(std::chrono::milliseconds foregroundAfter = kForegroundAfter);

  // A web address goes as a whole, a file URL as its path. The process runs in a session of its
  // own with no pipes to the program, so what it starts outlives the program and never blocks on
  // a full pipe; a run still going when the program ends is ended (only xdg-open itself). It
  // starts with the soft descriptor limit the program started with (Shared/DescriptorLimit.h).
  // Answers false when no xdg-open can be started, or it exits with a failure or a signal.
  void open(const QUrl& target, Answer answer) override;

 private:
  std::chrono::milliseconds foregroundAfter_;
};

}  // namespace veltrune::desktop
