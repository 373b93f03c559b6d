#pragma once
// Points the remote desktop's log lines at the program's app-wide log (level for level, message
// with its "远程桌面：" prefix). The program calls it once at start-up, where it wires its parts
// together; tools and tests that don't keep the stderr default.

namespace veltrune::rd {

void routeRemoteLogToAppLog();

}  // namespace veltrune::rd
