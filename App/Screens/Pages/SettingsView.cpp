#include "App/Screens/Pages/SettingsView.h"

#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include "App/Core/AppLog.h"
#include "App/Core/LaunchAtLogin.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Screens/Style/OpenOrTell.h"

namespace veltrune::screens {

namespace {

Card* sectionCard(QWidget* parent) {
  auto* card = new Card(6, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.4); }, parent);
  auto* v = new QVBoxLayout(card);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(10);
  return card;
}

// Selectable plain text for the about rows.
QLabel* selectableValue(const QString& text, QWidget* parent) { return makeSelectableText(text, style::body(), parent); }

// A path under the home folder as the user writes it (~/...).
QString shortPath(const QString& path) {
  const QString home = QDir::homePath();
  if (!home.isEmpty() && home != QStringLiteral("/") && path.startsWith(home + QLatin1Char('/')))
    return QLatin1Char('~') + path.mid(home.size());
  return path;
}

}  // namespace

SettingsView::SettingsView(AppModelPort& app, InstallerPort& installer, AppSettings& settings,
                           LaunchAtLogin& launchAtLogin, DesktopActions& desktop, const PagesContext& pages,
                           QWidget* parent)
    : QWidget(parent),
      app_(app),
      installer_(installer),
      settings_(settings),
      launchAtLogin_(launchAtLogin),
      desktop_(desktop),
      pages_(pages) {
  setObjectName(QStringLiteral("settingsPage"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* holder = new QWidget;
  auto* hl = new QHBoxLayout(holder);
  hl->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget(holder);
  column->setMaximumWidth(640);
  hl->addWidget(column, 1);
  hl->addStretch(0);
  outer->addWidget(makeScrollArea(holder, this));
  auto* v = new QVBoxLayout(column);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(16);

  auto header = [&](const QString& text) {
    v->addWidget(new TextLabel(text, style::bodyBold(), ColorRole::primary, column));
  };
  auto wrapped = [](const QString& text, QWidget* parent) {
    auto* l = new TextLabel(text, style::caption(), ColorRole::secondary, parent);
    l->setWrap(true);
    return l;
  };

  // --- 基本设置
  header(QStringLiteral("基本设置"));
  Card* general = sectionCard(column);
  auto* gv = static_cast<QVBoxLayout*>(general->layout());
  auto* launchBox = new QVBoxLayout;
  launchBox->setSpacing(4);
  launch_ = new CheckBox(QStringLiteral("开机自启"), general);
  launch_->setObjectName(QStringLiteral("launchAtLogin"));
  launch_->setChecked(settings_.launchAtLogin());
  launchBox->addWidget(launch_);
  hintLabel_ = wrapped({}, general);
  hintLabel_->setObjectName(QStringLiteral("launchAtLoginHint"));
  hintLabel_->hide();
  launchBox->addWidget(hintLabel_);
  gv->addLayout(launchBox);
  gv->addWidget(new Hairline(Qt::Horizontal, 0.12, general));
  hidden_ = new CheckBox(QStringLiteral("启动后隐藏到系统托盘"), general);
  hidden_->setObjectName(QStringLiteral("startMinimized"));
  hidden_->setChecked(settings_.startMinimized());
  // Without a tray icon a hidden program could not be reached, so the program never starts
  // hidden there; the choice is kept for a desktop that has one.
  if (!pages_.trayAvailable()) {
    hidden_->setEnabled(false);
    hidden_->setToolTip(QStringLiteral("没有系统托盘时不会隐藏"));
  }
  gv->addWidget(hidden_);
  gv->addWidget(new Hairline(Qt::Horizontal, 0.12, general));
  auto* notifyBox = new QVBoxLayout;
  notifyBox->setSpacing(4);
  notifications_ = new CheckBox(QStringLiteral("系统通知"), general);
  notifications_->setObjectName(QStringLiteral("systemNotifications"));
  notifications_->setChecked(settings_.systemNotifications());
  notifyBox->addWidget(notifications_);
  notifyBox->addWidget(wrapped(QStringLiteral("有人连接到你的远程桌面、对方断开连接、以及拒绝了错误 PIN 的接入请求时，弹出桌面通知。关闭后这些消息只写入日志。"),
                               general));
  gv->addLayout(notifyBox);
  v->addWidget(general);

  // --- 隧道扩展
  header(QStringLiteral("隧道扩展"));
  Card* extension = sectionCard(column);
  auto* ev = static_cast<QVBoxLayout*>(extension->layout());
  auto* erow = new QHBoxLayout;
  extensionStatus_ = new TextLabel({}, style::body(), ColorRole::primary, extension);
  extensionStatus_->setObjectName(QStringLiteral("extensionStatus"));
  erow->addWidget(extensionStatus_, 1);
  auto* recheck = new QPushButton(QStringLiteral("重新检查"), extension);
  recheck->setObjectName(QStringLiteral("extensionRecheck"));
  recheck->setAutoDefault(false);
  erow->addWidget(recheck);
  ev->addLayout(erow);
  extensionMessage_ = wrapped({}, extension);
  extensionMessage_->setObjectName(QStringLiteral("extensionMessage"));
  ev->addWidget(extensionMessage_);
  v->addWidget(extension);

  // --- 关于
  header(QStringLiteral("关于"));
  Card* about = sectionCard(column);
  auto* av = static_cast<QVBoxLayout*>(about->layout());
  auto row = [&](const QString& label, QWidget* right, bool divider) {
    auto* r = new QHBoxLayout;
    r->addWidget(new TextLabel(label, style::body(), ColorRole::secondary, about));
    r->addStretch(1);
    r->addWidget(right);
    av->addLayout(r);
    if (divider) av->addWidget(new Hairline(Qt::Horizontal, 0.12, about));
  };
  auto link = [&](const QString& text, const QString& address, const char* name) {
    auto* b = new LinkButton(text, style::body(), about);
    b->setObjectName(QString::fromLatin1(name));
    connect(b, &QPushButton::clicked, this, [this, address, b] { openOrTell(desktop_, address, b); });
    return b;
  };
  auto* version = selectableValue(pages_.appVersion.isEmpty() ? QStringLiteral("--") : pages_.appVersion, about);
  version->setObjectName(QStringLiteral("aboutVersion"));
  row(QStringLiteral("版本"), version, true);
  auto* user = selectableValue(app_.displayName(), about);
  user->setObjectName(QStringLiteral("aboutUser"));
  row(QStringLiteral("用户"), user, true);
  auto* email = selectableValue(app_.userEmail(), about);
  email->setObjectName(QStringLiteral("aboutEmail"));
  row(QStringLiteral("邮箱"), email, true);
  row(QStringLiteral("客服"), link(QStringLiteral("联系客服"), pages_.addresses.support, "aboutSupport"), true);
  row(QStringLiteral("官网"), link(QStringLiteral("访问官网"), pages_.addresses.website, "aboutWebsite"), true);
  row(QStringLiteral("控制台"), link(QStringLiteral("进入控制台"), pages_.addresses.console, "aboutConsole"), false);
  v->addWidget(about);
  v->addStretch(1);

  connect(launch_, &QCheckBox::toggled, this, [this](bool on) { settings_.setLaunchAtLogin(on); });
  connect(hidden_, &QCheckBox::toggled, this, [this](bool on) { settings_.setStartMinimized(on); });
  connect(notifications_, &QCheckBox::toggled, this, [this](bool on) { settings_.setSystemNotifications(on); });
  connect(&settings_, &AppSettings::changed, this, &SettingsView::settingChanged);
  connect(recheck, &QPushButton::clicked, this, [this] { installer_.activate(); });
  connect(&installer_, &InstallerPort::stateChanged, this, &SettingsView::refreshInstaller);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && isVisible()) refreshLaunchAtLogin();
  });
  refreshInstaller();
}

