#pragma once
// What the logs, team-navigation and settings pages and the diagnosis and site-detail sheets need
// beyond the shared ScreenContext: the in-app log, the navigation links call, the diagnosis and
// the probes behind the sheets, the launch-at-login entry and the deployment's addresses.
// installPages() (Pages/InstallPages.h) puts the pages and sheets into a ScreenContext.
//
// Threads: main thread. Completions of TeamNavSource may run on any thread.

#include <QObject>
#include <QString>
#include <functional>
#include <vector>

#include "App/Core/ApiError.h"
#include "App/Network/NetworkDiagnosis.h"
#include "App/Network/Subnet.h"
#include "App/Network/TcpProbe.h"
#include "App/Screens/Models/ScreenContext.h"
#include "Records/TeamNav.h"

namespace veltrune {
class LaunchAtLogin;
class LogStore;
}

namespace veltrune::screens {

// The management API's navigation-links call.
class TeamNavSource {
 public:
  virtual ~TeamNavSource() = default;
  // Completes exactly once, on any thread (at once on the caller's without a login token).
  virtual void fetchTeamNav(std::function<void(api::ApiResult<TeamNav>)> completion) = 0;
};

// One run of the network diagnosis as its sheet sees it.
class DiagnosisPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual const std::vector<network::DiagnosisStep>& steps() const = 0;
  virtual bool isRunning() const = 0;
  // Starts a run unless one is under way.
  virtual void run() = 0;
  virtual QString reportText() const = 0;

 signals:
  void stepsChanged();
  void runningChanged();
};

// The probe, the host scan and the local subnets behind the site-detail sheet.
class SiteChecks {
 public:
  virtual ~SiteChecks() = default;
  // `done` runs once on the main thread unless `context` is gone.
  virtual void probe(const QString& host, int port, double timeoutSeconds, QObject* context,
                     std::function<void(network::ProbeResult)> done) = 0;
  virtual void scanHosts(const QString& subnets, QObject* context,
                         std::function<void(std::vector<network::SiteHost>)> done) = 0;
  virtual std::vector<network::InterfaceSubnet> localSubnets() = 0;
};

// The deployment's web addresses (configuration, never literals in the screens).
struct SiteAddresses {
  QString website;  // the maker's public website
  QString console;  // the organisation management console
  QString support;  // the customer-service chat page
};

struct PagesContext {
  LogStore* logStore = nullptr;
  TeamNavSource* teamNav = nullptr;
  LaunchAtLogin* launchAtLogin = nullptr;
  SiteChecks* siteChecks = nullptr;
  // A fresh diagnosis for one sheet, owned by `parent`.
  std::function<DiagnosisPort*(QObject* parent)> makeDiagnosis;
  // Whether a tray shows the program's icon (start hidden needs one).
  std::function<bool()> trayAvailable = [] { return false; };
  SiteAddresses addresses;
  // The program's version; "--" when unknown.
  QString appVersion = QStringLiteral("--");
};

}  // namespace veltrune::screens
