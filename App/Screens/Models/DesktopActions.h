#pragma once
// The desktop behind DesktopActions: the browser and the file manager through xdg-open, the
// clipboard, and the main window and quitting through the program's shell.

#include <QUrl>
#include <functional>

#include "App/Screens/Models/Ports.h"

namespace veltrune::screens {

// True for an address that parses and whose scheme is http or https with a host.
bool isWebAddress(const QUrl& url);

// Hands `url` (a web address or a local file) to the desktop's opener, xdg-open, as a process of
// its own, and returns at once; the answer comes later, once, on the main thread: false when no
// xdg-open can be started or it exits with a failure (3: no browser or file manager is set up
// for it), true when it exits with 0 or is still running after `answerMs` (without a desktop's
// own opener it runs the browser in the foreground, for as long as the browser runs). The
// process runs in a session of its own with no pipes to this one, so what it starts outlives
// the program. `done` may be empty.
void openWithDesktop(const QUrl& url, OpenDone done, int answerMs = 5000);

class QtDesktopActions : public DesktopActions {
 public:
  // `quit` is the program's one quit (VeltruneApp::quit).
  QtDesktopActions(std::function<void()> showMainWindow, std::function<void()> quit);
  void openUrl(const QString& address, OpenDone done) override;
  void copyText(const QString& text) override;
  void showMainWindow() override;
  void quit() override;

 private:
  std::function<void()> showMainWindow_;
  std::function<void()> quit_;
};

// Runs `fn` on the main thread, from any thread, after the current event.
void onMainThread(std::function<void()> fn);

}  // namespace veltrune::screens
