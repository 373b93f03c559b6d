#include "App/Screens/Home/HomeView.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QStaticText>
#include <QVBoxLayout>
#include <QTimeLine>

#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Home/MembersSection.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Style/Motion.h"
#include "App/Screens/Style/Style.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Screens/Style/OpenOrTell.h"

namespace veltrune::screens {

QString greetingText(const QDateTime& now, const QString& displayName) {
  const int hour = now.time().hour();
  QString phrase;
  if (hour >= 5 && hour <= 11) phrase = QStringLiteral("早上好");
  else if (hour >= 12 && hour <= 17) phrase = QStringLiteral("下午好");
  else phrase = QStringLiteral("晚上好");
  return displayName.isEmpty() ? phrase + QStringLiteral("！") : phrase + QStringLiteral("，") + displayName;
}

namespace {

QString formatBytes(quint64 bytes) { return QString::fromStdString(network::formatBytes(bytes)); }

QWidget* metricColumn(TextLabel*& value, const QString& title, QWidget* parent) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(2);
  value = new TextLabel({}, style::bodyBold(), ColorRole::primary, w);
  value->setAlignment(Qt::AlignCenter);
  value->setElide(Qt::ElideMiddle);
  auto* t = new TextLabel(title, style::caption(), ColorRole::tertiary, w);
  t->setAlignment(Qt::AlignCenter);
  v->addWidget(value);
  v->addWidget(t);
  return w;
}

QWidget* stepRow(int number, const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  auto* badge = new Card(9, Card::accentFill(), row);
  badge->setFixedSize(18, 18);
  auto* bl = new QHBoxLayout(badge);
  bl->setContentsMargins(0, 0, 0, 0);
  auto* n = new TextLabel(QString::number(number), style::font(10, QFont::Bold), ColorRole::white, badge);
  n->setAlignment(Qt::AlignCenter);
  bl->addWidget(n);
  h->addWidget(badge, 0, Qt::AlignTop);
  auto* label = new TextLabel(text, style::body(), ColorRole::primary, row);
  label->setWrap(true);
  h->addWidget(label, 1);
  return row;
}

}  // namespace

// The banner's note. A new note cross-fades in: the old text fades out while the new one fades
// in, both painted straight onto this line with an opacity. The fade runs every few seconds for
// as long as the page is open, so it is kept cheap: 20 frames a second (six steps of the eased
// opacity in its 0.3 s, plenty for a line of caption text; each frame wakes the idle program),
// each repainting only the texts' part of the line. Each text is drawn once per change, by the
// line's own painting, alone on a transparent picture of that part; a frame blends the two
// pictures with their opacities, which is what drawing the glyphs with those opacities gives, at
// a fraction of the cost (blending glyphs with an opacity is the raster engine's slow path).
class NoteLine : public TextLabel {
 public:
  explicit NoteLine(QWidget* parent)
      : TextLabel({}, style::caption(), ColorRole::primary, parent), fade_(new QTimeLine(300, this)) {
    fade_->setObjectName(QStringLiteral("noteFade"));
    fade_->setUpdateInterval(50);
    fade_->setEasingCurve(motion::easeInOut());
    QObject::connect(fade_, &QTimeLine::valueChanged, this, [this] {
      // A frame within half a step of the end is the last one: the end is drawn now, not from one
      // more wake-up a few milliseconds later (the step's timer may come a little early).
      if (fade_->state() == QTimeLine::Running &&
          fade_->duration() - fade_->currentTime() < fade_->updateInterval() / 2) {
        endFade();
        return;
      }
      update(fadeRect_);
    });
    QObject::connect(fade_, &QTimeLine::finished, this, [this] { endFade(); });
  }

