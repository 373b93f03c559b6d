/*
 * Builds the page's widgets once, then keeps them current by rewriting them from the service and
 * the settings in refresh(). Input takes one of two ways out: the switches write a setting and the
 * reaction comes back through AppSettings::changed into onSettingChanged(), while the PIN field
 * and the buttons call the service directly and its changed signal leads to refresh(). Both cards
 * and the error row must exist before the first refresh(), which uses their pointers unchecked.
 * The connect form stands apart: its button depends on its own two fields, and refresh() never
 * touches it. The small painted widgets at the top replace stock controls and hold no state beyond
 * what they draw.
 */
#include "App/RemoteDesktop/RemoteDesktopView.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Core/AppSettings.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "App/RemoteDesktop/RemoteViewerController.h"

namespace veltrune::rd {
namespace {

// A design point is one device-independent pixel; the Simplified Chinese face is asked for by
// name, since the locale alone may pick the Japanese variant.
QFont pageFont(int px, bool bold = false) {
  QFont font(QStringLiteral("Noto Sans CJK SC"));
  font.setPixelSize(px);
  font.setBold(bold);
  return font;
}
QFont bodyFont(bool bold = false) { return pageFont(13, bold); }
QFont captionFont() { return pageFont(11); }

// Fixed in light and dark palettes alike, whereas the greys below are derived from the palette's
// text colour.
const QColor kGreen(0x34, 0xc7, 0x59);
const QColor kRed(0xff, 0x3b, 0x30);
const QColor kOrange(0xff, 0x95, 0x00);

// Text colour with its alpha replaced by 0.55, so the shade is a softened black or white depending
// on the palette that is passed in.
QColor secondaryColor(const QPalette& palette) {
  QColor c = palette.color(QPalette::WindowText);
  c.setAlphaF(0.55);
  return c;
}
QColor tertiaryColor(const QPalette& palette) {
  QColor c = palette.color(QPalette::WindowText);
  c.setAlphaF(0.35);
  return c;
}

// The callers here leave the parent null; a label gets its owner when the layout it is added to
// belongs to a widget.
QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // texts of a peer or a host report are never markup
  label->setFont(font);
  return label;
}

// Works on a copy of the label's own palette and changes one role, so the label's remaining
// colours stay as they were. WindowText is the role a QLabel draws its text with.
void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

QLabel* secondaryLabel(const QString& text, const QFont& font) {
  auto* label = makeLabel(text, font);
  setTextColor(label, secondaryColor(label->palette()));
  return label;
}

// A plain-shadow HLine is drawn in the WindowText colour, so lowering that role's alpha to 0.12 is
// what makes the line faint.
QWidget* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  QPalette palette = line->palette();
  QColor c = palette.color(QPalette::WindowText);
  c.setAlphaF(0.12);
  palette.setColor(QPalette::WindowText, c);
  line->setPalette(palette);
  return line;
}

// The cards' background: a rounded rectangle in the quaternary fill at 40 %.
class Card : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  // The alpha comes to 0.10 * 0.40 = 0.04 of the text colour, which darkens a light page slightly
  // and lightens a dark one. The palette is read on each paint, so the card follows a palette
  // change without further calls.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.10 * 0.40);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 6, 6);
  }
};

class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(10, 10); }
  void setColor(const QColor& color) {
    color_ = color;
    update();
  }
  QColor color() const { return color_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
  }

 private:
  // Invalid until setColor() is called; the refresh() at the end of the page's constructor does
  // that before the first paint.
  QColor color_;
};

