#include "App/Shell/ModelAdapters.h"

namespace veltrune::screens {

AppModelAdapter::AppModelAdapter(AppModel& model, std::function<void()> logout, QObject* parent)
    : AppModelPort(parent), model_(model), logout_(std::move(logout)) {
  connect(&model_, &AppModel::loginDataChanged, this, &AppModelPort::loginChanged);
  connect(&model_, &AppModel::pageChanged, this, &AppModelPort::pageChanged);
}

NetworkModelAdapter::NetworkModelAdapter(network::NetworkModel& model, QObject* parent)
    : NetworkPort(parent), model_(model) {
  using M = network::NetworkModel;
  auto state = [this] { emit stateChanged(); };
  connect(&model_, &M::statusChanged, this, state);
  connect(&model_, &M::busyChanged, this, state);
  connect(&model_, &M::onlineDurationTextChanged, this, state);
  connect(&model_, &M::networkErrorMessageChanged, this, state);
  connect(&model_, &M::nodeNameChanged, this, state);
  connect(&model_, &M::nodeTypeTextChanged, this, state);
  connect(&model_, &M::overlayAddressChanged, this, state);
  connect(&model_, &M::trafficChanged, this, state);
  connect(&model_, &M::autoConnectingChanged, this, state);
  auto members = [this] { emit membersChanged(); };
  connect(&model_, &M::membersChanged, this, members);
  connect(&model_, &M::membersLoadingChanged, this, members);
  connect(&model_, &M::membersErrorMessageChanged, this, members);
  connect(&model_, &M::memberChanged, this, &NetworkPort::memberChanged);
}

InstallerAdapter::InstallerAdapter(network::SystemExtensionInstaller& installer, QObject* parent)
    : InstallerPort(parent), installer_(installer) {
  connect(&installer_, &network::SystemExtensionInstaller::stateChanged, this, &InstallerPort::stateChanged);
}

InstallerPort::State InstallerAdapter::state() const {
  using K = network::SystemExtensionInstaller::Kind;
  switch (installer_.state().kind) {
    case K::failed: return State::failed;
    case K::idle: return State::idle;
    case K::activating: return State::activating;
    case K::needsApproval: return State::needsApproval;
    case K::disabled: return State::disabled;
    case K::activated: return State::activated;
  }
  return State::idle;
}

SsoAdapter::SsoAdapter(SsoService& service, QObject* parent)
    : SsoPort(parent),
      service_(service),
      lastWaiting_(service.isWaiting()),
      lastTabRequests_(service.tabRequests()) {
  connect(&service_, &SsoService::changed, this, &SsoAdapter::serviceChanged);
}

void SsoAdapter::setWaiting(bool waiting) {
  if (!waiting && service_.isWaiting()) service_.cancel();
}

void SsoAdapter::clearPendingState() {
  // The service forgets the pending state and the wait together.
  if (service_.pendingState() || service_.isWaiting()) service_.cancel();
}

void SsoAdapter::serviceChanged() {
  const bool waiting = service_.isWaiting();
  const int tabs = service_.tabRequests();
  const bool waitingMoved = waiting != lastWaiting_;
  const bool tabsMoved = tabs != lastTabRequests_;
  lastWaiting_ = waiting;
  lastTabRequests_ = tabs;
  if (tabsMoved) emit tabRequestsChanged();
  if (waitingMoved) emit waitingChanged(waiting);
  emit changed();
}

namespace {

// The tunnel's device as the daemon names it is no local network (see NetworkPort).
network::DiagnosisConfig withLocalSubnets(network::DiagnosisConfig config, NetworkPort* network) {
  if (network) config.localSubnets = [network = QPointer<NetworkPort>(network)] {
    return network ? network->localSubnets() : network::localIPv4Subnets();
  };
  return config;
}

}  // namespace

DiagnosisAdapter::DiagnosisAdapter(api::APIClient& client, network::TcpProber& prober, NetworkPort* network,
                                   QObject* parent)
    : DiagnosisPort(parent),
      model_(client, prober,
             withLocalSubnets(network::DiagnosisConfig::defaults(client.diagnosisHosts(), client.webAddresses()),
                              network),
             this) {
  connect(&model_, &network::NetworkDiagnosis::stepsChanged, this, &DiagnosisPort::stepsChanged);
  connect(&model_, &network::NetworkDiagnosis::runningChanged, this, &DiagnosisPort::runningChanged);
}

}  // namespace veltrune::screens