  // Shows `text`; while motion is on and the line is on screen, the change cross-fades over `ms`.
  void crossFadeTo(const QString& text, int ms) {
    if (text == this->text()) return;
    const bool animate = motion::enabled() && isVisible() && !this->text().isEmpty() && ms > 0;
    fade_->stop();
    old_ = new_ = QImage();
    QStaticText before;
    if (animate) before = prepared(shownText());
    setText(text);
    if (!animate) return;
    const QStaticText after = prepared(shownText());
    fadingTo_ = text;
    fadeWidth_ = width();
    fadeRect_ = placed(before).united(placed(after)).toAlignedRect().adjusted(-1, -1, 1, 1) & rect();
    old_ = inked(before);
    new_ = inked(after);
    fade_->setDuration(ms);
    fade_->start();
  }
  bool isFading() const { return fade_->state() != QTimeLine::NotRunning; }

 protected:
  void paintEvent(QPaintEvent* event) override {
    if (inking_) {  // a picture for the fade being made (inked)
      QPainter p(this);
      p.setPen(resolve(role(), palette()));
      p.setFont(font());
      p.drawStaticText(placed(*inking_).topLeft(), *inking_);
      return;
    }
    // A text set some other way (notes fetched again) or a new width ends the fade.
    if (!isFading() || text() != fadingTo_ || width() != fadeWidth_) {
      fade_->stop();
      old_ = new_ = QImage();
      TextLabel::paintEvent(event);
      return;
    }
    QPainter p(this);
    const qreal t = fade_->currentValue();
    p.setOpacity(1.0 - t);
    p.drawImage(fadeRect_.topLeft(), old_);
    p.setOpacity(t);
    p.drawImage(fadeRect_.topLeft(), new_);
  }

