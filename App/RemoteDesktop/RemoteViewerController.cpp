#include "App/RemoteDesktop/RemoteViewerController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <QWidget>

#include "App/RemoteDesktop/ReasonLabel.h"
#include "App/RemoteDesktop/RemoteScreenView.h"

namespace veltrune::rd {

// The window itself: tells the controller when the user closes it.
class ViewerWindowWidget : public QWidget {
 public:
  explicit ViewerWindowWidget(RemoteViewerController* controller) : controller_(controller) {}
  void detach() { controller_ = nullptr; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (controller_) controller_->windowWillClose();
    QWidget::closeEvent(event);
  }

 private:
  RemoteViewerController* controller_;
};

namespace {

QWidget* centredStack(QWidget* parent, std::initializer_list<QWidget*> items) {
  auto* page = new QWidget(parent);
  auto* outer = new QVBoxLayout(page);
  outer->addStretch(1);
  auto* column = new QVBoxLayout;
  column->setSpacing(12);
  for (QWidget* w : items) {
    if (w == nullptr) continue;
    if (!w->hasHeightForWidth()) {
      column->addWidget(w, 0, Qt::AlignHCenter);
      continue;
    }
    // Centred between stretches rather than by alignment: the layout then asks for its height at
    // the width it really gets, so wrapped text gets all its lines.
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(w);
    row->addStretch(1);
    column->addLayout(row);
  }
  outer->addLayout(column);
  outer->addStretch(1);
  return page;
}

// The window's content, redrawn from the session's state.
class RemoteViewerView : public QWidget {
 public:
  RemoteViewerView(ViewerSession& session, RemoteViewerController& controller, QWidget* parent)
      : QWidget(parent), session_(session) {
    setMinimumSize(640, 420);
    stack_ = new QStackedLayout(this);

    // connecting
    auto* progress = new QProgressBar;
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedWidth(160);
    auto* connectingText = new QLabel(QStringLiteral("正在连接…"));
    connectingText->setObjectName(QStringLiteral("connectingText"));
    connectingText->setForegroundRole(QPalette::PlaceholderText);
    connecting_ = centredStack(this, {progress, connectingText});

    // failed
    QWidget* icon = controller.makeFailureSymbol();
    if (icon) icon->setObjectName(QStringLiteral("failureSymbol"));
    reason_ = new ReasonLabel;
    reason_->setObjectName(QStringLiteral("failureReason"));
    reason_->setMaximumWidth(420);
    auto* closeButton = new QPushButton(QStringLiteral("关闭"));
    closeButton->setObjectName(QStringLiteral("closeButton"));
    QObject::connect(closeButton, &QPushButton::clicked, &controller, &RemoteViewerController::close);
    failed_ = centredStack(this, {icon, reason_, closeButton});

    // connected
    connected_ = new QWidget(this);
    auto* column = new QVBoxLayout(connected_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    screen_ = new RemoteScreenView(session.renderer());
    screen_->setObjectName(QStringLiteral("remoteScreen"));
    screen_->setHealth(&session.inputHealth());
    screen_->onInput = [&controller](const InputEvent& e) { controller.sendInput(e); };
    column->addWidget(screen_, 1);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    column->addWidget(divider);

    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(14);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(10);
    auto* dot = new QLabel;
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background-color: #34C759; border-radius: 4px;"));
    row->addWidget(dot, 0, Qt::AlignVCenter);
    sizeText_ = new QLabel;
    fpsText_ = new QLabel;
    latencyText_ = new QLabel;
    sizeText_->setObjectName(QStringLiteral("screenSize"));
    fpsText_->setObjectName(QStringLiteral("frameRate"));
    latencyText_->setObjectName(QStringLiteral("latency"));
    for (QLabel* l : {sizeText_, fpsText_, latencyText_}) {
      l->setFont(mono);
      l->setTextFormat(Qt::PlainText);
      l->setForegroundRole(QPalette::PlaceholderText);
      row->addWidget(l, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    control_ = new QCheckBox(QStringLiteral("允许控制"));
    control_->setObjectName(QStringLiteral("allowControl"));
    control_->setChecked(true);
    control_->setFocusPolicy(Qt::NoFocus);  // keys stay with the remote screen
    QObject::connect(control_, &QCheckBox::toggled, screen_, &RemoteScreenView::setControlEnabled);
    row->addWidget(control_, 0, Qt::AlignVCenter);
    auto* disconnectButton = new QPushButton(QStringLiteral("断开"));
    disconnectButton->setObjectName(QStringLiteral("disconnectButton"));
    disconnectButton->setFocusPolicy(Qt::NoFocus);
    QObject::connect(disconnectButton, &QPushButton::clicked, &controller, &RemoteViewerController::close);
    row->addWidget(disconnectButton, 0, Qt::AlignVCenter);
    column->addWidget(bar);

    stack_->addWidget(connecting_);
    stack_->addWidget(failed_);
    stack_->addWidget(connected_);

    QObject::connect(&session, &ViewerSession::stateChanged, this, [this] { refresh(); });
    QObject::connect(&session, &ViewerSession::remoteScreenChanged, this, [this] { refreshStatus(); });
    QObject::connect(&session, &ViewerSession::framesPerSecondChanged, this, [this] { refreshStatus(); });
    QObject::connect(&session, &ViewerSession::latencyChanged, this, [this] { refreshStatus(); });
    refresh();
  }

 private:
  void refresh() {
    const auto& state = session_.state();
    switch (state.kind) {
      case ViewerSession::State::Kind::idle:
      case ViewerSession::State::Kind::connecting:
        stack_->setCurrentWidget(connecting_);
        break;
      case ViewerSession::State::Kind::failed:
        reason_->setText(state.reason);
        stack_->setCurrentWidget(failed_);
        break;
      case ViewerSession::State::Kind::connected:
        stack_->setCurrentWidget(connected_);
        screen_->setFocus(Qt::OtherFocusReason);
        break;
    }
    refreshStatus();
  }

  void refreshStatus() {
    const auto& screen = session_.remoteScreen();
    sizeText_->setText(screen ? QStringLiteral("%1×%2").arg(screen->pixelWidth).arg(screen->pixelHeight)
                              : QStringLiteral("--"));
    fpsText_->setText(QStringLiteral("%1 帧/秒").arg(session_.framesPerSecond()));
    latencyText_->setText(QString::asprintf("延迟 %.0f 毫秒", session_.latencyMilliseconds()));
  }

  ViewerSession& session_;
  QStackedLayout* stack_;
  QWidget* connecting_;
  QWidget* failed_;
  QWidget* connected_;
  QLabel* reason_;
  RemoteScreenView* screen_;
  QLabel* sizeText_;
  QLabel* fpsText_;
  QLabel* latencyText_;
  QCheckBox* control_;
};

}  // namespace

RemoteViewerController& RemoteViewerController::shared() {
  static RemoteViewerController* instance = new RemoteViewerController;  // lives as long as the program
  return *instance;
}

RemoteViewerController::RemoteViewerController(QObject* parent) : QObject(parent) {}

RemoteViewerController::~RemoteViewerController() { close(); }

QWidget* RemoteViewerController::window() const { return window_.data(); }

void RemoteViewerController::open(const QString& host, const QString& pin, const QString& name) {
  close();
  auto* session = new ViewerSession;
  if (sessionSetup_) sessionSetup_(*session);

  auto* window = new ViewerWindowWidget(this);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("远程桌面 - ") + name);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new RemoteViewerView(*session, *this, window));
  // Added after the views, so it is deleted after them.
  session->setParent(window);
  session_ = session;
  window->resize(1100, 700);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  window_ = window;
  window->show();
  window->raise();
  window->activateWindow();

  session_->connectTo(host, port_, pin, 0, 0);
}

void RemoteViewerController::endSession() {
  if (!session_) return;
  // Keys still down on the host go up before the goodbye, whatever host is on the other side.
  if (window_) {
    if (auto* screen = window_->findChild<RemoteScreenView*>()) screen->releaseRemoteKeys();
  }
  session_->disconnect();
  session_ = nullptr;
}

void RemoteViewerController::close() {
  endSession();
  if (window_) {
    auto* window = static_cast<ViewerWindowWidget*>(window_.data());
    window->detach();
    window->close();  // deletes itself
    window_ = nullptr;
  }
}

void RemoteViewerController::windowWillClose() {
  endSession();
  window_ = nullptr;
}

void RemoteViewerController::sendInput(const InputEvent& event) {
  if (!session_ || session_->state().kind != ViewerSession::State::Kind::connected) return;
  if (TavrelleConnection* connection = session_->connection()) connection->send(Message{Input{event}});
  ++session_->inputHealth().sent;
}

}  // namespace veltrune::rd
