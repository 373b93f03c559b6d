#pragma once
// Fakes behind the logs, team-navigation and settings pages and the two network sheets, and a
// signed-in world whose main window has all its pages.

#include <QTemporaryDir>
#include <functional>
#include <vector>

#include "App/Core/LaunchAtLogin.h"
#include "App/Core/LogStore.h"
#include "App/Core/ProgramIdentity.h"
#include "App/Screens/Models/PagesContext.h"
#include "App/Screens/Pages/InstallPages.h"
#include "Fakes.h"

namespace veltrune::screens::testing {

// Holds each request until the test completes it.
class FakeTeamNav : public TeamNavSource {
 public:
  void fetchTeamNav(std::function<void(api::ApiResult<TeamNav>)> completion) override {
    pending.push_back(std::move(completion));
  }
  std::vector<std::function<void(api::ApiResult<TeamNav>)>> pending;
};

class FakeDiagnosis : public DiagnosisPort {
 public:
  using DiagnosisPort::DiagnosisPort;
  const std::vector<network::DiagnosisStep>& steps() const override { return steps_; }
  bool isRunning() const override { return running_; }
  void run() override {
    ++runs;
    if (running_) return;
    running_ = true;
    steps_.clear();
    for (const char* name : {"互联网检测", "节点连通性检测", "站点网段冲突检测"})
      steps_.push_back({QUuid::createUuid(), QString::fromUtf8(name), network::DiagnosisStatus::pending, {}});
    emit runningChanged();
    emit stepsChanged();
  }
  QString reportText() const override {
    std::vector<network::ReportStep> report;
    for (const auto& s : steps_) report.push_back({s.name.toStdString(), s.detail.toStdString()});
    return QString::fromStdString(network::diagnosisReport(report));
  }
  void setStep(int i, network::DiagnosisStatus status, const QString& detail) {
    steps_[std::size_t(i)].status = status;
    steps_[std::size_t(i)].detail = detail;
    emit stepsChanged();
  }
  void finish() {
    running_ = false;
    emit runningChanged();
  }
  int runs = 0;

 private:
  std::vector<network::DiagnosisStep> steps_;
  bool running_ = false;
};

// Holds probes and scans until the test answers them.
class FakeSiteChecks : public SiteChecks {
 public:
  struct Probe {
    QString host;
    int port;
    double timeout;
    std::function<void(network::ProbeResult)> done;
  };
  void probe(const QString& host, int port, double timeoutSeconds, QObject*,
             std::function<void(network::ProbeResult)> done) override {
    probes.push_back({host, port, timeoutSeconds, std::move(done)});
  }
  void scanHosts(const QString& subnets, QObject*, std::function<void(std::vector<network::SiteHost>)> done) override {
    scans.push_back({subnets, std::move(done)});
  }
  std::vector<network::InterfaceSubnet> localSubnets() override { return locals; }

  std::vector<Probe> probes;
  std::vector<std::pair<QString, std::function<void(std::vector<network::SiteHost>)>>> scans;
  std::vector<network::InterfaceSubnet> locals;
};

// A signed-in world whose pages come from installPages, over the fakes above; `context` is what
// a MainWindow is made with.
struct PagesWorld {
  World w;
  LogStore store;
  FakeTeamNav teamNav;
  FakeSiteChecks checks;
  QTemporaryDir home;
  LaunchAtLogin launch{home.filePath(QStringLiteral("autostart")), QStringLiteral("/usr/bin/veltrune")};
  ScreenContext context;
  // `desktop`: the desktop behind every page instead of the fake one of `w` (which pages keep
  // from the start).
  explicit PagesWorld(DesktopActions* desktop = nullptr) {
    w.app.loggedIn = true;
    w.app.name = QStringLiteral("李明");
    w.app.email = QStringLiteral("li.ming@example.com");
    PagesContext pages;
    pages.logStore = &store;
    pages.teamNav = &teamNav;
    pages.launchAtLogin = &launch;
    pages.siteChecks = &checks;
    pages.trayAvailable = [] { return true; };
    pages.addresses = {QStringLiteral("https://www.example.test"), QStringLiteral("https://console.example.test"),
                       QStringLiteral("https://help.example.test")};
    pages.appVersion = programVersion();  // as the program shows it
    context = w.context();
    if (desktop != nullptr) context.desktop = desktop;
    installPages(context, pages);
  }
};

}  // namespace veltrune::screens::testing