QString SettingsView::extensionStatusText(InstallerPort::State state) {
  using S = InstallerPort::State;
  switch (state) {
    case S::idle: return QStringLiteral("未开始");
    // Nothing is installed here: the daemon's unit is enabled and started.
    case S::activating: return QStringLiteral("正在启动");
    case S::needsApproval: return QStringLiteral("等待在系统认证窗口里允许");
    case S::disabled: return QStringLiteral("已安装，但没有运行");
    case S::activated: return QStringLiteral("已就绪");
    case S::failed: return QStringLiteral("启动失败");
  }
  return {};
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refreshLaunchAtLogin();
}

void SettingsView::settingChanged(AppSettings::Key key) {
  switch (key) {
    case AppSettings::Key::launchAtLogin: {
      const bool on = settings_.launchAtLogin();
      if (launch_->isChecked() != on) {
        const QSignalBlocker block(launch_);
        launch_->setChecked(on);
      }
      if (isVisible()) applyLaunchAtLogin(on);
      break;
    }
    case AppSettings::Key::startMinimized: {
      const QSignalBlocker block(hidden_);
      hidden_->setChecked(settings_.startMinimized());
      break;
    }
    case AppSettings::Key::systemNotifications: {
      const QSignalBlocker block(notifications_);
      notifications_->setChecked(settings_.systemNotifications());
      break;
    }
    default:
      break;
  }
}

bool SettingsView::inInstalledLocation() const {
  return LaunchAtLogin::isInstalledLocation(launchAtLogin_.programFolder());
}

void SettingsView::applyLaunchAtLogin(bool on) {
  const bool enabled = launchAtLogin_.status() == LaunchAtLogin::Status::enabled;
  // The page's own corrections of the setting end here.
  if (enabled == on) return;
  std::optional<QString> failure;
  if (on) {
    if (!inInstalledLocation()) {
      setHint(QStringLiteral("请先把本程序安装到系统里（例如 /usr/local/bin），在别处运行时开机自启不会生效。"));
      settings_.setLaunchAtLogin(false);
      return;
    }
    failure = launchAtLogin_.registerItem();
  } else {
    failure = launchAtLogin_.unregisterItem();
  }
  if (failure) {
    appLog(LogEntry::Level::warning, QStringLiteral("设置开机自启失败：") + *failure);
    settings_.setLaunchAtLogin(!on);
  }
  refreshLaunchAtLogin();
}

void SettingsView::refreshLaunchAtLogin() {
  const LaunchAtLogin::Status status = launchAtLogin_.status();
  if (status == LaunchAtLogin::Status::requiresApproval) {
    setHint(QStringLiteral("已注册，但自启动文件 %1 被桌面的设置关掉了。").arg(shortPath(launchAtLogin_.entryPath())));
  } else if (inInstalledLocation()) {
    setHint(std::nullopt);
  }
  const bool enabled = status == LaunchAtLogin::Status::enabled;
  if (enabled != settings_.launchAtLogin()) settings_.setLaunchAtLogin(enabled);
}

void SettingsView::setHint(std::optional<QString> hint) {
  hint_ = std::move(hint);
  hintLabel_->setText(hint_.value_or(QString()));
  hintLabel_->setVisible(hint_.has_value());
}

void SettingsView::refreshInstaller() {
  const auto state = installer_.state();
  extensionStatus_->setText(extensionStatusText(state));
  const bool failed = state == InstallerPort::State::failed;
  extensionMessage_->setText(failed ? installer_.failureMessage() : QString());
  extensionMessage_->setVisible(failed);
}

}  // namespace veltrune::screens
