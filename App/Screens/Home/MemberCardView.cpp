/*
 * Draws one network member as a card and asks for the PIN before a remote desktop connection. The
 * card's constructor builds the layout with mostly empty labels, and showMember fills them from
 * member_, both at the end of construction and after each accepted setMember. Clicks go out
 * through the callbacks in actions_, so the card itself opens nothing. The PIN sheet enables its
 * connect button through refresh and hands address, PIN and name to its own callback before it
 * closes. fileShareUrl stands apart from both widgets and turns a member's address into a link.
 */
#include "App/Screens/Home/MemberCardView.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "App/FileShare/FileShareRequest.h"
#include "App/Screens/Models/ScreenContext.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"

namespace veltrune::screens {

namespace {

// Decodes the bytes as UTF-8, which is what fromStdString expects, so Chinese names and labels
// survive the conversion.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The accent badge "本机".
class Badge : public QWidget {
 public:
  // The size is computed once from the caption font: 5 pixels on each side of the text and 1 above
  // and below. A text 24 wide and 14 high gives a badge of 34 by 16. The font must be set before
  // the metrics are read.
  Badge(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setFont(style::caption());
    const QFontMetrics fm(font());
    setFixedSize(fm.horizontalAdvance(text) + 10, fm.height() + 2);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 2, 2);
    // The fill is resolved against the palette at each paint, so a palette change shows at the
    // next repaint without stored colours.
    p.fillPath(path, Card::accentFill()(palette()));
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, text_);
  }

 private:
  QString text_;
};

// The layout comes back without a parent; the caller has to add it to another layout, which then
// takes ownership.
QVBoxLayout* stack(int spacing) {
  auto* v = new QVBoxLayout;
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(spacing);
  return v;
}

}  // namespace

// Gives nothing both for a member without an address and for an address that fileShareLink turns
// down, so a caller has a single "no link" case to handle.
std::optional<QString> fileShareUrl(const network::MemberCard& member) {
  if (!member.probeAddress) return std::nullopt;
  // Only an address literal, written back canonically: no host name or URL text from the
  // member list reaches the browser.
  const auto link = fileshare::fileShareLink(*member.probeAddress, network::kFileSharePort);
  if (!link) return std::nullopt;
  return QString::fromStdString(*link);
}

