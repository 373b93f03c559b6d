#pragma once
// The screens' model interfaces over the program's real models: the application model and the
// sign-on service (App/Core), the network model and the daemon's installer (App/Network). Each
// adapter forwards calls unchanged and turns the model's signals into the screens' coarser ones.
//
// Threads: main thread only. The models must outlive their adapters.

#include <QPointer>

#include "App/Core/AppModel.h"
#include "App/Core/SsoService.h"
#include "App/Network/NetworkModel.h"
#include "App/Network/SystemExtensionInstaller.h"
#include "App/Screens/Models/Ports.h"

namespace veltrune::screens {

class AppModelAdapter : public AppModelPort {
  Q_OBJECT
 public:
  explicit AppModelAdapter(AppModel& model, QObject* parent = nullptr);
  bool hasLogin() const override { return model_.isLoggedIn(); }
  QString displayName() const override { return model_.displayName(); }
  QString userEmail() const override { return model_.userEmail(); }
  AppPage page() const override { return model_.page(); }
  void setPage(AppPage page) override { model_.setPage(page); }
  void login(const LoginData& data) override { model_.login(data); }
  void logout() override { model_.logout(); }

 private:
  AppModel& model_;
};

class NetworkModelAdapter : public NetworkPort {
  Q_OBJECT
 public:
  explicit NetworkModelAdapter(network::NetworkModel& model, QObject* parent = nullptr);
  network::TunnelStatus status() const override { return model_.status(); }
  std::optional<QString> nodeName() const override { return model_.nodeName(); }
  QString nodeTypeText() const override { return model_.nodeTypeText(); }
  QString onlineDurationText() const override { return model_.onlineDurationText(); }
  std::optional<QString> overlayAddress() const override { return model_.overlayAddress(); }
  quint64 uploadBytes() const override { return model_.uploadBytes(); }
  quint64 downloadBytes() const override { return model_.downloadBytes(); }
  std::optional<QString> networkErrorMessage() const override { return model_.networkErrorMessage(); }
  const std::vector<network::MemberCard>& members() const override { return model_.members(); }
  bool isMembersLoading() const override { return model_.isMembersLoading(); }
  std::optional<QString> membersErrorMessage() const override { return model_.membersErrorMessage(); }
  bool isConnected() const override { return model_.isConnected(); }
  QString statusText() const override { return model_.statusText(); }
  bool canToggleConnection() const override { return model_.canToggleConnection(); }
  std::vector<network::InterfaceSubnet> localSubnets() const override { return model_.localSubnets(); }
  void connectTunnel() override { model_.connect(); }
  void disconnectTunnel() override { model_.disconnect(); }
  void autoConnect() override { model_.autoConnect(); }
  void cancelAutoConnect() override { model_.cancelAutoConnect(); }
  void resetAccountState() override { model_.resetAccountState(); }
  void refreshMembers() override { model_.refreshMembers(); }

 private:
  network::NetworkModel& model_;
};

class InstallerAdapter : public InstallerPort {
  Q_OBJECT
 public:
  explicit InstallerAdapter(network::SystemExtensionInstaller& installer, QObject* parent = nullptr);
  State state() const override;
  QString failureMessage() const override { return installer_.state().message; }
  void activate() override { installer_.activate(); }
  void openExtensionSettings() override { installer_.openExtensionSettings(); }

 private:
  network::SystemExtensionInstaller& installer_;
};

// The sign-on service publishes one change signal; the login screen also needs to know when the
// waiting flag and the tab requests changed, which this adapter works out from the last values.
class SsoAdapter : public SsoPort {
  Q_OBJECT
 public:
  explicit SsoAdapter(SsoService& service, QObject* parent = nullptr);
  bool isWaiting() const override { return service_.isWaiting(); }
  // The screens only ever end the wait; that is the service's cancel.
  void setWaiting(bool waiting) override;
  bool isBusy() const override { return service_.isBusy(); }
  std::optional<QString> errorMessage() const override { return service_.errorMessage(); }
  void clearErrorMessage() override { service_.setErrorMessage(std::nullopt); }
  std::optional<QString> platform() const override { return service_.platform(); }
  std::optional<QString> browserLink() const override { return service_.browserLink(); }
  int tabRequests() const override { return service_.tabRequests(); }
  QString org() const override { return service_.org(); }
  void setOrg(const QString& org) override { service_.setOrg(org); }
  void clearPendingState() override;
  void start(const QString& org) override { service_.start(org); }

 private:
  void serviceChanged();

  SsoService& service_;
  bool lastWaiting_;
  int lastTabRequests_;
};

}  // namespace veltrune::screens