// "checkmark.circle.fill" (green) or "exclamationmark.triangle.fill" (orange or red), drawn.
class StateSymbol : public QWidget {
 public:
  enum class Kind { check, warning };
  explicit StateSymbol(QWidget* parent = nullptr) : QWidget(parent) { setFixedSize(14, 14); }
  // Kind and colour are independent, so a warning can be red in the error row and orange in a
  // permission row. Until the first call the symbol is a green check.
  void set(Kind kind, const QColor& color) {
    kind_ = kind;
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel is kept free on each side so that the antialiased edge isn't cut off: the 14 by
    // 14 widget leaves a 13 by 13 box from 0.5 to 13.5.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    QPen mark(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (kind_ == Kind::check) {
      painter.drawEllipse(r);
      // The disc is filled without a pen, the tick is stroked without a brush. With the brush left
      // on, drawPath would also fill the area enclosed by the open tick.
      painter.setPen(mark);
      painter.setBrush(Qt::NoBrush);
      QPainterPath tick;
      // The points are fractions of the box, so the tick scales with it. In the 13-pixel box it
      // starts at x = 0.5 + 13 * 0.28 = 4.14 and y = 0.5 + 13 * 0.52 = 7.26, dips to the right and
      // then rises.
      tick.moveTo(r.left() + r.width() * 0.28, r.top() + r.height() * 0.52);
      tick.lineTo(r.left() + r.width() * 0.44, r.top() + r.height() * 0.68);
      tick.lineTo(r.left() + r.width() * 0.72, r.top() + r.height() * 0.34);
      painter.drawPath(tick);
    } else {
      QPainterPath triangle;
      triangle.moveTo(r.center().x(), r.top());
      triangle.lineTo(r.right(), r.bottom());
      triangle.lineTo(r.left(), r.bottom());
      triangle.closeSubpath();
      painter.drawPath(triangle);
      painter.setPen(mark);
      const qreal x = r.center().x();
      painter.drawLine(QPointF(x, r.top() + r.height() * 0.38), QPointF(x, r.top() + r.height() * 0.66));
      // The round cap turns this single point into a dot as wide as the pen, 1.6 pixels: the foot
      // of the exclamation mark.
      painter.drawPoint(QPointF(x, r.top() + r.height() * 0.82));
    }
  }

 private:
  Kind kind_ = Kind::check;
  QColor color_ = kGreen;
};

// The host switch: a checkable button drawn as a switch.
class Switch : public QAbstractButton {
 public:
  // Being checkable is enough for QAbstractButton to flip the state on a click or the space key
  // and to emit toggled; this class adds only the look. StrongFocus lets the switch be reached by
  // Tab as well as by mouse.
  explicit Switch(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
  QSize sizeHint() const override { return {38, 22}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At the hinted 38 by 22 the track is 36 by 20, from x = 1 to 37, with a corner radius of 10.
    // The knob is then 16 across and leaves a 2-pixel rim: its left edge is at 1 + 2 = 3 when off
    // and at 37 - 2 - 16 = 19 when on.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor off = palette().color(QPalette::WindowText);
    off.setAlphaF(0.18);
    QColor on = palette().color(QPalette::Highlight);
    if (!isEnabled()) {
      on.setAlphaF(0.4);
      off.setAlphaF(0.08);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? on : off);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, d, d));
    // The ring follows the widget's outer edge, just outside the track, so it stays visible when
    // the switch is on and the track has the same highlight colour.
    if (hasFocus()) {
      QPen focus(palette().color(QPalette::Highlight), 1);
      painter.setPen(focus);
      painter.setBrush(Qt::NoBrush);
      painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
    }
  }
};

QPushButton* makeButton(const QString& text, const char* name, bool small = false) {
  auto* button = new QPushButton(text);
  button->setObjectName(QString::fromLatin1(name));
  button->setFont(small ? captionFont() : bodyFont());
  // A push button inside a dialog is auto-default unless told otherwise and could take the Return
  // key away from the connect button.
  button->setAutoDefault(false);
  return button;
}

// Narrows the half-open range [first, last) from both ends. For two spaces, "10", a space and a
// tab, first stops at 2 and last at 4, so mid(2, 2) gives "10". A text of blanks only ends with
// first == last and yields an empty string. Other white space, such as a line break or a
// full-width space, is kept, unlike with QString::trimmed().
QString trimmedSpacesAndTabs(const QString& text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  while (first < last && blank(text.at(first))) ++first;
  while (last > first && blank(text.at(last - 1))) --last;
  return text.mid(first, last - first);
}

}  // namespace

