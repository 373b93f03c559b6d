#pragma once
// What the host needs of the desktop besides its server: leave to record the screen and to post
// input events, and a way to start the program afresh.
//
// On X11 nothing is granted by the user: the screen can be recorded when the X display opens, the
// session is not a Wayland session (where X11 sees only XWayland's windows) and MIT-SHM capture
// works; input can be posted when the server has the XTEST extension. Main thread only.

#include <QString>

#include <functional>
#include <memory>

namespace veltrune::rd {

class HostPermissions {
 public:
  virtual ~HostPermissions() = default;
  // Asks nothing of the user.
  virtual bool screenPermission() = 0;
  // The request on the user's demand; the answer (the check again where nothing can be asked).
  virtual bool requestScreenPermission() = 0;
  virtual bool inputPermission() = 0;
  // Shows the desktop's own request for input control where it has one.
  virtual void promptInputPermission() = 0;
  // Points the user at the settings named by `anchor` ("Privacy_ScreenCapture",
  // "Privacy_Accessibility") as far as the desktop has them.
  virtual void openPrivacyPane(const QString& anchor) = 0;
  // Starts a new instance of the program and ends this one.
  virtual void relaunch() = 0;
};

// The X11 checks. `log` receives the plain-Chinese explanations of what the user can do.
// The input check asks the server of $DISPLAY once and keeps its answer for that display.
std::shared_ptr<HostPermissions> makeX11HostPermissions(std::function<void(const QString&)> log);

// The checks themselves, for tests: a display name (empty: $DISPLAY) and whether the session
// counts as Wayland.
bool x11ScreenCaptureWorks(const char* display, bool waylandSession);
bool x11HasXTest(const char* display);

}  // namespace veltrune::rd
