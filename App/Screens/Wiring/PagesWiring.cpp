#include "App/Screens/Wiring/PagesWiring.h"

#include <QCoreApplication>
#include <QPointer>

#include "App/Core/ApiClient.h"
#include "App/Core/LogStore.h"
#include "App/Network/NetworkDiagnosis.h"
#include "App/Network/TcpProbe.h"
#include "App/Screens/Models/PagesContext.h"
#include "App/Screens/Pages/LaunchAtLogin.h"

namespace veltrune::screens {

namespace {

class ApiTeamNav : public TeamNavSource {
 public:
  explicit ApiTeamNav(api::APIClient& client) : client_(client) {}
  void fetchTeamNav(std::function<void(api::ApiResult<TeamNav>)> completion) override {
    client_.fetchTeamNav(std::move(completion));
  }

 private:
  api::APIClient& client_;
};

// The diagnosis as its sheet sees it; the model forwards its signals unchanged.
class DiagnosisAdapter : public DiagnosisPort {
 public:
  DiagnosisAdapter(api::APIClient& client, network::TcpProber& prober, NetworkPort* network, QObject* parent)
      : DiagnosisPort(parent),
        model_(client, prober,
               withLocalSubnets(network::DiagnosisConfig::defaults(client.diagnosisHosts(), client.webAddresses()),
                                network),
               this) {
    connect(&model_, &network::NetworkDiagnosis::stepsChanged, this, &DiagnosisPort::stepsChanged);
    connect(&model_, &network::NetworkDiagnosis::runningChanged, this, &DiagnosisPort::runningChanged);
  }
  const std::vector<network::DiagnosisStep>& steps() const override { return model_.steps(); }
  bool isRunning() const override { return model_.isRunning(); }
  void run() override { model_.run(); }
  QString reportText() const override { return model_.reportText(); }

 private:
  // The tunnel's device as the daemon names it is no local network (see NetworkPort).
  static network::DiagnosisConfig withLocalSubnets(network::DiagnosisConfig config, NetworkPort* network) {
    if (network) config.localSubnets = [network = QPointer<NetworkPort>(network)] {
      return network ? network->localSubnets() : network::localIPv4Subnets();
    };
    return config;
  }

  network::NetworkDiagnosis model_;
};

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

class PageServices : public QObject {
 public:
  PageServices(api::APIClient& client, network::TcpProber* programProber, NetworkPort* network, QObject* parent)
      : QObject(parent),
        teamNav(client),
        ownProber(programProber ? nullptr : new network::TcpProber(this)),
        prober(programProber ? *programProber : *ownProber),
        checks(prober, network),
        launch(LaunchAtLogin::forCurrentUser()) {}
  ApiTeamNav teamNav;
  network::TcpProber* ownProber;  // only where the program has no prober of its own
  network::TcpProber& prober;
  ProberChecks checks;
  LaunchAtLogin launch;
};

}  // namespace

void addProgramPages(ScreenContext& context, api::APIClient& client, network::TcpProber* prober,
                     std::function<bool()> trayAvailable, QObject* owner) {
  auto* services = new PageServices(client, prober, context.network, owner);
  PagesContext pages;
  pages.logStore = &LogStore::shared();
  pages.teamNav = &services->teamNav;
  pages.launchAtLogin = &services->launch;
  pages.siteChecks = &services->checks;
  pages.makeDiagnosis = [&client, prober = &services->prober, network = context.network](QObject* parent) -> DiagnosisPort* {
    return new DiagnosisAdapter(client, *prober, network, parent);
  };
  if (trayAvailable) pages.trayAvailable = std::move(trayAvailable);
  // The deployment's addresses (api.json or its environment variables); unset, the links open
  // nothing.
  const api::WebAddresses& web = client.webAddresses();
  pages.addresses.website = QString::fromStdString(web.website);
  pages.addresses.console = !context.consoleBaseUrl.isEmpty() ? context.consoleBaseUrl
                                                              : QString::fromStdString(web.console);
  pages.addresses.support = QString::fromStdString(web.support);
  const QString version = QCoreApplication::applicationVersion();
  pages.appVersion = version.isEmpty() ? QStringLiteral("--") : version;
  installPages(context, pages);
}

}  // namespace veltrune::screens
