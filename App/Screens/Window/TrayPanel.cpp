#include "App/Screens/Window/TrayPanel.h"

#include <QAbstractButton>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "App/Core/AppSettings.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

QString trayStatusLine(InstallerPort::State installer, const QString& networkStatusText) {
  return installer == InstallerPort::State::needsApproval ? QStringLiteral("隧道扩展等待批准") : networkStatusText;
}


namespace {

// A borderless button: a text followed, 4 apart, by the copy symbol.
class CopyButton : public QAbstractButton {
 public:
  CopyButton(const QFont& font, bool monospaceDigits, QWidget* parent) : QAbstractButton(parent) {
    QFont f = font;
    // Equal-width digits: the monospace face for the PIN (font features need a newer Qt).
    if (monospaceDigits) {
      f.setFamilies({QStringLiteral("Noto Sans Mono"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
      f.setStyleHint(QFont::Monospace);
    }
    setFont(f);
    setCursor(Qt::PointingHandCursor);
  }
  QSize sizeHint() const override {
    return {fontMetrics().horizontalAdvance(text()) + 4 + 11 + 2, fontMetrics().height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor color = style::primary(palette());
    if (isDown()) color = style::secondary(palette());
    p.setPen(color);
    const int tw = fontMetrics().horizontalAdvance(text());
    p.drawText(QRect(0, 0, tw + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    p.drawPixmap(QPointF(tw + 4, (height() - 11) / 2.0),
                 style::symbol(QStringLiteral("doc.on.doc"), 11, style::secondary(palette()), devicePixelRatioF()));
  }
};

Card* card(QWidget* parent) {
  return new Card(6, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.5); }, parent);
}

QHBoxLayout* valueRow(const QString& label, QWidget* value, QWidget* parent) {
  auto* h = new QHBoxLayout;
  h->setSpacing(8);
  h->addWidget(new TextLabel(label, style::callout(), ColorRole::secondary, parent));
  h->addWidget(value, 1);
  return h;
}

TextLabel* valueText(const char* name, QWidget* parent) {
  auto* t = new TextLabel({}, style::callout(), ColorRole::primary, parent);
  t->setObjectName(QString::fromLatin1(name));
  t->setElide(Qt::ElideMiddle);
  t->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Takes the row's free width and elides in the middle when even that is too little.
  t->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return t;
}

}  // namespace

TrayPanel::TrayPanel(const ScreenContext& context, QWidget* parent) : QWidget(parent), ctx_(context) {
  setObjectName(QStringLiteral("trayPanel"));
  setFixedWidth(300);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(10);
  v->setSizeConstraint(QLayout::SetFixedSize);

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  dot_ = new StatusDot(8, ColorRole::secondary, this);
  dot_->setObjectName(QStringLiteral("statusDot"));
  header->addWidget(dot_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(1);
  titles->addWidget(new TextLabel(QString::fromLatin1(style::kProductName), style::bodyBold(), ColorRole::primary, this));
  statusLine_ = new TextLabel({}, style::caption(), ColorRole::secondary, this);
  statusLine_->setObjectName(QStringLiteral("statusLine"));
  titles->addWidget(statusLine_);
  header->addLayout(titles);
  header->addStretch(1);
  connect_ = new ProminentButton({}, 22, this);
  connect_->setObjectName(QStringLiteral("trayConnect"));
  connect_->setFont(style::callout());
  connect_->setMinimumWidth(52);
  header->addWidget(connect_);
  v->addLayout(header);
  connect(connect_, &QPushButton::clicked, this, &TrayPanel::toggleConnection);

  loggedOut_ = new TextLabel(QStringLiteral("未登录，打开主界面登录后即可组网。"), style::caption(), ColorRole::secondary, this);
  loggedOut_->setObjectName(QStringLiteral("loggedOutNote"));
  loggedOut_->setWrap(true);
  loggedOut_->setFixedWidth(300 - 24);
  v->addWidget(loggedOut_);

  // Network card.
  auto* net = card(this);
  net->setObjectName(QStringLiteral("networkCard"));
  net->setFixedWidth(300 - 24);
  networkCard_ = net;
  auto* nv = new QVBoxLayout(net);
  nv->setContentsMargins(10, 10, 10, 10);
  nv->setSpacing(6);
  node_ = valueText("nodeValue", net);
  nodeType_ = valueText("nodeTypeValue", net);
  online_ = valueText("onlineValue", net);
  nv->addLayout(valueRow(QStringLiteral("节点"), node_, net));
  nv->addLayout(valueRow(QStringLiteral("节点类型"), nodeType_, net));
  auto* ipBox = new QWidget(net);
  auto* ipLayout = new QHBoxLayout(ipBox);
  ipLayout->setContentsMargins(0, 0, 0, 0);
  ipText_ = valueText("ipValue", ipBox);
  auto* ipCopy = new CopyButton(style::callout(), false, ipBox);
  ipCopy->setObjectName(QStringLiteral("ipCopy"));
  ipCopy->setToolTip(QStringLiteral("复制"));
  ipCopy_ = ipCopy;
  ipLayout->addWidget(ipText_, 1);
  ipLayout->addStretch(0);
  ipLayout->addWidget(ipCopy);
  nv->addLayout(valueRow(QStringLiteral("本机组网 IP"), ipBox, net));
  nv->addLayout(valueRow(QStringLiteral("在线时长"), online_, net));
  auto* traffic = new QHBoxLayout;
  traffic->setSpacing(3);
  traffic->addWidget(new SymbolView(QStringLiteral("arrow.down"), 10, ColorRole::secondary, net));
  download_ = new TextLabel({}, style::caption(), ColorRole::secondary, net);
  download_->setObjectName(QStringLiteral("downloadValue"));
  traffic->addWidget(download_);
  traffic->addStretch(1);
  traffic->addWidget(new SymbolView(QStringLiteral("arrow.up"), 10, ColorRole::secondary, net));
  upload_ = new TextLabel({}, style::caption(), ColorRole::secondary, net);
  upload_->setObjectName(QStringLiteral("uploadValue"));
  traffic->addWidget(upload_);
  nv->addLayout(traffic);
  v->addWidget(net);
  connect(ipCopy, &QAbstractButton::clicked, this, [this] {
    if (const auto address = ctx_.network->overlayAddress()) ctx_.desktop->copyText(*address);
  });

  // Services card.
  auto* services = card(this);
  services->setObjectName(QStringLiteral("servicesCard"));
  services->setFixedWidth(300 - 24);
  servicesCard_ = services;
  auto* sv = new QVBoxLayout(services);
  sv->setContentsMargins(10, 10, 10, 10);
  sv->setSpacing(8);
  auto switchRow = [services](const QString& title, TextLabel*& caption, Switch*& toggle, const char* name) {
    auto* row = new QWidget(services);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(1);
    lines->addWidget(new TextLabel(title, style::body(), ColorRole::primary, services));
    caption = new TextLabel({}, style::caption(), ColorRole::secondary, services);
    caption->setObjectName(QString::fromLatin1(name) + QStringLiteral("Status"));
    lines->addWidget(caption);
    h->addLayout(lines, 1);
    toggle = new Switch(Switch::Size::small, services);
    toggle->setObjectName(QString::fromLatin1(name) + QStringLiteral("Switch"));
    toggle->setAccessibleName(title);
    h->addWidget(toggle);
    return row;
  };
  auto* remoteRow = switchRow(QStringLiteral("允许远程控制本机"), remoteStatus_, remoteSwitch_, "remoteDesktop");
  sv->addWidget(remoteRow);
  pinRow_ = new QWidget(services);
  pinRow_->setObjectName(QStringLiteral("pinRow"));
  auto* pr = new QHBoxLayout(pinRow_);
  pr->setContentsMargins(2, 0, 0, 0);
  pr->addWidget(new TextLabel(QStringLiteral("PIN"), style::callout(), ColorRole::secondary, pinRow_));
  pr->addStretch(1);
  auto* pin = new CopyButton(style::callout(), true, pinRow_);
  pin->setObjectName(QStringLiteral("pinCopy"));
  pin->setToolTip(QStringLiteral("复制 PIN"));
  pinButton_ = pin;
  pr->addWidget(pin);
  sv->addWidget(pinRow_);
  auto* divider = new Hairline(Qt::Horizontal, 0.12, services);
  sv->addWidget(divider);
  auto* shareRow = switchRow(QStringLiteral("文件共享"), shareStatus_, shareSwitch_, "fileShare");
  sv->addWidget(shareRow);
  v->addWidget(services);
  // A service the program runs without has no row.
  remoteRow->setVisible(ctx_.remoteDesktop != nullptr);
  divider->setVisible(ctx_.remoteDesktop && ctx_.fileShare);
  shareRow->setVisible(ctx_.fileShare != nullptr);
  hasServices_ = ctx_.remoteDesktop || ctx_.fileShare;
  connect(pin, &QAbstractButton::clicked, this, [this] { if (ctx_.remoteDesktop) ctx_.remoteDesktop->copyPin(); });
  connect(remoteSwitch_, &QAbstractButton::clicked, this, [this](bool on) { ctx_.settings->setRemoteDesktopEnabled(on); });
  connect(shareSwitch_, &QAbstractButton::clicked, this, [this](bool on) { ctx_.settings->setFileShareEnabled(on); });

  v->addWidget(new Hairline(Qt::Horizontal, 0.12, this));
  auto* footer = new QHBoxLayout;
  auto* open = new QPushButton(QStringLiteral("打开主界面"), this);
  open->setObjectName(QStringLiteral("openMainWindow"));
  auto* quit = new QPushButton(QStringLiteral("退出"), this);
  quit->setObjectName(QStringLiteral("trayQuit"));
  for (auto* b : {open, quit}) {
    b->setFlat(true);
    b->setFont(style::body());
    b->setCursor(Qt::PointingHandCursor);
  }
  footer->addWidget(open);
  footer->addStretch(1);
  footer->addWidget(quit);
  v->addLayout(footer);
  connect(open, &QPushButton::clicked, this, &TrayPanel::openMainWindow);
  connect(quit, &QPushButton::clicked, this, [this] { ctx_.desktop->quit(); });

  connect(ctx_.app, &AppModelPort::loginChanged, this, &TrayPanel::refresh);
  connect(ctx_.network, &NetworkPort::stateChanged, this, &TrayPanel::refresh);
  connect(ctx_.installer, &InstallerPort::stateChanged, this, &TrayPanel::refresh);
  if (ctx_.remoteDesktop) connect(ctx_.remoteDesktop, &RemoteDesktopPort::changed, this, &TrayPanel::refresh);
  if (ctx_.fileShare) connect(ctx_.fileShare, &FileSharePort::runningChanged, this, &TrayPanel::refresh);
  connect(ctx_.settings, &AppSettings::changed, this, &TrayPanel::refresh);
  refresh();
}

void TrayPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
  // The switch reactions live only while the panel is shown, and run on every change of the
  // settings, wherever it comes from.
  if (!settingsWatch_) {
    settingsWatch_ = connect(ctx_.settings, &AppSettings::changed, this, [this](AppSettings::Key key) {
      if (key == AppSettings::Key::remoteDesktopEnabled) remoteDesktopSwitchChanged();
      if (key == AppSettings::Key::fileShareEnabled) fileShareSwitchChanged();
    });
  }
}

void TrayPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  disconnect(settingsWatch_);
  settingsWatch_ = {};
}

void TrayPanel::refresh() {
  NetworkPort& n = *ctx_.network;
  const bool loggedIn = ctx_.app->hasLogin();
  const bool connected = n.isConnected();
  dot_->setRole(connected ? ColorRole::green : ColorRole::secondary);
  statusLine_->setText(trayStatusLine(ctx_.installer->state(), n.statusText()));
  connect_->setVisible(loggedIn);
  connect_->setText(connected ? QStringLiteral("断开") : QStringLiteral("连接"));
  static_cast<ProminentButton*>(connect_)->setTint(connected ? ColorRole::secondary : ColorRole::accent);
  connect_->setEnabled(n.canToggleConnection());
  loggedOut_->setVisible(!loggedIn);
  networkCard_->setVisible(loggedIn);
  servicesCard_->setVisible(loggedIn && hasServices_);

  const auto nodeName = n.nodeName();
  node_->setText(connected && nodeName ? *nodeName : QStringLiteral("--"));
  nodeType_->setText(connected ? n.nodeTypeText() : QStringLiteral("--"));
  const auto address = n.overlayAddress();
  const bool showAddress = connected && address && !address->isEmpty();
  ipCopy_->setText(showAddress ? *address : QString());
  ipCopy_->setVisible(showAddress);
  ipCopy_->updateGeometry();
  ipText_->setText(QStringLiteral("--"));
  ipText_->setVisible(!showAddress);
  online_->setText(n.onlineDurationText());
  download_->setText(connected ? QString::fromStdString(network::formatBytes(n.downloadBytes())) : QStringLiteral("--"));
  upload_->setText(connected ? QString::fromStdString(network::formatBytes(n.uploadBytes())) : QStringLiteral("--"));

  pinRow_->setVisible(ctx_.remoteDesktop && ctx_.settings->remoteDesktopEnabled());
  if (RemoteDesktopPort* rd = ctx_.remoteDesktop) {
    remoteSwitch_->setChecked(ctx_.settings->remoteDesktopEnabled());
    remoteStatus_->setText(rd->statusText());
    remoteStatus_->setRole(remoteStatusRole(rd->status(), rd->hasStoppedReason(), rd->hasScreenPermission()));
    pinButton_->setText(rd->pin());
    pinButton_->updateGeometry();
  }
  if (ctx_.fileShare) {
    shareSwitch_->setChecked(ctx_.settings->fileShareEnabled());
    const bool sharing = ctx_.fileShare->isRunning();
    shareStatus_->setText(sharing ? QStringLiteral("正在共享") : QStringLiteral("未开启"));
    shareStatus_->setRole(sharing ? ColorRole::green : ColorRole::secondary);
  }
  // The panel takes its new size now, also while hidden: the popup that holds it sizes itself
  // from it before it shows, and a fixed-size widget tells no one that its content changed.
  if (QLayout* l = layout()) l->activate();
}

void trayToggleConnection(const ScreenContext& ctx) {
  NetworkPort& n = *ctx.network;
  // Connecting never starts from the tray while the daemon is not ready; the main window says why.
  if (!n.isConnected() && ctx.installer->state() != InstallerPort::State::activated) {
    ctx.desktop->showMainWindow();
    return;
  }
  if (n.isConnected() || n.status() == network::TunnelStatus::connecting) n.disconnectTunnel();
  else n.connectTunnel();
}

void TrayPanel::toggleConnection() { trayToggleConnection(ctx_); }

void TrayPanel::openMainWindow() {
  // Inside the tray's popup the panel goes away as the window comes forward.
  if (window() != this) window()->hide();
  ctx_.desktop->showMainWindow();
}

void TrayPanel::remoteDesktopSwitchChanged() {
  if (!ctx_.remoteDesktop) return;
  ctx_.remoteDesktop->requestRestart();
}

void TrayPanel::fileShareSwitchChanged() {
  if (ctx_.fileShare) ctx_.fileShare->apply();
}

}  // namespace veltrune::screens
