#pragma once
// The uplink of a running tunnel client: reads the interface and routes each packet to the first
// direct site whose network holds its destination, else to the relay.

#include <memory>

#include "Platform/Tunnel/TunnelHost.h"

namespace veltrune {

class RateLimiter;
class TrafficCounter;
class TunnelClient;

// Starts reading `flow` for `client` and keeps reading, batch after batch, until the client
// stops. Every packet read pays `limiter`'s upload limit; what a session took is added to
// `counter`'s uploads. The uplink keeps itself alive through the pending read or a session's
// resume; `flow`, `counter` and `limiter` outlive it.
void startUplink(std::shared_ptr<TunnelClient> client, platform::PacketFlow& flow, TrafficCounter& counter,
                 RateLimiter& limiter);

}  // namespace veltrune
