#pragma once
// What the host needs of the desktop besides its server: a screen the capture can read, a way to
// post input events, and a way to start the program afresh.
//
// On Linux nothing is granted by the user. The screen can be read in an X11 session (not a
// Wayland session, where X11 sees only XWayland's windows) whose X server has DAMAGE and XFIXES
// and a 24-bit screen of 32-bit pixels; MIT-SHM makes reading it cheap, and without it the capture
// reads through the X connection. Input can be posted when the server has XTEST. Main thread only.

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace veltrune::rd {

// One look at the session and its X display.
struct DisplayCheck {
  enum class Session {
    x11,      // an X server answered on the display
    wayland,  // a Wayland session: nothing is asked of any X server
    none,     // no display named, or its server did not answer
  };
  Session session = Session::none;
  std::string display;        // the display's name as found ($DISPLAY); empty when unset
  bool readable = false;      // the capture can read this screen
  bool sharedMemory = false;  // ... through a segment shared with this process (MIT-SHM)
  bool xtest = false;         // input events can be posted

  bool screen() const { return session == Session::x11 && readable; }
  bool input() const { return session == Session::x11 && xtest; }
  bool operator==(const DisplayCheck&) const = default;
};

class HostPermissions {
 public:
  virtual ~HostPermissions() = default;
  // Looks at the session and asks the display's server afresh; asks nothing of the user.
  virtual DisplayCheck check() = 0;
  // Whether input can be posted on the display now. Asked every 2 s while the page is shown, so
  // it is cheap: a display's server is asked once (an extension cannot come or go on a running
  // server) until check() asks it again.
  virtual bool inputPermission() = 0;
};

// The checks of this process's session: the environment, then the server of $DISPLAY.
std::shared_ptr<HostPermissions> makeX11HostPermissions();

// One look at `display` (empty: $DISPLAY), for a session that is or is not Wayland.
DisplayCheck checkDisplay(const std::string& display, bool waylandSession);

}  // namespace veltrune::rd
