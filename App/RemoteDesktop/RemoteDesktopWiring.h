#pragma once
// The remote-desktop area's part of the program's wiring: the one RemoteDesktopService, watching
// the network model and the application model, handed to the shell through its small interface
// (App/Core/ProgramModels.h). Also points the remote-desktop log lines at the app log.
//
// The screens build the page from the service this adds and the same settings:
//   auto* remote = qobject_cast<rd::RemoteDesktopService*>(models.remoteDesktop->model());
//   new rd::RemoteDesktopView(*remote, settings);
//
// Threads: main thread.

#include "App/Core/ProgramModels.h"

namespace veltrune {
class AppSettings;
}

namespace veltrune::rd {

// `settings` outlives the service.
void addRemoteDesktopService(ProgramModels& models, AppSettings& settings);

}  // namespace veltrune::rd