// isDevice and isCurrentDevice are read here to decide which widgets exist; everything else about
// the member is filled in by showMember and can change later.
MemberCardView::MemberCardView(const network::MemberCard& member, Actions actions, QWidget* parent)
    : QWidget(parent), member_(member), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("memberCard"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The same 0.5 fill that paintEvent draws; change both together, or the declared fill no longer
  // matches the visible one.
  style::declareFill(this, Card::quaternaryFill(0.5));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(12, 12, 12, 12);
  v->setSpacing(10);

  // Header: title (and "本机"), kind; status on the right.
  auto* header = new QHBoxLayout;
  auto* left = stack(2);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(6);
  title_ = new TextLabel({}, style::bodyBold(), ColorRole::primary, this);
  title_->setObjectName(QStringLiteral("memberTitle"));
  title_->setElide(Qt::ElideRight);
  // As wide as its text and no wider, so that "本机" follows the name; shortened when the row is
  // too narrow for both.
  title_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  titleLine->addWidget(title_);
  // The badge is created only here and never shown or hidden later, which is one reason setMember
  // refuses a change of isCurrentDevice.
  if (member.isCurrentDevice) {
    auto* badge = new Badge(QStringLiteral("本机"), this);
    badge->setObjectName(QStringLiteral("currentDeviceBadge"));
    titleLine->addWidget(badge);
  }
  titleLine->addStretch(1);
  left->addLayout(titleLine);
  kind_ = new TextLabel({}, style::caption(), ColorRole::tertiary, this);
  kind_->setObjectName(QStringLiteral("memberKind"));
  left->addWidget(kind_);
  // The stretch of 1 gives spare width to the title side, so the status keeps its own width at the
  // right edge.
  header->addLayout(left, 1);
  header->addSpacing(8);
  auto* status = new QHBoxLayout;
  status->setSpacing(5);
  statusDot_ = new StatusDot(7, ColorRole::secondary, this);
  status->addWidget(statusDot_);
  status_ = new TextLabel({}, style::caption(), ColorRole::secondary, this);
  status_->setObjectName(QStringLiteral("memberStatus"));
  status->addWidget(status_);
  header->addLayout(status);
  header->setAlignment(status, Qt::AlignTop);
  v->addLayout(header);

  // Address and last activity.
  auto* address = new QHBoxLayout;
  auto* addrLeft = stack(2);
  networkLabel_ = new TextLabel({}, style::caption(), ColorRole::tertiary, this);
  networkLabel_->setObjectName(QStringLiteral("memberNetworkLabel"));
  addrLeft->addWidget(networkLabel_);
  networkValue_ = new TextLabel({}, style::body(), ColorRole::primary, this);
  networkValue_->setObjectName(QStringLiteral("memberNetworkValue"));
  networkValue_->setElide(Qt::ElideRight);
  addrLeft->addWidget(networkValue_);
  address->addLayout(addrLeft, 1);
  auto* addrRight = stack(2);
  auto* lastLabel = new TextLabel(QStringLiteral("最后活跃"), style::caption(), ColorRole::tertiary, this);
  lastLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  addrRight->addWidget(lastLabel, 0, Qt::AlignRight);
  lastActive_ = new TextLabel({}, style::body(), ColorRole::primary, this);
  lastActive_->setObjectName(QStringLiteral("memberLastActive"));
  addrRight->addWidget(lastActive_, 0, Qt::AlignRight);
  address->addLayout(addrRight);
  v->addLayout(address);

  // Detail.
  auto* detail = stack(2);
  detailLabel_ = new TextLabel({}, style::caption(), ColorRole::tertiary, this);
  detailLabel_->setObjectName(QStringLiteral("memberDetailLabel"));
  detail->addWidget(detailLabel_);
  detail_ = new TextLabel({}, style::body(), ColorRole::primary, this);
  detail_->setObjectName(QStringLiteral("memberDetail"));
  detail_->setElide(Qt::ElideRight);
  detail->addWidget(detail_);
  v->addLayout(detail);

  v->addWidget(new Hairline(Qt::Horizontal, 0.12, this));

  // Footer, 22 high.
  auto* footer = new QWidget(this);
  // Set for both footer variants, so the row of icon buttons and the probe row take the same
  // height.
  footer->setFixedHeight(22);
  auto* f = new QHBoxLayout(footer);
  f->setContentsMargins(0, 0, 0, 0);
  // Only one set of footer widgets is made: share_ and remote_ for a device, probeDot_, probe_ and
  // details_ otherwise. Code that uses them must test isDevice first, as showMember does.
  if (member.isDevice) {
    f->setSpacing(4);
    f->addStretch(1);
    share_ = new IconButton(QStringLiteral("folder"), 15, footer);
    share_->setObjectName(QStringLiteral("fileShareButton"));
    remote_ = new IconButton(QStringLiteral("display"), 15, footer);
    remote_->setObjectName(QStringLiteral("remoteDesktopButton"));
    f->addWidget(share_);
    f->addWidget(remote_);
    // The handler reads member_ at the moment of the click, so after setMember it passes the
    // newest data without reconnecting. The button goes along as the clicked widget. With no
    // callback set, the click does nothing.
    connect(share_, &QToolButton::clicked, this, [this] {
      if (actions_.onFileShare) actions_.onFileShare(member_, share_);
    });
    connect(remote_, &QToolButton::clicked, this, [this] {
      if (actions_.onRemoteDesktop) actions_.onRemoteDesktop(member_);
    });
  } else {
    probeDot_ = new StatusDot(7, ColorRole::secondary, footer);
    f->addWidget(probeDot_);
    probe_ = new TextLabel({}, style::caption(), ColorRole::secondary, footer);
    probe_->setObjectName(QStringLiteral("probeText"));
    f->addWidget(probe_);
    f->addStretch(1);
    details_ = new QPushButton(QStringLiteral("详情"), footer);
    details_->setObjectName(QStringLiteral("detailButton"));
    details_->setFlat(true);
    details_->setFont(style::body());
    details_->setCursor(Qt::PointingHandCursor);
    f->addWidget(details_);
    connect(details_, &QPushButton::clicked, this, [this] {
      if (actions_.onDetail) actions_.onDetail(member_);
    });
  }
  v->addWidget(footer);
  // Has to come last, since it writes to the labels and footer widgets created above.
  showMember();
}