RemoteDesktopView::RemoteDesktopView(RemoteDesktopService& remote, AppSettings& settings,
                                     HostNetworkState* network, ViewerOpener openViewer,
                                     QWidget* parent)
    : QWidget(parent), remote_(remote), settings_(settings), network_(network),
      openViewer_(std::move(openViewer)) {
  setObjectName(QStringLiteral("remoteDesktopPage"));
  // Calling an empty std::function throws, so a default is put in here and connectToPeer() can
  // call it unchecked. The shared controller is looked up when the viewer is opened, not when the
  // page is built.
  if (!openViewer_) {
    openViewer_ = [](const QString& host, const QString& pin, const QString& name) {
      RemoteViewerController::shared().open(host, pin, name);
    };
  }

  auto* scroll = new QScrollArea(this);
  // The content takes the width of the viewport, which makes the long labels wrap; with the
  // horizontal bar off there would be no way to reach text that ran wider.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("remoteDesktopContent"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);

  column->addWidget(buildHostCard());

  errorRow_ = new QWidget;
  errorRow_->setObjectName(QStringLiteral("errorRow"));
  auto* errorLayout = new QHBoxLayout(errorRow_);
  errorLayout->setContentsMargins(0, 0, 0, 0);
  errorLayout->setSpacing(6);
  auto* errorSymbol = new StateSymbol;
  errorSymbol->set(StateSymbol::Kind::warning, kRed);
  errorLayout->addWidget(errorSymbol, 0, Qt::AlignTop);
  errorText_ = makeLabel(QString(), captionFont());
  errorText_->setObjectName(QStringLiteral("errorText"));
  errorText_->setWordWrap(true);
  setTextColor(errorText_, kRed);
  errorLayout->addWidget(errorText_, 1);
  column->addWidget(errorRow_);

  column->addWidget(buildConnectCard());

  auto* footnote = makeLabel(
      QStringLiteral("远程桌面为测试功能，使用中遇到问题欢迎反馈，我们会优先处理。"
                     "后续计划推出独立于组网的远程桌面产品，敬请期待。"),
      captionFont());
  footnote->setObjectName(QStringLiteral("footnote"));
  footnote->setWordWrap(true);
  setTextColor(footnote, tertiaryColor(footnote->palette()));
  column->addWidget(footnote);
  // Takes up spare height, so the cards stay at the top at their natural size in a tall window.
  column->addStretch(1);

  // Hands the content widget to the scroll area, which owns it from here on. Its layout has to be
  // in place before this call, as QScrollArea requires.
  scroll->setWidget(content);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);

  connect(&remote_, &RemoteDesktopService::changed, this, &RemoteDesktopView::refresh);
  if (network_) connect(network_, &HostNetworkState::changed, this, &RemoteDesktopView::refresh);
  // The key travels as an int because the header only forward-declares AppSettings, and a nested
  // enum can't be named there. onSettingChanged() casts it back.
  connect(&settings_, &AppSettings::changed, this,
          [this](AppSettings::Key key) { onSettingChanged(static_cast<int>(key)); });
  // Has to come last: it fills the labels that were created empty and sets the visibility of the
  // optional rows. Calling it directly, not through onSettingChanged(), keeps the building of a
  // page from requesting a restart.
  refresh();
}

