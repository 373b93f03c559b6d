#include "App/Screens/Pages/RemoteDesktopView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Core/AppSettings.h"
#include "App/Screens/Style/Style.h"

namespace veltrune::screens {

ColorRole remoteStatusRole(RemoteDesktopPort::HostStatus status, bool hasStoppedReason, bool screenShared) {
  switch (status) {
    case RemoteDesktopPort::HostStatus::listening: return screenShared ? ColorRole::green : ColorRole::orange;
    case RemoteDesktopPort::HostStatus::failed: return ColorRole::red;
    case RemoteDesktopPort::HostStatus::starting: return ColorRole::orange;
    case RemoteDesktopPort::HostStatus::stopped: return hasStoppedReason ? ColorRole::orange : ColorRole::secondary;
  }
  return ColorRole::secondary;
}

namespace {

QPushButton* makeButton(const QString& text, const char* name, QWidget* parent, bool small = false) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFont(small ? style::caption() : style::body());
  button->setAutoDefault(false);
  return button;
}

QHBoxLayout* row(int spacing = 8) {
  auto* h = new QHBoxLayout;
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(spacing);
  return h;
}

// A caption that wraps beside a small button, the button on the first line.
QWidget* noteWithButton(TextLabel* note, QPushButton* button, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  note->setParent(box);
  note->setWrap(true);
  button->setParent(box);
  h->addWidget(note, 1, Qt::AlignTop);
  h->addWidget(button, 0, Qt::AlignTop);
  return box;
}

}  // namespace

RemoteDesktopView::RemoteDesktopView(const ScreenContext& context, QWidget* parent)
    : QWidget(parent), ctx_(context), remote_(*context.remoteDesktop), settings_(*context.settings) {
  setObjectName(QStringLiteral("remoteDesktopPage"));

  QVBoxLayout* column = makePageColumn(this, 16);
  QWidget* content = column->parentWidget();
  content->setObjectName(QStringLiteral("remoteDesktopContent"));
  const auto add = [column](QWidget* item) { column->insertWidget(column->count() - 1, item); };

  add(buildHostCard());

  errorRow_ = new QWidget(content);
  errorRow_->setObjectName(QStringLiteral("errorRow"));
  auto* errorLayout = new QHBoxLayout(errorRow_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(6);
  errorLayout->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 12, ColorRole::red, errorRow_), 0,
                         Qt::AlignTop);
  errorText_ = new TextLabel({}, style::caption(), ColorRole::red, errorRow_);
  errorText_->setObjectName(QStringLiteral("errorText"));
  errorText_->setWrap(true);
  errorLayout->addWidget(errorText_, 1);
  add(errorRow_);

  add(buildConnectCard());

  auto* footnote = new TextLabel(QStringLiteral("远程桌面为测试功能，使用中遇到问题欢迎反馈，我们会优先处理。"
                                                "后续计划推出独立于组网的远程桌面产品，敬请期待。"),
                                 style::caption(), ColorRole::tertiary, content);
  footnote->setObjectName(QStringLiteral("footnote"));
  footnote->setWrap(true);
  add(footnote);

  connect(&remote_, &RemoteDesktopPort::changed, this, &RemoteDesktopView::refresh);
  connect(&settings_, &AppSettings::changed, this,
          [this](AppSettings::Key key) { onSettingChanged(static_cast<int>(key)); });
  refresh();
}

