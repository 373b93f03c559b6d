#pragma once
// The logs, team-navigation and settings pages and the two network sheets over the program's
// real services: the log store, the management-API client, the network diagnosis and the TCP
// prober, the user's autostart entry.

#include <QObject>

#include "App/Screens/Models/ScreenContext.h"

namespace veltrune::api {
class APIClient;
}
namespace veltrune::network {
class TcpProber;
}

namespace veltrune::screens {

// Adds the pages and sheets to `context`; what they need lives as children of `owner`.
// `prober` is the program's one TCP prober (the network model's), which the site sheet and the
// diagnosis share, so its cap holds for the whole program; null: the pages make their own.
// `trayAvailable` tells whether the program shows a tray icon.
void addProgramPages(ScreenContext& context, api::APIClient& client, network::TcpProber* prober,
                     std::function<bool()> trayAvailable, QObject* owner);

}  // namespace veltrune::screens
