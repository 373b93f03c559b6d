/*
 * Wraps the given widget in a frameless Qt popup and places it beside an anchor, settling size,
 * screen and position before it is shown.
 */
#include "App/Shell/TrayPopup.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace veltrune {

TrayPopup::TrayPopup(QWidget* content, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), content_(content) {
  setObjectName(QStringLiteral("trayPopup"));
  setFrameShape(QFrame::StyledPanel);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  content_->setParent(this);
  layout->addWidget(content_);
}

void TrayPopup::popUp(const QRect& anchor) {
  // Must come first, since the placement below uses width() and height().
  adjustSize();
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  // Below the icon when the panel sits at the top of the screen, above it otherwise.
  QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 4);
  // With area.bottom() 1079, a panel 400 high and an icon from 1050 to 1073, y starts at 1077,
  // would end at 1477 and becomes 646.
  if (at.y() + height() > area.bottom()) at.setY(anchor.top() - height() - 4);
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp
  // forbids, when the panel is larger than the screen.
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - height())));
  move(at);
  show();
  activateWindow();
}

}  // namespace veltrune