 private:
  void endFade() {
    fade_->stop();
    update(fadeRect_);
    old_ = new_ = QImage();
  }
  QStaticText prepared(const QString& shown) const {
    QStaticText text(shown);
    text.setTextFormat(Qt::PlainText);  // notes come from the server: never markup
    text.prepare(QTransform(), font());
    return text;
  }
  // Where TextLabel would draw `text` on one line with its alignment.
  QRectF placed(const QStaticText& text) const {
    const QSizeF size = text.size();
    const Qt::Alignment a = alignment();
    qreal x = 0;
    if (a & Qt::AlignRight) x = width() - size.width();
    else if (a & Qt::AlignHCenter) x = (width() - size.width()) / 2;
    qreal y = (height() - size.height()) / 2;
    if (a & Qt::AlignTop) y = 0;
    else if (a & Qt::AlignBottom) y = height() - size.height();
    return {QPointF(x, y), size};
  }
  // `text` as the line draws it, alone on a transparent picture of fadeRect_, drawn through the
  // line's own painting (so with the fonts, pixel ratio and dots per inch it paints with).
  QImage inked(const QStaticText& text) {
    const qreal ratio = devicePixelRatioF();
    QImage image((QSizeF(fadeRect_.size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    inking_ = &text;
    render(&image, QPoint(), QRegion(fadeRect_), {});
    inking_ = nullptr;
    return image;
  }

  QTimeLine* fade_;
  QImage old_;  // the old and the new text on pictures of fadeRect_, while fading
  QImage new_;
  QString fadingTo_;
  const QStaticText* inking_ = nullptr;
  int fadeWidth_ = 0;
  QRect fadeRect_;  // the part of the line the two texts cover: all that a frame repaints
};

HomeView::HomeView(const ScreenContext& context, QWidget* parent) : QWidget(parent), ctx_(context) {
  setObjectName(QStringLiteral("homeView"));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(10);

  banner_ = new Card(4, [](const QPalette&) { return style::withAlpha(style::yellow(), 0.15); }, this);
  banner_->setObjectName(QStringLiteral("noteBanner"));
  banner_->setBorder([](const QPalette&) { return style::withAlpha(style::yellow(), 0.6); }, 1);
  auto* bl = new QHBoxLayout(banner_);
  bl->setContentsMargins(12, 6, 12, 6);
  bannerText_ = new NoteLine(banner_);
  bannerText_->setObjectName(QStringLiteral("noteText"));
  bannerText_->setElide(Qt::ElideRight);
  bl->addWidget(bannerText_);
  banner_->hide();
  v->addWidget(banner_);

  greeting_ = new TextLabel({}, style::callout(), ColorRole::secondary, this);
  greeting_->setObjectName(QStringLiteral("greeting"));
  v->addWidget(greeting_);

  auto* card = new Card(6, [](const QPalette& p) { return style::withAlpha(style::quaternary(p), 0.4); }, this);
  card->setObjectName(QStringLiteral("statusCard"));
  auto* ch = new QHBoxLayout(card);
  ch->setContentsMargins(16, 10, 16, 10);
  ch->setSpacing(16);
  auto* metrics = new QHBoxLayout;
  metrics->setSpacing(0);
  const QString titles[4] = {QStringLiteral("在线时长"), QStringLiteral("节点类型"), QStringLiteral("↓ 下载"),
                             QStringLiteral("↑ 上传")};
  const char* names[4] = {"metricOnline", "metricNodeType", "metricDownload", "metricUpload"};
  for (int i = 0; i < 4; ++i) {
    metrics->addWidget(metricColumn(metrics_[i], titles[i], card), 1);
    metrics_[i]->setObjectName(QString::fromLatin1(names[i]));
  }
  ch->addLayout(metrics, 1);
  ch->addWidget(new Hairline(Qt::Vertical, 0.15, card, 30));
  connect_ = new ProminentButton({}, 32, card);
  connect_->setObjectName(QStringLiteral("connectButton"));
  connect_->setFont(style::body());
  connect_->setMinimumWidth(96);
  ch->addWidget(connect_);
  v->addWidget(card);
  connect(connect_, &QPushButton::clicked, this, &HomeView::toggleConnection);

  errorLine_ = new QWidget(this);
  errorLine_->setObjectName(QStringLiteral("networkError"));
  auto* el = new QHBoxLayout(errorLine_);
  el->setContentsMargins(0, 0, 0, 0);
  el->setSpacing(4);
  el->addWidget(new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 13, ColorRole::red, errorLine_), 0, Qt::AlignTop);
  errorText_ = new TextLabel({}, style::callout(), ColorRole::red, errorLine_);
  errorText_->setWrap(true);
  el->addWidget(errorText_, 1);
  v->addWidget(errorLine_);

  MembersSection::Actions actions;
  actions.onDiagnosis = [this] { if (ctx_.showDiagnosis) ctx_.showDiagnosis(this); };
  actions.onDetail = [this](const network::MemberCard& m) { showDetail(m); };
  actions.onFileShare = [this](const network::MemberCard& m, QWidget* clicked) { openFileShare(m, clicked); };
  actions.onRemoteDesktop = [this](const network::MemberCard& m) { showRemoteDesktop(m); };
  members_ = new MembersSection(*ctx_.network, std::move(actions), this);
  v->addWidget(members_, 1);

  noteTimer_.setObjectName(QStringLiteral("noteTimer"));
  noteTimer_.setInterval(ctx_.noteIntervalMs);
  // On the whole seconds of the clock, with the network's tick: the turn costs no wake-up of its own.
  if (ctx_.noteIntervalMs % 1000 == 0) noteTimer_.setTimerType(Qt::VeryCoarseTimer);
  connect(&noteTimer_, &QTimer::timeout, this, &HomeView::advanceNote);
  clock_.setInterval(30 * 1000);
  connect(&clock_, &QTimer::timeout, this, &HomeView::refresh);
  connect(ctx_.network, &NetworkPort::stateChanged, this, &HomeView::refresh);
  connect(ctx_.app, &AppModelPort::loginChanged, this, &HomeView::refresh);
  connect(ctx_.installer, &InstallerPort::stateChanged, this, &HomeView::installerStateChanged);
  refresh();
}

QString HomeView::greeting() const { return greetingText(ctx_.now(), ctx_.app->displayName()); }

std::optional<QString> HomeView::bannerText() const {
  if (notes_.empty()) return std::nullopt;
  return notes_[size_t(noteIndex_) % notes_.size()];
}

void HomeView::refresh() {
  NetworkPort& n = *ctx_.network;
  greeting_->setText(greeting());
  const bool connected = n.isConnected();
  metrics_[0]->setText(n.onlineDurationText());
  metrics_[1]->setText(n.nodeTypeText());
  metrics_[2]->setText(connected ? formatBytes(n.downloadBytes()) : QStringLiteral("--"));
  metrics_[3]->setText(connected ? formatBytes(n.uploadBytes()) : QStringLiteral("--"));
  connect_->setText(n.statusText());
  connect_->setEnabled(n.canToggleConnection());
  const auto error = n.networkErrorMessage();
  errorLine_->setVisible(error.has_value());
  errorText_->setText(error.value_or(QString()));
  if (const auto text = bannerText()) {
    bannerText_->setText(style::oneLine(*text));
    banner_->setToolTip(style::plainToolTip(*text));
    banner_->show();
  } else {
    banner_->hide();
  }
}

void HomeView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  clock_.start();
  refresh();
  checkExtensionAlert();
  startNotes();
}

void HomeView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  clock_.stop();
  noteTimer_.stop();
  ++notesRun_;
}

