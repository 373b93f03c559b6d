#pragma once
// Screen capture on X11: the primary RandR output (else the first lit one, else the whole root
// window), read through MIT-SHM, woken by DAMAGE so that only changed pictures go on, with the
// pointer drawn in from XFIXES when asked, and scaled and converted by libswscale.

#include <memory>
#include <string>

#include "Platform/Capture/ScreenCapturer.h"

namespace veltrune {

struct X11CaptureOptions {
  std::string display;          // X display name; empty: $DISPLAY
  bool showCursor = false;      // draw the pointer into the picture
  bool waylandSession = false;  // a Wayland session: X11 would see only XWayland's windows
  LogFunction log;              // may be empty

  // From the process environment: "TAVRELLE_CURSOR" exactly "1" shows the pointer;
  // WAYLAND_DISPLAY or XDG_SESSION_TYPE=wayland marks a Wayland session.
  static X11CaptureOptions fromEnvironment();
};

std::unique_ptr<ScreenCapturer> makeX11ScreenCapturer(X11CaptureOptions options);

}  // namespace veltrune
