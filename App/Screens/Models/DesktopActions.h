#pragma once
// The desktop behind DesktopActions: the browser through QDesktopServices, the clipboard, and the
// main window and quitting through the program's shell.

#include <QUrl>
#include <functional>

#include "App/Screens/Models/Ports.h"

namespace veltrune::screens {

// True for an address that parses and whose scheme is http or https with a host.
bool isWebAddress(const QUrl& url);

class QtDesktopActions : public DesktopActions {
 public:
  // `quit` is the program's one quit (VeltruneApp::quit).
  QtDesktopActions(std::function<void()> showMainWindow, std::function<void()> quit);
  bool openUrl(const QString& address) override;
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
