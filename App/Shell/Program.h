#pragma once
// The program's entry: what belongs to the process (arguments, the hand-off to a program already
// running, the keychain, the settings, the management-API client), then the models
// (ProgramModels) and the window and tray over them (VeltruneApp), until the program quits.

class QApplication;

namespace veltrune {

// Called before the QApplication is made. Qt's X11 backing store, when it puts pictures through X
// shared memory, waits for an X round trip before it repaints any place it has put since (the
// online time each second, every frame of the notes' cross-fade), which wakes the program about
// twice as often while it idles. So the program has it send repaints through the X socket
// (QT_XCB_NO_MITSHM=1), unless the user set that variable, to anything: then it stays as set.
// The price falls on the remote-desktop viewer, whose frames then travel through the socket.
// Returns whether it set the variable. Qt reads it once, when it connects to X; the caller
// removes it again once the QApplication is made, so that the programs it starts (a browser, a
// file manager) do not inherit the choice.
bool preferXSocketRepaints();

// Runs the program inside `application` until it quits; returns the exit code.
//
// Arguments: --autostart (the launch at login, set by the autostart entry) and an optional URL
// of the program's scheme (what the desktop passes for veltrune:// links).
int runProgram(QApplication& application);

}  // namespace veltrune
