/*
 * Binds the services' signals to the ports' signals in the constructors, so that a screen holding
 * just the port hears of a change and then reads the new state through the getters. The file-share
 * adapter listens to two objects and folds four of their signals into one changed.
 */
#include "App/Shell/ServiceAdapters.h"

namespace veltrune::screens {

RemoteDesktopAdapter::RemoteDesktopAdapter(rd::RemoteDesktopService& service, QObject* parent)
    : RemoteDesktopPort(parent), service_(service) {
  connect(&service_, &rd::RemoteDesktopService::changed, this, &RemoteDesktopPort::changed);
}

// There is no default case, so a compiler that checks switches over enums can point out a kind
// added later; until it is mapped, such a kind reads as stopped.
RemoteDesktopPort::HostStatus RemoteDesktopAdapter::status() const {
  switch (service_.status().kind) {
    case rd::HostStatus::Kind::listening: return HostStatus::listening;
    case rd::HostStatus::Kind::failed: return HostStatus::failed;
    case rd::HostStatus::Kind::starting: return HostStatus::starting;
    case rd::HostStatus::Kind::stopped: break;
  }
  return HostStatus::stopped;
}

FileShareAdapter::FileShareAdapter(fileshare::FileShareServer& server, fileshare::FileShareContext& context,
                                   QObject* parent)
    : FileSharePort(parent), server_(server), context_(context) {
  using fileshare::FileShareContext;
  using fileshare::FileShareServer;
  // Starting and stopping keep a signal of their own; this adapter does not raise changed for
  // them.
  connect(&server_, &FileShareServer::runningChanged, this, &FileSharePort::runningChanged);
  connect(&server_, &FileShareServer::errorMessageChanged, this, &FileSharePort::changed);
  connect(&context_, &FileShareContext::shareEnabledChanged, this, &FileSharePort::changed);
  connect(&context_, &FileShareContext::chosenDirectoryChanged, this, &FileSharePort::changed);
  connect(&context_, &FileShareContext::overlayAddressChanged, this, &FileSharePort::changed);
}

}  // namespace veltrune::screens
