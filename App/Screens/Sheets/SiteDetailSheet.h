#pragma once
// The site-detail sheet: does a subnet of the site collide with a local one, is the site's
// gateway reachable through the tunnel (and how fast), and which hosts of the site answer on
// common service ports. The three checks start when the sheet is shown; the tunnel check and the
// scan can be repeated. Results live only as long as the sheet.
//
// Threads: main thread.

#include <QDialog>
#include <QPointer>
#include <optional>
#include <vector>

#include "App/Network/NetworkRules.h"
#include "App/Screens/Models/PagesContext.h"

class QPushButton;
class QVBoxLayout;

namespace veltrune::screens {

class Spinner;
class TextLabel;

class SiteDetailSheet : public QDialog {
  Q_OBJECT
 public:
  // The port of the site's diagnostics, probed on its virtual address.
  static constexpr int kDiagnosticPort = 51258;

  SiteDetailSheet(const network::MemberCard& member, SiteChecks& checks, QWidget* parent = nullptr);

  // Sets the overlap message at the first collision of a site subnet with a local one.
  void checkOverlap();
  // Probes the gateway; `done` runs after the result is applied (or at once when nothing runs).
  void checkTunnel(std::function<void()> done = {});
  // Scans the site's first subnet; `done` as above.
  void scanSite(std::function<void()> done = {});

  // The tunnel box's texts, as shown.
  static QString tunnelTitle(const std::optional<std::string>& address);
  static QString statusLine(network::MemberCard::ProbeStatus status, bool hasAddress, std::int64_t latencyMs);
  static std::optional<QString> latencyWarning(network::MemberCard::ProbeStatus status, std::int64_t latencyMs);

  network::MemberCard::ProbeStatus probeStatus() const { return probeStatus_; }
  std::int64_t latencyMs() const { return latencyMs_; }
  const std::vector<network::SiteHost>& hosts() const { return hosts_; }
  bool isScanning() const { return scanning_; }
  bool hasScanned() const { return hasScanned_; }
  const std::optional<QString>& overlapMessage() const { return overlap_; }
  QPushButton* recheckButton() const { return recheck_; }
  QPushButton* rescanButton() const { return rescan_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  bool hasAddress() const;

  network::MemberCard member_;
  SiteChecks& checks_;
  network::MemberCard::ProbeStatus probeStatus_ = network::MemberCard::ProbeStatus::idle;
  std::int64_t latencyMs_ = 0;
  std::vector<network::SiteHost> hosts_;
  bool scanning_ = false;
  bool hasScanned_ = false;
  std::optional<QString> overlap_;
  bool started_ = false;

  TextLabel* status_;
  TextLabel* warning_;
  TextLabel* slowHint_;
  QWidget* overlapRow_;
  TextLabel* overlapText_;
  QPushButton* recheck_;
  QPushButton* rescan_;
  QWidget* scanningRow_;
  QWidget* hostArea_;
  QVBoxLayout* hostList_;
  TextLabel* noHosts_;
  std::vector<QWidget*> hostRows_;
};

}  // namespace veltrune::screens
