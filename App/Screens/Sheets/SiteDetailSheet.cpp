#include "App/Screens/Sheets/SiteDetailSheet.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Network/Subnet.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

namespace {

using Status = network::MemberCard::ProbeStatus;

Card* box(QWidget* parent) {
  auto* card = new Card(6, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.4); }, parent);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(8);
  return card;
}

}  // namespace

SiteDetailSheet::SiteDetailSheet(const network::MemberCard& member, SiteChecks& checks, QWidget* parent)
    : QDialog(parent), member_(member), checks_(checks) {
  setObjectName(QStringLiteral("siteDetailSheet"));
  setWindowTitle(style::serverText(QString::fromStdString(member_.title)));
  setFixedSize(520, 560);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(12);

  // Header.
  auto* head = new QVBoxLayout;
  head->setSpacing(2);
  auto* title = new TextLabel(QString::fromStdString(member_.title), style::headline(), ColorRole::primary, this);
  title->setElide(Qt::ElideRight);
  head->addWidget(title);
  auto* cidrs = new TextLabel(QString::fromStdString(member_.siteCidrs.value_or("")), style::callout(),
                              ColorRole::secondary, this);
  cidrs->setObjectName(QStringLiteral("siteCidrs"));
  cidrs->setElide(Qt::ElideRight);
  head->addWidget(cidrs);
  v->addLayout(head);

  // Tunnel box.
  Card* tunnel = box(this);
  tunnel->setObjectName(QStringLiteral("tunnelBox"));
  auto* tv = static_cast<QVBoxLayout*>(tunnel->layout());
  auto* trow = new QHBoxLayout;
  auto* ttitle = new TextLabel(tunnelTitle(member_.probeAddress), style::bodyBold(), ColorRole::primary, tunnel);
  ttitle->setObjectName(QStringLiteral("tunnelTitle"));
  ttitle->setElide(Qt::ElideMiddle);
  trow->addWidget(ttitle, 1);
  recheck_ = new QPushButton(QStringLiteral("重新检测"), tunnel);
  recheck_->setObjectName(QStringLiteral("tunnelRecheck"));
  recheck_->setAutoDefault(false);
  trow->addWidget(recheck_);
  tv->addLayout(trow);
  status_ = new TextLabel({}, style::body(), ColorRole::secondary, tunnel);
  status_->setObjectName(QStringLiteral("tunnelStatus"));
  tv->addWidget(status_);
  warning_ = new TextLabel({}, style::caption(), ColorRole::orange, tunnel);
  warning_->setObjectName(QStringLiteral("latencyWarning"));
  warning_->setWrap(true);
  tv->addWidget(warning_);
  slowHint_ = new TextLabel(QStringLiteral("站点侧的诊断端口启动较慢，站点配置更新或刚连上组网时，通常要等 3-5 分钟才会连通，可以稍后再点「重新检测」。若一直不通，请确认站点网关在线。"),
                            style::caption(), ColorRole::secondary, tunnel);
  slowHint_->setObjectName(QStringLiteral("slowStartHint"));
  slowHint_->setWrap(true);
  tv->addWidget(slowHint_);
  v->addWidget(tunnel);

  // Overlap warning.
  overlapRow_ = new QWidget(this);
  auto* orow = new QHBoxLayout(overlapRow_);
  orow->setContentsMargins(0, 0, 0, 0);
  orow->setSpacing(6);
  orow->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 13, ColorRole::orange, overlapRow_), 0,
                  Qt::AlignTop);
  overlapText_ = new TextLabel({}, style::callout(), ColorRole::orange, overlapRow_);
  overlapText_->setObjectName(QStringLiteral("overlapMessage"));
  overlapText_->setWrap(true);
  orow->addWidget(overlapText_, 1);
  v->addWidget(overlapRow_);

  // Host box.
  Card* hostsBox = box(this);
  hostsBox->setObjectName(QStringLiteral("hostBox"));
  auto* hv = static_cast<QVBoxLayout*>(hostsBox->layout());
  auto* hrow = new QHBoxLayout;
  auto* htexts = new QVBoxLayout;
  htexts->setSpacing(2);
  htexts->addWidget(new TextLabel(QStringLiteral("站点内在线主机"), style::bodyBold(), ColorRole::primary, hostsBox));
  htexts->addWidget(new TextLabel(QStringLiteral("探测网段前 24 个地址的 80 / 443 / 22 / 3389 / 8080 端口"), style::caption(),
                                  ColorRole::secondary, hostsBox));
  hrow->addLayout(htexts, 1);
  rescan_ = new QPushButton(QStringLiteral("重新扫描"), hostsBox);
  rescan_->setObjectName(QStringLiteral("siteRescan"));
  rescan_->setAutoDefault(false);
  hrow->addWidget(rescan_, 0, Qt::AlignTop);
  hv->addLayout(hrow);
  scanningRow_ = new QWidget(hostsBox);
  auto* srow = new QHBoxLayout(scanningRow_);
  srow->setContentsMargins(0, 0, 0, 0);
  srow->setSpacing(6);
  srow->addWidget(new Spinner(12, ColorRole::secondary, scanningRow_));
  srow->addWidget(new TextLabel(QStringLiteral("扫描中…"), style::caption(), ColorRole::primary, scanningRow_));
  srow->addStretch(1);
  hv->addWidget(scanningRow_);
  const auto hosts = makeScrollList(hostsBox, QMargins(0, 0, 0, 0), 4);
  hosts.area->setObjectName(QStringLiteral("hostList"));
  hostList_ = hosts.layout;
  hostArea_ = hosts.area;
  hv->addWidget(hosts.area, 1);
  noHosts_ = new TextLabel(QStringLiteral("未发现在线主机。站点内设备可能未开放 80 / 443 / 22 / 3389 / 8080 端口、被防火墙拦截，或未开机；也可能设备地址不在网段的前 24 个地址内。"),
                           style::caption(), ColorRole::secondary, hostsBox);
  noHosts_->setObjectName(QStringLiteral("noHosts"));
  noHosts_->setWrap(true);
  hv->addWidget(noHosts_);
  hv->addStretch(0);
  v->addWidget(hostsBox, 1);

  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("关闭"), this);
  close->setObjectName(QStringLiteral("siteClose"));
  close->setAutoDefault(false);
  footer->addWidget(close);
  v->addLayout(footer);

  connect(recheck_, &QPushButton::clicked, this, [this] { checkTunnel(); });
  connect(rescan_, &QPushButton::clicked, this, [this] { scanSite(); });
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  refresh();
}

void SiteDetailSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (started_) return;
  started_ = true;
  // Overlap, then the tunnel to its end, then the scan, one after the other.
  checkOverlap();
  QPointer<SiteDetailSheet> self(this);
  checkTunnel([self] {
    if (self) self->scanSite();
  });
}

bool SiteDetailSheet::hasAddress() const { return member_.probeAddress && !member_.probeAddress->empty(); }

QString SiteDetailSheet::tunnelTitle(const std::optional<std::string>& address) {
  if (!address || address->empty()) return QStringLiteral("隧道连通性");
  return QStringLiteral("隧道连通性（虚拟IP ") + QString::fromStdString(*address) + QLatin1Char(':') +
         QString::number(kDiagnosticPort) + QStringLiteral("）");
}

QString SiteDetailSheet::statusLine(Status status, bool hasAddress, std::int64_t latencyMs) {
  switch (status) {
    case Status::idle: return hasAddress ? QStringLiteral("未检测") : QStringLiteral("站点未分配虚拟IP，无法检测");
    case Status::checking: return QStringLiteral("检测中…");
    case Status::connected: return QStringLiteral("已连通 · 延迟 ") + QString::number(latencyMs) + QStringLiteral("ms");
    case Status::failed: return QStringLiteral("不通");
  }
  return {};
}