// Creates the card and stores the widgets that refresh() updates later. Each toggle gets its value
// before its signal is connected, so building the page doesn't write the settings back.
QWidget* RemoteDesktopView::buildHostCard() {
  auto* card = new Card;
  card->setObjectName(QStringLiteral("hostCard"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);

  // 1. The switch.
  auto* switchRow = new QHBoxLayout;
  switchRow->addWidget(makeLabel(QStringLiteral("允许远程控制本机"), bodyFont(true)));
  switchRow->addStretch(1);
  hostSwitch_ = new Switch;
  hostSwitch_->setObjectName(QStringLiteral("hostSwitch"));
  hostSwitch_->setAccessibleName(QStringLiteral("允许远程控制本机"));
  hostSwitch_->setChecked(settings_.remoteDesktopEnabled());
  // Only stores the choice. The restart that makes it effective is requested in
  // onSettingChanged(), so a change of the setting made elsewhere takes the same path.
  connect(hostSwitch_, &QAbstractButton::toggled, this,
          [this](bool on) { settings_.setRemoteDesktopEnabled(on); });
  switchRow->addWidget(hostSwitch_);
  layout->addLayout(switchRow);

  // 2. Status.
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(10);
  auto* dotHolder = new QVBoxLayout;
  // The 5-pixel margin puts the centre of the 10-pixel dot 10 pixels down, next to the caption
  // line; the stretch below holds it there when the detail text wraps to more lines.
  dotHolder->setContentsMargins(0, 5, 0, 0);
  auto* dot = new Dot;
  dot->setObjectName(QStringLiteral("statusDot"));
  statusDot_ = dot;
  dotHolder->addWidget(dot);
  dotHolder->addStretch(1);
  statusRow->addLayout(dotHolder);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  statusCaption_ = makeLabel(QString(), bodyFont(true));
  statusCaption_->setObjectName(QStringLiteral("statusCaption"));
  statusDetail_ = secondaryLabel(QString(), captionFont());
  statusDetail_->setObjectName(QStringLiteral("statusDetail"));
  statusDetail_->setWordWrap(true);
  texts->addWidget(statusCaption_);
  texts->addWidget(statusDetail_);
  statusRow->addLayout(texts, 1);
  layout->addLayout(statusRow);

  layout->addWidget(divider());

  // 4. Address.
  auto* addressRow = new QHBoxLayout;
  addressRow->addWidget(secondaryLabel(QStringLiteral("我的远程桌面地址"), bodyFont()));
  addressRow->addStretch(1);
  addressValue_ = makeLabel(QString(), bodyFont(true));
  addressValue_->setObjectName(QStringLiteral("addressValue"));
  addressValue_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  addressRow->addWidget(addressValue_);
  layout->addLayout(addressRow);

  // 5. PIN.
  auto* pinRow = new QHBoxLayout;
  pinRow->setSpacing(8);
  pinRow->addWidget(secondaryLabel(QStringLiteral("我的 PIN"), bodyFont()));
  pinField_ = new QLineEdit;
  pinField_->setObjectName(QStringLiteral("pinField"));
  pinField_->setFont(bodyFont());
  pinField_->setFixedWidth(90);
  pinField_->setText(remote_.pin());
  // textEdited is emitted for the user's typing only, not for setText(). With textChanged, the
  // setText() in refresh() would be sent back to the service as if it had been typed.
  connect(pinField_, &QLineEdit::textEdited, this, [this](const QString& text) { remote_.setPin(text); });
  pinRow->addWidget(pinField_);
  pinRow->addStretch(1);
  saveButton_ = makeButton(QStringLiteral("保存"), "savePinButton");
  // No text is passed along, since each edit has already been handed to the service through
  // setPin().
  connect(saveButton_, &QPushButton::clicked, this, [this] { remote_.saveFixedPin(); });
  copyButton_ = makeButton(QStringLiteral("复制"), "copyPinButton");
  connect(copyButton_, &QPushButton::clicked, this, [this] { remote_.copyPin(); });
  regenerateButton_ = makeButton(QStringLiteral("换一个"), "regeneratePinButton");
  connect(regenerateButton_, &QPushButton::clicked, this, [this] { remote_.regeneratePin(); });
  pinRow->addWidget(saveButton_);
  pinRow->addWidget(copyButton_);
  pinRow->addWidget(regenerateButton_);
  layout->addLayout(pinRow);

  // 6. Fixed PIN.
  fixedToggle_ = new QCheckBox(QStringLiteral("固定 PIN"));
  fixedToggle_->setObjectName(QStringLiteral("fixedPinToggle"));
  fixedToggle_->setFont(bodyFont());
  fixedToggle_->setChecked(settings_.remoteDesktopPinFixed());
  connect(fixedToggle_, &QCheckBox::toggled, this,
          [this](bool on) { settings_.setRemoteDesktopPinFixed(on); });
  layout->addWidget(fixedToggle_);

  // 7. Overlay only.
  auto* overlayBlock = new QVBoxLayout;
  overlayBlock->setSpacing(4);
  overlayToggle_ = new QCheckBox(QStringLiteral("仅允许组网内访问"));
  overlayToggle_->setObjectName(QStringLiteral("overlayOnlyToggle"));
  overlayToggle_->setFont(bodyFont());
  overlayToggle_->setChecked(settings_.remoteDesktopOverlayOnly());
  connect(overlayToggle_, &QCheckBox::toggled, this,
          [this](bool on) { settings_.setRemoteDesktopOverlayOnly(on); });
  overlayBlock->addWidget(overlayToggle_);
  auto* explanation = secondaryLabel(
      QStringLiteral("只在组网虚拟网卡上监听，同一个局域网或公网上的设备连不进来，断开组网后暂停。"
                     "取消勾选后，本机所有网卡都会监听，不连组网也能在局域网内被连接。"),
      captionFont());
  explanation->setWordWrap(true);
  // Indents the explanation so that it reads as belonging to the checkbox above it.
  explanation->setContentsMargins(20, 0, 0, 0);
  overlayBlock->addWidget(explanation);
  layout->addLayout(overlayBlock);

  layout->addWidget(divider());

  // 9. Permissions.
  auto* permissions = new QVBoxLayout;
  permissions->setSpacing(8);
  // Both calls are needed: each one fills its own pair of icon and state members, and refresh()
  // uses both pairs.
  permissions->addWidget(permissionRow(true));
  permissions->addWidget(permissionRow(false));

  // A widget of its own, not a bare layout, so that a single setVisible() hides the text together
  // with its button. The relaunch row and the error row are built this way for the same reason.
  warningRow_ = new QWidget;
  warningRow_->setObjectName(QStringLiteral("permissionWarningRow"));
  auto* warningLayout = new QHBoxLayout(warningRow_);
  warningLayout->setContentsMargins(0, 0, 0, 0);
  warningText_ = secondaryLabel(QString(), captionFont());
  warningText_->setObjectName(QStringLiteral("permissionWarning"));
  warningText_->setWordWrap(true);
  warningLayout->addWidget(warningText_, 1, Qt::AlignTop);
  auto* grant = makeButton(QStringLiteral("去授权"), "grantButton", true);
  connect(grant, &QPushButton::clicked, this, [this] { remote_.requestPermissions(); });
  warningLayout->addWidget(grant, 0, Qt::AlignTop);
  permissions->addWidget(warningRow_);

  relaunchRow_ = new QWidget;
  relaunchRow_->setObjectName(QStringLiteral("relaunchRow"));
  auto* relaunchLayout = new QHBoxLayout(relaunchRow_);
  relaunchLayout->setContentsMargins(0, 0, 0, 0);
  auto* relaunchText =
      secondaryLabel(QStringLiteral("「屏幕录制」刚授予的话要重启本程序才会生效。"), captionFont());
  relaunchText->setWordWrap(true);
  relaunchLayout->addWidget(relaunchText, 1, Qt::AlignTop);
  auto* relaunch = makeButton(QStringLiteral("重启程序"), "relaunchButton", true);
  connect(relaunch, &QPushButton::clicked, this, [this] { remote_.relaunch(); });
  relaunchLayout->addWidget(relaunch, 0, Qt::AlignTop);
  permissions->addWidget(relaunchRow_);
  layout->addLayout(permissions);
  return card;
}

// Builds either permission row; the flag picks the object names, the title and the members that
// receive the symbol and the state label. The state text stays empty until refresh() fills it.
QWidget* RemoteDesktopView::permissionRow(bool screen) {
  auto* row = new QWidget;
  row->setObjectName(screen ? QStringLiteral("screenPermissionRow") : QStringLiteral("inputPermissionRow"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* symbol = new StateSymbol;
  layout->addWidget(symbol, 0, Qt::AlignVCenter);
  layout->addWidget(makeLabel(screen ? QStringLiteral("屏幕录制") : QStringLiteral("辅助功能（远程控制）"),
                              bodyFont()),
                    0, Qt::AlignVCenter);
  layout->addStretch(1);
  auto* state = secondaryLabel(QString(), captionFont());
  state->setObjectName(screen ? QStringLiteral("screenPermissionState") : QStringLiteral("inputPermissionState"));
  layout->addWidget(state, 0, Qt::AlignVCenter);
  (screen ? screenIcon_ : inputIcon_) = symbol;
  (screen ? screenState_ : inputState_) = state;
  return row;
}

// The connect form keeps its state in its own fields and wires itself up completely here.
QWidget* RemoteDesktopView::buildConnectCard() {
  auto* card = new Card;
  card->setObjectName(QStringLiteral("connectCard"));
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);
  layout->addWidget(makeLabel(QStringLiteral("连接对端桌面"), bodyFont(true)));
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  peerAddress_ = new QLineEdit;
  peerAddress_->setObjectName(QStringLiteral("peerAddressField"));
  peerAddress_->setFont(bodyFont());
  peerAddress_->setPlaceholderText(QStringLiteral("对端组网地址"));
  peerPin_ = new QLineEdit;
  peerPin_->setObjectName(QStringLiteral("peerPinField"));
  peerPin_->setFont(bodyFont());
  peerPin_->setPlaceholderText(QStringLiteral("PIN"));
  peerPin_->setFixedWidth(100);
  connectButton_ = makeButton(QStringLiteral("连接"), "connectButton");
  // The page's default action: Return in either field presses it while it is enabled.
  connectButton_->setDefault(true);
  row->addWidget(peerAddress_, 1);
  row->addWidget(peerPin_);
  row->addWidget(connectButton_);
  layout->addLayout(row);

  const auto updateEnabled = [this] {
    connectButton_->setEnabled(!peerAddress_->text().isEmpty() && !peerPin_->text().isEmpty());
  };
  // textChanged, unlike the textEdited of the PIN field above, also reports changes made by code,
  // so the button stays in step however the text gets there.
  connect(peerAddress_, &QLineEdit::textChanged, this, updateEnabled);
  connect(peerPin_, &QLineEdit::textChanged, this, updateEnabled);
  // Qt honours a default button only inside a dialog, so Return is wired up by hand for both
  // fields. Going through click() leads to the same clicked signal, and so to connectToPeer(), as
  // a press with the mouse.
  const auto pressDefault = [this] {
    if (connectButton_->isEnabled()) connectButton_->click();
  };
  connect(peerAddress_, &QLineEdit::returnPressed, this, pressDefault);
  connect(peerPin_, &QLineEdit::returnPressed, this, pressDefault);
  connect(connectButton_, &QPushButton::clicked, this, &RemoteDesktopView::connectToPeer);
  // The new fields are empty and have not emitted anything yet; this first call is what makes the
  // button start out disabled.
  updateEnabled();
  return card;
}

void RemoteDesktopView::requestRestart() { remote_.requestRestart(); }

// Typing " host-a " opens the viewer on "host-a" under the name " host-a ". The PIN is trimmed in
// the same way.
void RemoteDesktopView::connectToPeer() {
  const QString typed = peerAddress_->text();
  openViewer_(trimmedSpacesAndTabs(typed), trimmedSpacesAndTabs(peerPin_->text()), typed);
}

QColor RemoteDesktopView::statusColor() const {
  switch (remote_.status().kind) {
    case HostStatus::Kind::listening: return kGreen;
    case HostStatus::Kind::failed: return kRed;
    case HostStatus::Kind::starting: return kOrange;
    // A stopped host is orange when the service gives a reason for it and a neutral grey when it
    // gives none.
    case HostStatus::Kind::stopped:
      return remote_.stoppedReason() ? kOrange : secondaryColor(palette());
  }
  // Reached only by a value outside the listed kinds. The switch has no default case, so compilers
  // can warn when a new kind is added and not handled.
  return secondaryColor(palette());
}

void RemoteDesktopView::onSettingChanged(int raw) {
  const auto key = static_cast<AppSettings::Key>(raw);
  switch (key) {
    // These two settings decide whether and where the host listens, so both need a restart to take
    // effect. Fixing the PIN, handled below, is passed to the service without one.
    case AppSettings::Key::remoteDesktopEnabled:
    case AppSettings::Key::remoteDesktopOverlayOnly:
      refresh();
      // Takes effect at once rather than at the next tick, but only while the page is shown.
      if (isVisible()) requestRestart();
      break;
    case AppSettings::Key::remoteDesktopPinFixed:
      // Goes before refresh(), which reads the PIN back from the service and would otherwise show
      // the state from before the change.
      remote_.setPinFixed(settings_.remoteDesktopPinFixed());
      refresh();
      break;
    default:
      break;
  }
}

// Rewrites everything from the current state without looking at what changed, so it can be called
// at any time and any number of times. A new piece of host state to be shown belongs here, not in
// the signal handlers.
void RemoteDesktopView::refresh() {
  const bool enabled = settings_.remoteDesktopEnabled();
  const bool fixed = settings_.remoteDesktopPinFixed();
  // setChecked() emits toggled when the value differs, and the connected lambdas would then write
  // the settings from within a refresh. The blockers last until the function returns. The PIN
  // field needs none, as setText() doesn't emit textEdited.
  const QSignalBlocker b1(hostSwitch_), b2(fixedToggle_), b3(overlayToggle_);
  hostSwitch_->setChecked(enabled);
  fixedToggle_->setChecked(fixed);
  overlayToggle_->setChecked(settings_.remoteDesktopOverlayOnly());

  // The header can't name Dot, which is local to this file, so the member is a plain QWidget
  // pointer. The cast holds because buildHostCard() stores nothing but a Dot there; the permission
  // icons rely on the same rule with StateSymbol.
  static_cast<Dot*>(statusDot_)->setColor(statusColor());
  statusCaption_->setText(remote_.statusText());
  const auto detail = remote_.statusDetail();
  // Without a detail the label is hidden and emptied, so an old text can't reappear later.
  statusDetail_->setVisible(detail.has_value());
  statusDetail_->setText(detail.value_or(QString()));

  // A known address wins whatever the scope setting says. Without one, the text tells either that
  // the address appears once the overlay network is connected or that the host listens on all
  // interfaces.
  if (const auto address = remote_.bindAddress()) addressValue_->setText(*address);
  else if (settings_.remoteDesktopOverlayOnly()) addressValue_->setText(QStringLiteral("连上组网后显示"));
  else addressValue_->setText(QStringLiteral("本机所有网卡"));

  // setText() moves the cursor to the end. Typing a digit into the middle of a PIN can come back
  // here through the service's changed signal, and skipping equal text leaves the cursor where the
  // user was typing.
  if (pinField_->text() != remote_.pin()) pinField_->setText(remote_.pin());
  // Saving belongs to a fixed PIN and regenerating to a changing one, so exactly one of the two
  // buttons is shown. While the host is enabled, neither a new PIN nor a switch between the modes
  // is offered: with a changing PIN the regenerate button is then visible but greyed out. A fixed
  // PIN can still be edited, and copying is always possible.
  pinField_->setEnabled(fixed);
  saveButton_->setVisible(fixed);
  regenerateButton_->setVisible(!fixed);
  regenerateButton_->setEnabled(!enabled);
  fixedToggle_->setEnabled(!enabled);

  // A missing permission is orange, not red; red is kept for a failed host and the error row.
  const auto setPermission = [this](QWidget* icon, QLabel* state, bool granted) {
    static_cast<StateSymbol*>(icon)->set(granted ? StateSymbol::Kind::check : StateSymbol::Kind::warning,
                                         granted ? kGreen : kOrange);
    state->setText(granted ? QStringLiteral("已授权") : QStringLiteral("未授权"));
  };
  setPermission(screenIcon_, screenState_, remote_.hasScreenPermission());
  setPermission(inputIcon_, inputState_, remote_.hasInputPermission());
  const auto warning = remote_.permissionWarning();
  warningRow_->setVisible(warning.has_value());
  warningText_->setText(warning.value_or(QString()));
  // Decided separately from the warning above, so either row can be shown without the other.
  relaunchRow_->setVisible(remote_.needsRelaunch());

  const auto& error = remote_.errorMessage();
  // A hidden row takes no space in the column, so the two cards move together when there is no
  // error.
  errorRow_->setVisible(error.has_value());
  errorText_->setText(error.value_or(QString()));
}

}  // namespace veltrune::rd
