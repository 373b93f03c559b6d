#include "App/RemoteDesktop/RemoteDesktopWiring.h"

#include <QPointer>

#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Network/NetworkModel.h"
#include "App/RemoteDesktop/CodecLog.h"
#include "App/RemoteDesktop/RemoteAppLog.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"

namespace veltrune::rd {
namespace {

class NetworkStateAdapter final : public HostNetworkState {
 public:
  explicit NetworkStateAdapter(network::NetworkModel* model) : model_(model) {
    if (model_ == nullptr) return;
    connect(model_, &network::NetworkModel::statusChanged, this, &HostNetworkState::changed);
    connect(model_, &network::NetworkModel::overlayAddressChanged, this, &HostNetworkState::changed);
  }
  bool isConnected() const override { return model_ && model_->isConnected(); }
  std::optional<QString> overlayAddress() const override {
    if (!model_) return std::nullopt;
    return model_->overlayAddress();
  }

 private:
  QPointer<network::NetworkModel> model_;
};

class LoginStateAdapter final : public HostLoginState {
 public:
  explicit LoginStateAdapter(AppModel& app) : app_(&app) {
    connect(&app, &AppModel::loginDataChanged, this, &HostLoginState::changed);
  }
  bool isLoggedIn() const override { return app_ && app_->isLoggedIn(); }

 private:
  QPointer<AppModel> app_;
};

class ServiceAdapter final : public RemoteDesktopControl {
 public:
  explicit ServiceAdapter(AppSettings& settings) : service_(settings) {}
  QObject* model() override { return &service_; }
  void attach(NetworkControl* network, AppModel& app) override {
    auto* model = network ? qobject_cast<network::NetworkModel*>(network->model()) : nullptr;
    networkState_ = std::make_unique<NetworkStateAdapter>(model);
    loginState_ = std::make_unique<LoginStateAdapter>(app);
    service_.attach(networkState_.get(), loginState_.get());
  }

 private:
  // Declared before the service, so the service (which watches them) goes first.
  std::unique_ptr<NetworkStateAdapter> networkState_;
  std::unique_ptr<LoginStateAdapter> loginState_;
  RemoteDesktopService service_;
};

}  // namespace

void addRemoteDesktopService(ProgramModels& models, AppSettings& settings) {
  routeRemoteLogToAppLog();
  // The codec libraries' messages (viewer and host alike) go into the same log, at a bounded rate.
  installCodecLog();
  models.remoteDesktop = std::make_unique<ServiceAdapter>(settings);
}

}  // namespace veltrune::rd
