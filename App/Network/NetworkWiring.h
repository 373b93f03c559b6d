#pragma once
// The network area's part of the program's wiring: the profile control, prober, installer and
// network model made for the program, with the app log, the log store and the device identity
// behind them, handed to the shell through its small interfaces (App/Core/ProgramModels.h).
//
// Threads: main thread.

#include "App/Core/ProgramModels.h"
#include "App/Network/NetworkModel.h"

namespace veltrune {
class AppSettings;
}

namespace veltrune::network {

// The services the program gives the network model (log, store, identity); the device
// identifier comes from `settings`, which outlives the model.
NetworkServices programServices(api::APIClient& api, ProfileControl& profiles, TcpProber& prober,
                                AppSettings& settings);

// Adds the extension installer and the network model to `models`; with `models.app` in place,
// every completed login tells the network model. The daemon's socket is
// /run/packetmoor/control.sock, managed through systemd, unless VELTRUNE_CONTROL_SOCKET names
// another (the local run): that daemon counts as running while its socket exists.
void addNetworkModels(ProgramModels& models, api::APIClient& api, AppSettings& settings);

}  // namespace veltrune::network
