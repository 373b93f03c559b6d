#pragma once
// The screens' ports over the program's models: the application model, the sign-on service and
// the management-API client (App/Core), the network model, the daemon's installer, the diagnosis
// and the prober (App/Network). Calls go through unchanged; each adapter turns the model's
// fine-grained signals into the screens' coarser ones, or adds what the screens ask of the shell
// (the program's one logout).
//
// Threads: main thread only. The models must outlive their adapters.

#include <QPointer>
#include <functional>

#include "App/Core/ApiClient.h"
#include "App/Core/AppModel.h"
#include "App/Core/SsoService.h"
#include "App/Network/NetworkDiagnosis.h"
#include "App/Network/NetworkModel.h"
#include "App/Network/SystemExtensionInstaller.h"
#include "App/Network/TcpProbe.h"
#include "App/Screens/Models/PagesContext.h"
#include "App/Screens/Models/Ports.h"

namespace veltrune::screens {

class AppModelAdapter : public AppModelPort {
  Q_OBJECT
 public:
  // `logout` is the program's one logout (it ends with the model's own).
  AppModelAdapter(AppModel& model, std::function<void()> logout, QObject* parent = nullptr);
  bool hasLogin() const override { return model_.isLoggedIn(); }
  QString displayName() const override { return model_.displayName(); }
  QString userEmail() const override { return model_.userEmail(); }
  AppPage page() const override { return model_.page(); }
  void setPage(AppPage page) override { model_.setPage(page); }
  void login(const LoginData& data) override { model_.login(data); }
  void logout() override { logout_(); }

 private:
  AppModel& model_;
  std::function<void()> logout_;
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

// The management-API calls the login and registration screens make.
class ApiAccountApi : public AccountApi {
 public:
  explicit ApiAccountApi(api::APIClient& client) : client_(client) {}
  void login(const std::string& email, const std::string& password, const std::string& passCode, int maxRetries,
             std::function<void(api::ApiResult<LoginData>)> completion) override {
    client_.login(email, password, passCode, maxRetries, std::move(completion));
  }
  void registerAccount(const std::string& username, const std::string& email, const std::string& password,
                       const std::string& recommendCode, int maxRetries,
                       std::function<void(api::ApiResult<api::Done>)> completion) override {
    client_.registerAccount(username, email, password, recommendCode, maxRetries, std::move(completion));
  }
  void fetchNotes(std::function<void(std::vector<std::string>)> completion) override {
    client_.fetchNotes(std::move(completion));
  }

 private:
  api::APIClient& client_;
};

// The team-navigation page's call.
class ApiTeamNav : public TeamNavSource {
 public:
  explicit ApiTeamNav(api::APIClient& client) : client_(client) {}
  void fetchTeamNav(std::function<void(api::ApiResult<TeamNav>)> completion) override {
    client_.fetchTeamNav(std::move(completion));
  }

 private:
  api::APIClient& client_;
};

// One diagnosis run for its sheet, owned by the sheet; the model's signals go through unchanged.
// `network` (may be null) tells this machine's networks without the tunnel's own device.
class DiagnosisAdapter : public DiagnosisPort {
  Q_OBJECT
 public:
  DiagnosisAdapter(api::APIClient& client, network::TcpProber& prober, NetworkPort* network, QObject* parent);
  const std::vector<network::DiagnosisStep>& steps() const override { return model_.steps(); }
  bool isRunning() const override { return model_.isRunning(); }
  void run() override { model_.run(); }
  QString reportText() const override { return model_.reportText(); }

 private:
  network::NetworkDiagnosis model_;
};

// The site sheet's probes and scans through the program's one prober.
class ProberChecks : public SiteChecks {
 public:
  ProberChecks(network::TcpProber& prober, NetworkPort* network) : prober_(prober), network_(network) {}
  void probe(const QString& host, int port, double timeoutSeconds, QObject* context,
             std::function<void(network::ProbeResult)> done) override {
    prober_.probe(host, port, timeoutSeconds, context, std::move(done));
  }
  void scanHosts(const QString& subnets, QObject* context,
                 std::function<void(std::vector<network::SiteHost>)> done) override {
    prober_.scanHosts(subnets, context, std::move(done));
  }
  std::vector<network::InterfaceSubnet> localSubnets() override {
    return network_ ? network_->localSubnets() : network::localIPv4Subnets();
  }

 private:
  network::TcpProber& prober_;
  QPointer<NetworkPort> network_;
};

}  // namespace veltrune::screens
