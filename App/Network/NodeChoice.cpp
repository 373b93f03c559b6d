/*
 * Starts one probe for each node that has an address and gathers the outcomes in one shared count
 * and list. The probe that ends last hands the list to bestNode and reports.
 */
#include "App/Network/NodeChoice.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace veltrune::network {

void chooseFastestNode(TcpProber& prober, const std::vector<Node>& nodes, double timeoutSeconds, QObject* context,
                       std::function<void(NodeChoice)> done) {
  std::vector<Node> candidates;
  std::copy_if(nodes.begin(), nodes.end(), std::back_inserter(candidates), [](const Node& n) { return !n.ip.empty(); });
  if (candidates.empty()) {
    // The timer is bound to the prober, so it still fires after context is destroyed; the guard
    // then drops the answer.
    QPointer<QObject> guard(context);
    QTimer::singleShot(0, &prober, [guard, done] {
      if (guard) done({});
    });
    return;
  }
  struct Choice {
    std::size_t left = 0;
    std::vector<NodeLatency> finished;  // in the order the probes ended
  };
  auto choice = std::make_shared<Choice>();
  // Set before the first probe starts, so an early answer cannot bring it to 0. With three
  // candidates it runs 3, 2, 1, 0, and failed probes count down too.
  choice->left = candidates.size();
  const auto fallback = candidates.front();
  for (const auto& node : candidates) {
    // A port outside 0..65535 from the server is answered as unusable, not wrapped around.
    const int port = static_cast<int>(std::clamp<std::int64_t>(node.port, -1, 65536));
    prober.probe(QString::fromStdString(node.ip), port, timeoutSeconds, context,
                 [choice, node, fallback, done](ProbeResult result) {
                   if (result.connected) choice->finished.push_back({node, result.latencyMs});
                   if (--choice->left > 0) return;
                   done({bestNode(choice->finished), fallback});
                 });
  }
}

}  // namespace veltrune::network
