#pragma once
// The one place where the program's concrete classes are made and wired together.

class QApplication;

namespace veltrune {

// Runs the program inside `application` until it quits; returns the exit code.
//
// Arguments: --autostart (the launch at login, set by the autostart entry) and an optional URL
// of the program's scheme (what the desktop passes for veltrune:// links).
int runProgram(QApplication& application);

}  // namespace veltrune