QWidget* RemoteDesktopView::buildHostCard() {
  auto* card = new Card(6, Card::quaternaryFill(0.4));
  card->setObjectName(QStringLiteral("hostCard"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);

  // 1. The switch.
  auto* switchRow = row();
  const QString allow = QStringLiteral("允许远程控制本机");
  switchRow->addWidget(new TextLabel(allow, style::bodyBold(), ColorRole::primary, card));
  switchRow->addStretch(1);
  hostSwitch_ = new Switch(Switch::Size::regular, card);
  hostSwitch_->setObjectName(QStringLiteral("hostSwitch"));
  hostSwitch_->setAccessibleName(allow);
  hostSwitch_->setChecked(settings_.remoteDesktopEnabled());
  connect(hostSwitch_, &QAbstractButton::toggled, this, [this](bool on) { settings_.setRemoteDesktopEnabled(on); });
  switchRow->addWidget(hostSwitch_);
  layout->addLayout(switchRow);

  // 2. Status: the dot 5 below the top of the caption's line.
  auto* statusRow = row(10);
  statusDot_ = new StatusDot(10, ColorRole::secondary, card);
  statusDot_->setObjectName(QStringLiteral("statusDot"));
  auto* dotHolder = new QVBoxLayout;
  dotHolder->setContentsMargins(0, 5, 0, 0);
  dotHolder->addWidget(statusDot_);
  dotHolder->addStretch(1);
  statusRow->addLayout(dotHolder);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  statusCaption_ = new TextLabel({}, style::bodyBold(), ColorRole::primary, card);
  statusCaption_->setObjectName(QStringLiteral("statusCaption"));
  statusDetail_ = new TextLabel({}, style::caption(), ColorRole::secondary, card);
  statusDetail_->setObjectName(QStringLiteral("statusDetail"));
  statusDetail_->setWrap(true);
  texts->addWidget(statusCaption_);
  texts->addWidget(statusDetail_);
  statusRow->addLayout(texts, 1);
  layout->addLayout(statusRow);

  layout->addWidget(new Hairline(Qt::Horizontal, 0.12, card));

  // 4. Address.
  auto* addressRow = row();
  addressRow->addWidget(new TextLabel(QStringLiteral("我的远程桌面地址"), style::body(), ColorRole::secondary, card));
  addressRow->addStretch(1);
  addressValue_ = makeSelectableText({}, style::bodyBold(), card);
  addressValue_->setObjectName(QStringLiteral("addressValue"));
  addressRow->addWidget(addressValue_);
  layout->addLayout(addressRow);

  // 5. PIN.
  auto* pinRow = row();
  pinRow->addWidget(new TextLabel(QStringLiteral("我的 PIN"), style::body(), ColorRole::secondary, card));
  pinField_ = new QLineEdit(card);
  pinField_->setObjectName(QStringLiteral("pinField"));
  pinField_->setFont(style::body());
  pinField_->setFixedWidth(90);
  keepDisabledTextReadable(pinField_);
  pinField_->setText(remote_.pin());
  connect(pinField_, &QLineEdit::textEdited, this, [this](const QString& text) { remote_.setPin(text); });
  pinRow->addWidget(pinField_);
  pinRow->addStretch(1);
  saveButton_ = makeButton(QStringLiteral("保存"), "savePinButton", card);
  connect(saveButton_, &QPushButton::clicked, this, [this] { remote_.saveFixedPin(); });
  copyButton_ = makeButton(QStringLiteral("复制"), "copyPinButton", card);
  connect(copyButton_, &QPushButton::clicked, this, [this] { remote_.copyPin(); });
  regenerateButton_ = makeButton(QStringLiteral("换一个"), "regeneratePinButton", card);
  connect(regenerateButton_, &QPushButton::clicked, this, [this] { remote_.regeneratePin(); });
  pinRow->addWidget(saveButton_);
  pinRow->addWidget(copyButton_);
  pinRow->addWidget(regenerateButton_);
  layout->addLayout(pinRow);

  // 6. Fixed PIN.
  fixedToggle_ = new CheckBox(QStringLiteral("固定 PIN"), card);
  fixedToggle_->setObjectName(QStringLiteral("fixedPinToggle"));
  fixedToggle_->setFont(style::body());
  fixedToggle_->setChecked(settings_.remoteDesktopPinFixed());
  connect(fixedToggle_, &QCheckBox::toggled, this, [this](bool on) { settings_.setRemoteDesktopPinFixed(on); });
  layout->addWidget(fixedToggle_, 0, Qt::AlignLeft);

  // 7. Overlay only, its explanation indented 20.
  auto* overlayBlock = new QVBoxLayout;
  overlayBlock->setSpacing(4);
  overlayToggle_ = new CheckBox(QStringLiteral("仅允许组网内访问"), card);
  overlayToggle_->setObjectName(QStringLiteral("overlayOnlyToggle"));
  overlayToggle_->setFont(style::body());
  overlayToggle_->setChecked(settings_.remoteDesktopOverlayOnly());
  connect(overlayToggle_, &QCheckBox::toggled, this,
          [this](bool on) { settings_.setRemoteDesktopOverlayOnly(on); });
  overlayBlock->addWidget(overlayToggle_, 0, Qt::AlignLeft);
  auto* explanation = new TextLabel(
      QStringLiteral("只在组网虚拟网卡上监听，同一个局域网或公网上的设备连不进来，断开组网后暂停。"
                     "取消勾选后，本机所有网卡都会监听，不连组网也能在局域网内被连接。"),
      style::caption(), ColorRole::secondary, card);
  explanation->setWrap(true);
  auto* indented = new QHBoxLayout;
  indented->setContentsMargins(20, 0, 0, 0);
  indented->addWidget(explanation);
  overlayBlock->addLayout(indented);
  layout->addLayout(overlayBlock);

  layout->addWidget(new Hairline(Qt::Horizontal, 0.12, card));

  // 9. Permissions.
  auto* permissions = new QVBoxLayout;
  permissions->setSpacing(8);
  permissions->addWidget(permissionRow(true));
  permissions->addWidget(permissionRow(false));
  warningText_ = new TextLabel({}, style::caption(), ColorRole::secondary);
  warningText_->setObjectName(QStringLiteral("permissionWarning"));
  recheckButton_ = makeButton(QStringLiteral("重新检测"), "recheckButton", nullptr, true);
  connect(recheckButton_, &QPushButton::clicked, this, [this] { remote_.requestPermissions(); });
  warningRow_ = noteWithButton(warningText_, recheckButton_, card);
  warningRow_->setObjectName(QStringLiteral("permissionWarningRow"));
  permissions->addWidget(warningRow_);
  recheckNote_ = new TextLabel({}, style::caption(), ColorRole::tertiary, card);
  recheckNote_->setObjectName(QStringLiteral("recheckNote"));
  recheckNote_->setWrap(true);
  permissions->addWidget(recheckNote_);
  layout->addLayout(permissions);
  return card;
}

QWidget* RemoteDesktopView::permissionRow(bool screen) {
  auto* line = new QWidget;
  line->setObjectName(screen ? QStringLiteral("screenPermissionRow") : QStringLiteral("inputPermissionRow"));
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* symbol = new SymbolView(QStringLiteral("checkmark.circle.fill"), 14, ColorRole::green, line);
  layout->addWidget(symbol, 0, Qt::AlignVCenter);
  layout->addWidget(new TextLabel(screen ? QStringLiteral("屏幕录制") : QStringLiteral("远程控制（鼠标键盘）"),
                                  style::body(), ColorRole::primary, line),
                    0, Qt::AlignVCenter);
  layout->addStretch(1);
  auto* state = new TextLabel({}, style::caption(), ColorRole::secondary, line);
  state->setObjectName(screen ? QStringLiteral("screenPermissionState") : QStringLiteral("inputPermissionState"));
  layout->addWidget(state, 0, Qt::AlignVCenter);
  (screen ? screenIcon_ : inputIcon_) = symbol;
  (screen ? screenState_ : inputState_) = state;
  return line;
}

QWidget* RemoteDesktopView::buildConnectCard() {
  auto* card = new Card(6, Card::quaternaryFill(0.4));
  card->setObjectName(QStringLiteral("connectCard"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);
  layout->addWidget(new TextLabel(QStringLiteral("连接对端桌面"), style::bodyBold(), ColorRole::primary, card));
  auto* fields = row();
  peerAddress_ = new QLineEdit(card);
  peerAddress_->setObjectName(QStringLiteral("peerAddressField"));
  peerAddress_->setFont(style::body());
  peerAddress_->setPlaceholderText(QStringLiteral("对端组网地址"));
  peerPin_ = new QLineEdit(card);
  peerPin_->setObjectName(QStringLiteral("peerPinField"));
  peerPin_->setFont(style::body());
  peerPin_->setPlaceholderText(QStringLiteral("PIN"));
  peerPin_->setFixedWidth(100);
  connectButton_ = makeButton(QStringLiteral("连接"), "connectButton", card);
  // The page's default action: Return in either field presses it while it is enabled.
  connectButton_->setDefault(true);
  fields->addWidget(peerAddress_, 1);
  fields->addWidget(peerPin_);
  fields->addWidget(connectButton_);
  layout->addLayout(fields);

  const auto updateEnabled = [this] {
    connectButton_->setEnabled(!peerAddress_->text().isEmpty() && !peerPin_->text().isEmpty());
  };
  connect(peerAddress_, &QLineEdit::textChanged, this, updateEnabled);
  connect(peerPin_, &QLineEdit::textChanged, this, updateEnabled);
  const auto pressDefault = [this] {
    if (connectButton_->isEnabled()) connectButton_->click();
  };
  connect(peerAddress_, &QLineEdit::returnPressed, this, pressDefault);
  connect(peerPin_, &QLineEdit::returnPressed, this, pressDefault);
  connect(connectButton_, &QPushButton::clicked, this, &RemoteDesktopView::connectToPeer);
  updateEnabled();
  return card;
}

void RemoteDesktopView::connectToPeer() {
  const QString typed = peerAddress_->text();
  if (ctx_.openViewer) ctx_.openViewer(trimSpacesTabs(typed), trimSpacesTabs(peerPin_->text()), typed);
}

ColorRole RemoteDesktopView::statusRole() const {
  return remoteStatusRole(remote_.status(), remote_.hasStoppedReason(), remote_.hasScreenPermission());
}

void RemoteDesktopView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  remote_.setPermissionsWatched(true);
}

void RemoteDesktopView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  remote_.setPermissionsWatched(false);
}

