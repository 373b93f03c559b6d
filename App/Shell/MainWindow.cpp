#include "App/Shell/MainWindow.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "App/Core/ProductName.h"
#include "App/Screens/Login/LoginView.h"
#include "App/Screens/Window/MainView.h"

namespace veltrune {

MainWindow::MainWindow(const screens::ScreenContext& context, QWidget* parent) : QWidget(parent), ctx_(context) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(QString::fromLatin1(kProductName));
  setMinimumSize(kMinimumSize);
  resize(kDefaultSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  connect(ctx_.app, &screens::AppModelPort::loginChanged, this, &MainWindow::follow);
}

void MainWindow::follow() {
  const bool wantMain = ctx_.app->hasLogin();
  if (view_ && viewIsMain_ != wantMain) {
    // The view may be inside its own handler (a login or a logout), so it goes later.
    view_->hide();
    view_->deleteLater();
    view_ = nullptr;
  }
  if (view_ || !isVisible()) return;
  viewIsMain_ = wantMain;
  if (wantMain) {
    auto* main = new screens::MainView(ctx_, this);
    connect(main, &screens::MainView::titleChanged, this, &QWidget::setWindowTitle);
    setWindowTitle(main->title());
    view_ = main;
  } else {
    view_ = new screens::LoginView(ctx_, this);
    // The login screen has no page: the window takes the product's name again, not the title of
    // the page shown before a logout.
    setWindowTitle(QString::fromLatin1(kProductName));
  }
  layout()->addWidget(view_);
  view_->show();
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  follow();
  if (!event->spontaneous()) emit shown();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closeHandler_ && !closeHandler_()) {
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

}  // namespace veltrune