void HomeView::startNotes() {
  const quint64 run = ++notesRun_;
  noteTimer_.stop();
  QPointer<HomeView> guard(this);
  ctx_.api->fetchNotes([guard, run](std::vector<std::string> notes) {
    onMainThread([guard, run, notes = std::move(notes)] {
      if (!guard || guard->notesRun_ != run) return;
      guard->notes_.clear();
      for (const auto& note : notes) guard->notes_.push_back(QString::fromStdString(note));
      guard->noteIndex_ = 0;
      guard->refresh();
      if (guard->notes_.size() >= 2) guard->noteTimer_.start();
    });
  });
}

void HomeView::advanceNote() {
  if (notes_.size() < 2) return;
  noteIndex_ = int((size_t(noteIndex_) + 1) % notes_.size());
  if (const auto text = bannerText()) bannerText_->crossFadeTo(*text, 300);
  refresh();
}

void HomeView::toggleConnection() {
  NetworkPort& n = *ctx_.network;
  if (!n.isConnected()) {
    switch (ctx_.installer->state()) {
      case InstallerPort::State::activated: break;
      case InstallerPort::State::idle:
      case InstallerPort::State::activating: ctx_.installer->activate(); return;
      case InstallerPort::State::needsApproval:
      case InstallerPort::State::disabled:
      case InstallerPort::State::failed: showExtensionSheet(); return;
    }
  }
  if (n.isConnected() || n.status() == network::TunnelStatus::connecting) n.disconnectTunnel();
  else n.connectTunnel();
}

void HomeView::checkExtensionAlert() {
  if (isShowingExtensionAlert() || ctx_.network->isConnected()) return;
  switch (ctx_.installer->state()) {
    case InstallerPort::State::needsApproval:
    case InstallerPort::State::disabled:
    case InstallerPort::State::failed: showExtensionSheet(); break;
    default: break;
  }
}

void HomeView::installerStateChanged() {
  if (ctx_.installer->state() == InstallerPort::State::activated && isShowingExtensionAlert()) {
    closeExtensionSheet();
    if (!ctx_.network->isConnected()) ctx_.network->autoConnect();
  }
  // An open sheet says what the installer says now: its button's failure, where it was clicked.
  if (extensionSheet_) fillExtensionSheet();
  checkExtensionAlert();
}

