#pragma once
// The network diagnosis behind its sheet: is the internet reachable, are the access nodes
// reachable over TCP (and by which public address this machine leaves), does a site subnet
// overlap a local one. Each step ends with a status and a text; the texts form the report.
//
// Threads: main thread. It reads neither the network model nor the tunnel; it logs nothing.

#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Core/ApiClient.h"
#include "App/Network/DiagnosisRules.h"
#include "App/Network/MainThreadHandoff.h"
#include "App/Network/Subnet.h"
#include "App/Network/TcpProbe.h"
#include "Platform/Http/HttpClient.h"

namespace veltrune::network {

struct DiagnosisStep {
  QUuid id;
  QString name;
  DiagnosisStatus status = DiagnosisStatus::pending;
  QString detail;
};

struct InternetTarget {
  QString label;
  QString host;
  int port = 443;
};

// Hosts outside this system are configuration; tests point everything at loopback.
struct DiagnosisConfig {
  std::vector<InternetTarget> internetTargets;
  std::string publicAddressURL;  // answers JSON with "ip", "city", "org"
  std::chrono::milliseconds publicAddressTimeout{5000};  // the whole fetch, connect included
  std::size_t publicAddressMaxBytes = 64 * 1024;          // a longer reply is dropped
  double probeTimeout = kProbeTimeout;
  std::function<std::vector<InterfaceSubnet>()> localSubnets;  // default: localIPv4Subnets()
  std::string caFile;  // extra trust anchors for the public-address fetch

  // "百度", "腾讯" and "Quorlane" on the configured hosts (port 443 unless one is given); the
  // "Quorlane" row falls back to the host of the maker's web site when no host of its own is set.
  static DiagnosisConfig defaults(const api::DiagnosisHosts& hosts, const api::WebAddresses& web);
};

class NetworkDiagnosis : public QObject {
  Q_OBJECT
 public:
  NetworkDiagnosis(api::APIClient& api, TcpProber& prober, DiagnosisConfig config, QObject* parent = nullptr);
  ~NetworkDiagnosis() override;

  const std::vector<DiagnosisStep>& steps() const { return steps_; }
  bool isRunning() const { return isRunning_; }

  // Starts a run unless one is under way; returns at once.
  void run();
  // The report the sheet copies: every step's title and text.
  QString reportText() const;

  void setStep(int index, DiagnosisStatus status, const QString& detail);

 signals:
  void stepsChanged();
  void runningChanged(bool running);

 private:
  void checkInternet(std::size_t index, std::vector<std::string> reachable, std::vector<std::string> unreachable);
  void checkNodes();
  void probeNodes(std::vector<Node> nodes, std::size_t index, std::vector<std::string> reachable,
                  std::vector<std::string> unreachable, std::int64_t maxLatency);
  void finishNodes(std::size_t total, std::vector<std::string> reachable, std::vector<std::string> unreachable,
                   std::int64_t maxLatency);
  void checkSiteSubnets();
  void lookupPublicIP();
  void finishRun();

  api::APIClient& api_;
  TcpProber& prober_;
  DiagnosisConfig config_;
  std::unique_ptr<http::HttpClient> http_;
  MainThreadHandoff handoff_;
  std::vector<DiagnosisStep> steps_;
  bool isRunning_ = false;
  // The public address: looked up beside the node probes, awaited after the last one.
  bool publicAddressDone_ = false;
  QString publicAddress_;
  std::function<void()> whenPublicAddress_;
};

}  // namespace veltrune::network