// Updates the card in place where its set of widgets still fits. False means nothing was changed
// and the caller needs a new card, for example when isDevice goes from false to true. True covers
// both an update and a member equal to the current one.
bool MemberCardView::setMember(const network::MemberCard& member) {
  if (member.isDevice != member_.isDevice || member.isCurrentDevice != member_.isCurrentDevice) return false;
  if (member == member_) return true;
  member_ = member;
  showMember();
  return true;
}

// Every text, colour and switch of the card from member_; a widget whose value stays the same
// repaints nothing.
void MemberCardView::showMember() {
  const network::MemberCard& m = member_;
  const QString title = q(m.title);
  // The tooltip carries the whole title because the label may be elided. Comparing first avoids
  // setting the tooltip again when only other fields, such as the last activity, have changed.
  if (title != title_->text()) {
    title_->setText(title);
    title_->setToolTip(style::plainToolTip(title));
  }
  kind_->setText(q(m.kindLabel));
  const ColorRole statusRole = m.isOnline ? ColorRole::green : ColorRole::secondary;
  statusDot_->setRole(statusRole);
  status_->setText(q(m.statusText));
  status_->setRole(statusRole);
  networkLabel_->setText(q(m.networkLabel));
  networkValue_->setText(q(m.networkValue));
  lastActive_->setText(q(m.lastActiveText));
  detailLabel_->setText(q(m.detailLabel));
  detail_->setText(q(m.detailText()));
  if (m.isDevice) {
    share_->setEnabled(m.isFileShareAvailable);
    share_->setToolTip(m.isFileShareAvailable ? QStringLiteral("打开对方的文件共享") : QStringLiteral("对方未开启文件共享"));
    // Both conditions are needed: for this computer with remote desktop available, remoteOn is
    // still false and the tooltip takes the second text.
    const bool remoteOn = m.isRemoteDesktopAvailable && !m.isCurrentDevice;
    remote_->setEnabled(remoteOn);
    // This computer's own card never connects; its tooltip must not say the other side is off.
    remote_->setToolTip(remoteOn              ? QStringLiteral("连接对方的远程桌面")
                        : m.isCurrentDevice ? QStringLiteral("这是本机，不能连接自己的远程桌面")
                                            : QStringLiteral("对方未开启远程桌面"));
    // Leaves before the probe widgets, which do not exist on a device card.
    return;
  }
  QString text;
  ColorRole role = ColorRole::secondary;
  // A missing and an empty address are treated alike: the probe status is ignored and the dot
  // stays in the secondary colour.
  if (!m.probeAddress || m.probeAddress->empty()) {
    text = QStringLiteral("未分配虚拟IP，无法检测");
  } else {
    text = q(m.probeText());
    // Any status other than connected or failed keeps the secondary colour set above.
    if (m.probeStatus == network::MemberCard::ProbeStatus::connected) role = ColorRole::green;
    if (m.probeStatus == network::MemberCard::ProbeStatus::failed) role = ColorRole::red;
  }
  probeDot_->setRole(role);
  probe_->setText(text);
  probe_->setRole(role);
  // Details can be opened only with at least one entry; the presence test must come before the
  // dereference.
  details_->setEnabled(m.siteCidrs && !m.siteCidrs->empty());
}

void MemberCardView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The area outside the rounded corners is left unpainted, so whatever lies behind the card shows
  // there.
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, Card::quaternaryFill(0.5)(palette()));
}

