#include "App/Core/TrayPopup.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "App/Core/AppModel.h"
#include "App/Core/ProductName.h"

namespace veltrune {

TrayPopup::TrayPopup(AppModel& app, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), app_(app) {
  setObjectName(QStringLiteral("trayPopup"));
  setFrameShape(QFrame::StyledPanel);
  setMinimumWidth(280);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QString::fromLatin1(kProductName), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  account_ = new QLabel(this);
  account_->setObjectName(QStringLiteral("account"));
  account_->setTextFormat(Qt::PlainText);
  layout->addWidget(account_);
  auto* open = new QPushButton(QStringLiteral("打开主窗口"), this);
  open->setObjectName(QStringLiteral("openWindow"));
  layout->addWidget(open);
  auto* quit = new QPushButton(QStringLiteral("退出"), this);
  quit->setObjectName(QStringLiteral("quit"));
  layout->addWidget(quit);
  connect(open, &QPushButton::clicked, this, [this] {
    hide();
    emit openWindowRequested();
  });
  connect(quit, &QPushButton::clicked, this, &TrayPopup::quitRequested);
  connect(&app_, &AppModel::loginDataChanged, this, &TrayPopup::refresh);
  refresh();
}

void TrayPopup::setContent(QWidget* content) {
  QLayout* box = layout();
  while (QLayoutItem* item = box->takeAt(0)) {
    if (QWidget* widget = item->widget()) widget->deleteLater();
    delete item;
  }
  account_ = nullptr;
  box->setContentsMargins(0, 0, 0, 0);
  setMinimumWidth(0);
  content->setParent(this);
  box->addWidget(content);
}

void TrayPopup::refresh() {
  if (account_ == nullptr) return;
  account_->setText(app_.isLoggedIn() ? app_.displayName() : QStringLiteral("未登录"));
}

void TrayPopup::popUp(const QRect& anchor) {
  adjustSize();
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  // Below the icon when the panel sits at the top of the screen, above it otherwise.
  QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 4);
  if (at.y() + height() > area.bottom()) at.setY(anchor.top() - height() - 4);
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
  move(at);
  show();
  activateWindow();
}

}  // namespace veltrune