std::optional<QString> SiteDetailSheet::latencyWarning(Status status, std::int64_t latencyMs) {
  if (status != Status::connected || latencyMs <= 300) return std::nullopt;
  return QStringLiteral("隧道延迟较高（") + QString::number(qlonglong(latencyMs)) + QStringLiteral("ms），站点内服务可能出现卡顿。");
}

void SiteDetailSheet::checkOverlap() {
  if (!member_.siteCidrs) return;
  const auto locals = checks_.localSubnets();
  for (const std::string& piece : network::splitNonEmpty(*member_.siteCidrs, ',')) {
    const auto site = network::IPv4Subnet::fromCidr(piece);
    if (!site) continue;
    for (const auto& local : locals) {
      if (!network::overlaps(*site, local.subnet)) continue;
      overlap_ = QStringLiteral("站点网段 ") + QString::fromStdString(site->cidr) + QStringLiteral(" 与本机所在网段 ") +
                 QString::fromStdString(local.subnet.cidr) + QStringLiteral(" 冲突，") +
                 QStringLiteral("访问该网段的流量不会走隧道。");
      refresh();
      return;
    }
  }
}

void SiteDetailSheet::checkTunnel(std::function<void()> done) {
  if (!hasAddress()) {
    if (done) done();
    return;
  }
  probeStatus_ = Status::checking;
  refresh();
  checks_.probe(QString::fromStdString(*member_.probeAddress), kDiagnosticPort, 3.0, this,
                [this, done = std::move(done)](network::ProbeResult result) {
                  latencyMs_ = result.latencyMs;
                  probeStatus_ = result.connected ? Status::connected : Status::failed;
                  refresh();
                  if (done) done();
                });
}

void SiteDetailSheet::scanSite(std::function<void()> done) {
  if (!member_.siteCidrs || member_.siteCidrs->empty()) {
    if (done) done();
    return;
  }
  scanning_ = true;
  refresh();
  checks_.scanHosts(QString::fromStdString(*member_.siteCidrs), this,
                    [this, done = std::move(done)](std::vector<network::SiteHost> hosts) {
                      hosts_ = std::move(hosts);
                      scanning_ = false;
                      hasScanned_ = true;
                      refresh();
                      if (done) done();
                    });
}

void SiteDetailSheet::refresh() {
  status_->setText(statusLine(probeStatus_, hasAddress(), latencyMs_));
  status_->setRole(probeStatus_ == Status::connected ? ColorRole::green : ColorRole::secondary);
  const auto warning = latencyWarning(probeStatus_, latencyMs_);
  warning_->setText(warning.value_or(QString()));
  warning_->setVisible(warning.has_value());
  slowHint_->setVisible(probeStatus_ == Status::failed);
  recheck_->setEnabled(probeStatus_ != Status::checking);
  rescan_->setEnabled(!scanning_);
  overlapText_->setText(overlap_.value_or(QString()));
  overlapRow_->setVisible(overlap_.has_value());

  scanningRow_->setVisible(scanning_);
  const bool list = !scanning_ && (!hosts_.empty() || !hasScanned_);
  hostArea_->setVisible(list);
  noHosts_->setVisible(!scanning_ && !list);
  for (QWidget* row : hostRows_) {
    row->hide();
    row->deleteLater();
  }
  hostRows_.clear();
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    auto* row = new QWidget(hostList_->parentWidget());
    row->setObjectName(QStringLiteral("hostRow"));
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 0, 0, 0);
    r->addWidget(new TextLabel(QString::fromStdString(hosts_[i].ip), style::body(), ColorRole::primary, row));
    r->addStretch(1);
    r->addWidget(new TextLabel(QString::number(hosts_[i].latencyMs) + QStringLiteral("ms"), style::caption(),
                               ColorRole::secondary, row));
    hostList_->insertWidget(int(i), row);
    hostRows_.push_back(row);
  }
}

}  // namespace veltrune::screens
