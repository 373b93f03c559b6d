#pragma once
// The table of control-socket handlers: what each request does to the profile store, the tunnel
// controller and the provider's message handler. Also connects the controller's status to the
// server's subscribers.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Tunnel/ControlServer.h"
#include "TunnelExtension/Daemon/ProfileStore.h"
#include "TunnelExtension/Daemon/TunnelController.h"

namespace veltrune::daemon {

// PacketTunnelProvider::handleAppMessage: completion once.
using AppMessageHandler = std::function<void(std::vector<std::uint8_t> message,
                                             std::function<void(std::optional<std::vector<std::uint8_t>>)> completion)>;

// Call before server.start(); the server, controller and store outlive the serving.
void installControlHandlers(platform::control::ControlServer& server, TunnelController& controller,
                            ProfileStore& store, AppMessageHandler messages);

}  // namespace veltrune::daemon
