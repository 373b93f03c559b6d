#pragma once
// Screen capture on X11: the primary RandR output (else the first lit one, else the whole root
// window), read through MIT-SHM, woken by DAMAGE so that only changed pictures go on, with the
// pointer drawn in from XFIXES when asked, and scaled and converted by libswscale.

#include <chrono>
#include <memory>
#include <string>

#include "Platform/Capture/ScreenCapturer.h"
#include "Platform/Capture/X11Connection.h"

struct xcb_connection_t;
struct xcb_extension_t;

namespace veltrune {

struct X11CaptureOptions {
  std::string display;          // X display name; empty: $DISPLAY
  bool showCursor = false;      // draw the pointer into the picture
  bool waylandSession = false;  // a Wayland session: X11 would see only XWayland's windows
  LogFunction log;              // may be empty
  // How long start() waits for the display's server to answer (X11Connection).
  std::chrono::milliseconds answerLimit = kX11AnswerLimit;

  // From the process environment: "TAVRELLE_CURSOR" exactly "1" shows the pointer;
  // WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland marks a Wayland session.
  static X11CaptureOptions fromEnvironment();
};

std::unique_ptr<ScreenCapturer> makeX11ScreenCapturer(X11CaptureOptions options);

// What the capture would find on screen `screenNumber` of an open connection, asked the way it
// asks before it reads a picture.
struct X11CaptureProbe {
  bool screen = false;        // the server has that screen
  bool readable = false;      // 32-bit pixels in the order the capture converts, a screen of at
                              // least 24 bits, and DAMAGE and XFIXES answering
  bool sharedMemory = false;  // ... and one pixel of it read through a segment shared with this
                              // process (MIT-SHM); remote displays (ssh -X) have the extension
                              // but cannot share our memory
};
X11CaptureProbe probeX11Capture(xcb_connection_t* connection, int screenNumber);

// Whether the server of an open connection has the extension `id` (xcb asks it once per
// connection and keeps the answer; xcb_prefetch_extension_data() asks ahead).
bool hasX11Extension(xcb_connection_t* connection, xcb_extension_t* id);

}  // namespace veltrune