void RemoteDesktopView::onSettingChanged(int raw) {
  switch (static_cast<AppSettings::Key>(raw)) {
    case AppSettings::Key::remoteDesktopEnabled:
    case AppSettings::Key::remoteDesktopOverlayOnly:
      refresh();
      // The user's own switch restarts the host at once, even one that listens already (a new
      // scope needs a new listener); a change from elsewhere the service follows by itself.
      if (isVisible()) remote_.requestRestart();
      break;
    case AppSettings::Key::remoteDesktopPinFixed:
      remote_.setPinFixed(settings_.remoteDesktopPinFixed());
      refresh();
      break;
    default:
      break;
  }
}

void RemoteDesktopView::refresh() {
  const bool enabled = settings_.remoteDesktopEnabled();
  const bool fixed = settings_.remoteDesktopPinFixed();
  const QSignalBlocker b1(hostSwitch_), b2(fixedToggle_), b3(overlayToggle_);
  hostSwitch_->setChecked(enabled);
  fixedToggle_->setChecked(fixed);
  overlayToggle_->setChecked(settings_.remoteDesktopOverlayOnly());

  statusDot_->setRole(statusRole());
  statusCaption_->setText(remote_.statusText());
  const auto detail = remote_.statusDetail();
  statusDetail_->setVisible(detail.has_value());
  statusDetail_->setText(detail.value_or(QString()));

  if (const auto address = remote_.bindAddress()) addressValue_->setText(*address);
  else if (settings_.remoteDesktopOverlayOnly()) addressValue_->setText(QStringLiteral("连上组网后显示"));
  else addressValue_->setText(QStringLiteral("本机所有网卡"));

  if (pinField_->text() != remote_.pin()) pinField_->setText(remote_.pin());
  pinField_->setEnabled(fixed);
  saveButton_->setVisible(fixed);
  regenerateButton_->setVisible(!fixed);
  regenerateButton_->setEnabled(!enabled);
  fixedToggle_->setEnabled(!enabled);

  const auto setPermission = [](SymbolView* icon, TextLabel* state, bool works, const QString& text) {
    icon->setSymbol(works ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"));
    icon->setRole(works ? ColorRole::green : ColorRole::orange);
    state->setText(text);
  };
  setPermission(screenIcon_, screenState_, remote_.hasScreenPermission(), remote_.screenPermissionState());
  setPermission(inputIcon_, inputState_, remote_.hasInputPermission(), remote_.inputPermissionState());
  const auto warning = remote_.permissionWarning();
  warningRow_->setVisible(warning.has_value());
  warningText_->setText(warning.value_or(QString()));
  recheckButton_->setVisible(remote_.canRecheck());
  const auto note = remote_.recheckNote();
  recheckNote_->setVisible(warning.has_value() && note.has_value());
  recheckNote_->setText(note.value_or(QString()));

  const auto error = remote_.errorMessage();
  errorRow_->setVisible(error.has_value());
  errorText_->setText(error.value_or(QString()));
}

}  // namespace veltrune::screens
