#pragma once
// The choice of the access node: every candidate with an address is probed at the same moment
// (the prober keeps at most 120 attempts open), and the lowest latency wins, ties to the lower id.

#include <QObject>

#include <functional>
#include <optional>
#include <vector>

#include "App/Network/NetworkRules.h"
#include "App/Network/TcpProbe.h"

namespace veltrune::network {

struct NodeChoice {
  std::optional<NodeLatency> best;  // none: no probe connected
  std::optional<Node> fallback;     // the first candidate with an address; none: no candidate
};

// `done` runs once on the prober's thread after every probe has ended (unless `context` is gone).
void chooseFastestNode(TcpProber& prober, const std::vector<Node>& nodes, double timeoutSeconds, QObject* context,
                       std::function<void(NodeChoice)> done);

}  // namespace veltrune::network
