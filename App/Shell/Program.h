#pragma once
// The program's entry: what belongs to the process (arguments, the hand-off to a program already
// running, the keychain, the settings, the management-API client), then the models
// (ProgramModels) and the window and tray over them (VeltruneApp), until the program quits.

class QApplication;

namespace veltrune {

// Runs the program inside `application` until it quits; returns the exit code.
//
// Arguments: --autostart (the launch at login, set by the autostart entry) and an optional URL
// of the program's scheme (what the desktop passes for veltrune:// links).
int runProgram(QApplication& application);

}  // namespace veltrune
