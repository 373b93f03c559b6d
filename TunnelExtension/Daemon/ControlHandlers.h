#pragma once
// The table of control-socket handlers: what each request does to the profile store, the tunnel
// controller and the provider's message handler. Also connects the controller's status to the
// server's subscribers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Tunnel/ControlServer.h"
#include "TunnelExtension/Daemon/ProfileStore.h"
#include "TunnelExtension/Daemon/TunnelController.h"

namespace veltrune::daemon {

// PacketTunnelProvider::handleAppMessage: completion once.
using AppMessageHandler = std::function<void(std::vector<std::uint8_t> message,
                                             std::function<void(std::optional<std::vector<std::uint8_t>>)> completion)>;

// What "status" says of the daemon besides the tunnel's status.
struct DaemonFacts {
  std::string interfaceName;              // the TUN device the daemon makes
  std::function<bool()> programReplaced;  // none: never
};

// Call before server.start(); the server, controller and store outlive the serving.
void installControlHandlers(platform::control::ControlServer& server, TunnelController& controller,
                            ProfileStore& store, AppMessageHandler messages, DaemonFacts facts = {});

// Whether the program behind `exeLink` (a /proc/<pid>/exe link) has been replaced or removed
// since the process started: the kernel then names the old file "<path> (deleted)". A package
// upgrade renames the new file over the old one, so this is how a running daemon learns that an
// upgrade waits for its restart.
bool programFileReplaced(const std::string& exeLink = "/proc/self/exe");

}  // namespace veltrune::daemon
