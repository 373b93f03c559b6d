#pragma once
// The logs, team-navigation and settings pages and the two network sheets over the program's
// real services: the log store, the management-API client, the network diagnosis and the TCP
// prober, the user's autostart entry.

#include <QObject>

#include "App/Screens/Models/ScreenContext.h"

namespace veltrune::api {
class APIClient;
}

namespace veltrune::screens {

// Adds the pages and sheets to `context`; what they need lives as children of `owner`.
// `trayAvailable` tells whether the program shows a tray icon.
void addProgramPages(ScreenContext& context, api::APIClient& client, std::function<bool()> trayAvailable,
                     QObject* owner);

}  // namespace veltrune::screens
