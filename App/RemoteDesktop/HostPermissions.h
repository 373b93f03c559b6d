#pragma once
// What the host needs of the desktop besides its server: a screen the capture can read, a way to
// post input events, and a way to start the program afresh.
//
// On Linux nothing is granted by the user. The screen can be read in an X11 session (not a
// Wayland session, where X11 sees only XWayland's windows) whose X server has DAMAGE and XFIXES
// and a 24-bit screen of 32-bit pixels; MIT-SHM makes reading it cheap, and without it the capture
// reads through the X connection. Input can be posted when the server has XTEST.
//
// Threads: check() on any thread (it waits for the display's server, at most a bound);
// inputPermission() on the main thread.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Capture/X11Connection.h"

namespace veltrune::rd {

// One look at the session and its X display.
struct DisplayCheck {
  enum class Session {
    x11,      // an X server answered on the display
    wayland,  // a Wayland session: nothing is asked of any X server
    none,     // no display named, or its server did not answer (within the bound)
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
  // Looks at the session and asks the display's server afresh; asks nothing of the user. It waits
  // for the server's answer, at most the answer limit (a server that does not answer by then
  // counts as not answering): the service runs it on a worker thread, never on the main thread.
  virtual DisplayCheck check() = 0;
  // Whether input can be posted on the display now. Asked on the main thread every 2 s while the
  // page is shown, so it asks no server: an extension cannot come or go on a running server, so
  // the last check's answer for the display stands; a display no check has reached says no.
  virtual bool inputPermission() = 0;
};

// The checks of this process's session: the environment, then the server of $DISPLAY, which has
// `answerLimit` to answer.
std::shared_ptr<HostPermissions> makeX11HostPermissions(std::chrono::milliseconds answerLimit = kX11AnswerLimit);

// One look at `display` (empty: $DISPLAY), for a session that is or is not Wayland.
DisplayCheck checkDisplay(const std::string& display, bool waylandSession,
                          std::chrono::milliseconds answerLimit = kX11AnswerLimit);

}  // namespace veltrune::rd