void HomeView::showExtensionSheet() {
  if (extensionSheet_) return;
  auto* sheet = new QDialog(this);
  sheet->setObjectName(QStringLiteral("extensionSheet"));
  sheet->setWindowTitle(QStringLiteral("隧道扩展还没启用"));
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->setFixedWidth(380);
  auto* v = new QVBoxLayout(sheet);
  v->setContentsMargins(20, 20, 20, 20);
  v->setSpacing(14);
  v->addWidget(new TextLabel(QStringLiteral("隧道扩展还没启用"), style::headline(), ColorRole::primary, sheet));
  // The failure's text or the steps, made by fillExtensionSheet() and again when the state changes.
  auto* body = new QWidget(sheet);
  body->setObjectName(QStringLiteral("extensionBody"));
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(0, 0, 0, 0);
  bodyLayout->setSpacing(14);
  v->addWidget(body);
  v->addSpacing(4);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("关闭"), sheet);
  close->setObjectName(QStringLiteral("extensionClose"));
  close->setAutoDefault(false);
  auto* open = new QPushButton(QStringLiteral("启动隧道服务"), sheet);
  open->setObjectName(QStringLiteral("extensionOpenSettings"));
  open->setDefault(true);
  buttons->addWidget(close);
  buttons->addWidget(open);
  v->addLayout(buttons);
  connect(close, &QPushButton::clicked, sheet, &QDialog::reject);
  connect(open, &QPushButton::clicked, this, [this] { ctx_.installer->openExtensionSettings(); });
  extensionSheet_ = sheet;
  shownBody_.reset();
  fillExtensionSheet();
  sheet->open();
}

void HomeView::fillExtensionSheet() {
  auto* body = extensionSheet_ ? extensionSheet_->findChild<QWidget*>(QStringLiteral("extensionBody")) : nullptr;
  if (body == nullptr) return;
  const std::optional<QString> failure = ctx_.installer->state() == InstallerPort::State::failed
                                             ? std::optional<QString>(ctx_.installer->failureMessage())
                                             : std::nullopt;
  if (shownBody_ && *shownBody_ == failure) return;
  shownBody_ = failure;
  for (QWidget* old : body->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete old;
  auto* v = static_cast<QVBoxLayout*>(body->layout());
  if (failure) {
    auto* text = new TextLabel(*failure + QStringLiteral("\n\n如果组网仍然能用，可以先不管它；隧道服务 packetmoor.service 下次启动时会换成新安装的版本。"),
                               style::body(), ColorRole::primary, body);
    text->setObjectName(QStringLiteral("extensionFailure"));
    text->setWrap(true);
    v->addWidget(text);
  } else {
    // What the button really does here: systemd enables and starts the daemon, polkit asks.
    v->addWidget(stepRow(1, QStringLiteral("点下面的「启动隧道服务」"), body));
    v->addWidget(stepRow(2, QStringLiteral("在弹出的系统认证窗口里输入你的密码确认"), body));
    v->addWidget(stepRow(3, QStringLiteral("没有弹出窗口的话，在终端运行：\nsudo systemctl enable --now packetmoor"), body));
    v->addWidget(new TextLabel(QStringLiteral("打开后回到本程序会自动连上。"), style::body(), ColorRole::secondary, body));
  }
  extensionSheet_->adjustSize();
}

void HomeView::closeExtensionSheet() {
  if (!extensionSheet_) return;
  QDialog* sheet = extensionSheet_;
  extensionSheet_ = nullptr;
  sheet->close();
}

void HomeView::openFileShare(const network::MemberCard& member, QWidget* clicked) {
  if (const auto url = fileShareUrl(member)) openOrTell(*ctx_.desktop, *url, clicked ? clicked : this);
}

void HomeView::showRemoteDesktop(const network::MemberCard& member) {
  if (pinSheet_) pinSheet_->close();
  auto* sheet = new RemoteDesktopPinSheet(member, ctx_.openViewer, this);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  sheet->setWindowModality(Qt::WindowModal);
  pinSheet_ = sheet;
  sheet->open();
}

void HomeView::showDetail(const network::MemberCard& member) {
  if (ctx_.showSiteDetail) ctx_.showSiteDetail(member, this);
}

}  // namespace veltrune::screens