// --- PIN sheet

RemoteDesktopPinSheet::RemoteDesktopPinSheet(const network::MemberCard& member, Open open, QWidget* parent)
    : QDialog(parent), member_(member), open_(std::move(open)) {
  setObjectName(QStringLiteral("pinSheet"));
  setWindowTitle(QStringLiteral("远程桌面"));
  setFixedWidth(420);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(16);
  auto* title = new TextLabel(QStringLiteral("连接 ") + q(member.title) + QStringLiteral(" 的远程桌面"),
                              style::bodyBold(), ColorRole::primary, this);
  title->setObjectName(QStringLiteral("pinTitle"));
  title->setWrap(true);
  v->addWidget(title);

  auto* address = new QHBoxLayout;
  address->addWidget(new TextLabel(QStringLiteral("组网地址"), style::body(), ColorRole::secondary, this));
  address->addStretch(1);
  // The dashes stand for an absent address only; an empty one shows as blank. In either case
  // refresh keeps the connect button disabled.
  auto* addressValue = new TextLabel(member.probeAddress ? q(*member.probeAddress) : QStringLiteral("--"),
                                     style::body(), ColorRole::primary, this);
  addressValue->setObjectName(QStringLiteral("pinAddress"));
  address->addWidget(addressValue);
  v->addLayout(address);

  auto* pinRow = new QHBoxLayout;
  pinRow->addWidget(new TextLabel(QStringLiteral("PIN"), style::body(), ColorRole::secondary, this));
  pinRow->addStretch(1);
  pin_ = new QLineEdit(this);
  pin_->setObjectName(QStringLiteral("pinField"));
  pin_->setFixedWidth(200);
  pin_->setPlaceholderText(QStringLiteral("对方屏幕上的 6 位数字"));
  pinRow->addWidget(pin_);
  v->addLayout(pinRow);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancelButton = new QPushButton(QStringLiteral("取消"), this);
  cancelButton->setObjectName(QStringLiteral("pinCancel"));
  // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would take
  // over Enter. Switching that off leaves connect_ as the button Enter presses from the PIN field.
  cancelButton->setAutoDefault(false);
  connect_ = new QPushButton(QStringLiteral("连接"), this);
  connect_->setObjectName(QStringLiteral("pinConnect"));
  connect_->setDefault(true);
  buttons->addWidget(cancelButton);
  buttons->addWidget(connect_);
  v->addLayout(buttons);

  connect(cancelButton, &QPushButton::clicked, this, &RemoteDesktopPinSheet::cancel);
  connect(connect_, &QPushButton::clicked, this, &RemoteDesktopPinSheet::connectViewer);
  connect(pin_, &QLineEdit::textChanged, this, &RemoteDesktopPinSheet::refresh);
  // textChanged does not fire for the initial empty field, so this call sets the button's starting
  // state: disabled.
  refresh();
}

// The one place that decides whether connecting is possible: some text in the field and a
// non-empty address. It runs on every edit, and connectViewer relies on its result through the
// button's state.
void RemoteDesktopPinSheet::refresh() {
  connect_->setEnabled(!pin_->text().isEmpty() && member_.probeAddress && !member_.probeAddress->empty());
}

// The address test protects the dereference below; the button test repeats refresh's rule for
// calls that do not come from a click. The callback runs while the sheet is still open, and accept
// follows even if no callback is set. Spaces and tabs around the PIN are dropped, so " 123456 " is
// passed on as "123456".
void RemoteDesktopPinSheet::connectViewer() {
  if (!member_.probeAddress) return;
  if (!connect_->isEnabled()) return;
  // The viewer's title shows the name: without the direction controls a name may carry.
  if (open_) open_(q(*member_.probeAddress), trimSpacesTabs(pin_->text()), style::serverText(q(member_.title)));
  accept();
}

// Ends the dialog with the rejected result and without calling open_, the same way QDialog handles
// Escape.
void RemoteDesktopPinSheet::cancel() { reject(); }

}  // namespace veltrune::screens
