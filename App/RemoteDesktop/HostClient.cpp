#include "App/RemoteDesktop/HostClient.h"

#include <QUuid>

#include <algorithm>

#include "App/RemoteDesktop/HostRules.h"
#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

namespace {

// Deleted through the control thread's event loop, whichever thread lets go last (the capture
// thread may, while a frame goes out); the control thread's end deletes what is still pending.
std::shared_ptr<TavrelleConnection> owned(TavrelleConnection* connection) {
  return std::shared_ptr<TavrelleConnection>(connection, [](TavrelleConnection* c) { c->deleteLater(); });
}

}  // namespace

HostClient::HostClient(TavrelleConnection* connection, std::chrono::steady_clock::time_point accepted)
    : id(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()),
      connection(owned(connection)),
      peer(connection->peerDescription().toStdString()),
      source(lockoutKey(peer)),
      placeOwner(placeKey(source)),
      acceptedAt(accepted) {}

bool HostClient::send(Bytes body, std::size_t maxQueuedBytes) {
  const std::size_t size = body.size() + 4;
  std::size_t queued;
  {
    std::lock_guard guard(sendMutex_);
    if (!connection->sendFrame(std::move(body))) return false;
    inFlightSizes_.push_back(size);
    inFlightBytes_ += size;
    const auto inFlight = static_cast<std::size_t>(std::max(0, connection->inFlightSends()));
    while (inFlightSizes_.size() > inFlight) {
      inFlightBytes_ -= inFlightSizes_.front();
      inFlightSizes_.pop_front();
    }
    queued = inFlightBytes_;
  }
  if (queued > maxQueuedBytes) {
    remoteLog(RemoteLogLevel::error, "closing " + peer + ": it stopped reading (" + std::to_string(queued) + " bytes queued)");
    connection->cancel();
    return false;
  }
  return true;
}

}  // namespace veltrune::rd
