#pragma once
// The desktop behind DesktopActions: the browser and the file manager through the desktop's
// opener (Platform/Desktop), the clipboard, and the main window and quitting through the
// program's shell.

#include <QUrl>
#include <functional>

#include "App/Screens/Models/Ports.h"
#include "Platform/Desktop/DesktopOpener.h"

namespace veltrune::screens {

// True for an address that parses and whose scheme is http or https with a host.
bool isWebAddress(const QUrl& url);

class QtDesktopActions : public DesktopActions {
 public:
  // `opener` outlives this object; `quit` is the program's one quit (VeltruneApp::quit).
  QtDesktopActions(desktop::DesktopOpener& opener, std::function<void()> showMainWindow, std::function<void()> quit);
  void openUrl(const QString& address, OpenDone done) override;
  void openFolder(const QString& path, OpenDone done) override;
  void copyText(const QString& text) override;
  void showMainWindow() override;
  void quit() override;

 private:
  desktop::DesktopOpener& opener_;
  std::function<void()> showMainWindow_;
  std::function<void()> quit_;
};

// Runs `fn` on the main thread, from any thread, after the current event.
void onMainThread(std::function<void()> fn);

}  // namespace veltrune::screens
