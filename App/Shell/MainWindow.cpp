#include "App/Core/MainWindow.h"

#include <QCloseEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/Core/AppModel.h"
#include "App/Core/ProductName.h"

namespace veltrune {

MainWindow::MainWindow(AppModel& app, QWidget* loginView, QWidget* mainView, QWidget* parent)
    : QWidget(parent), app_(app), loginView_(loginView), mainView_(mainView) {
  setObjectName(QStringLiteral("main"));
  setWindowTitle(QString::fromLatin1(kProductName));
  setMinimumSize(kMinimumSize);
  resize(kDefaultSize);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack_ = new QStackedWidget(this);
  stack_->addWidget(loginView_);
  stack_->addWidget(mainView_);
  layout->addWidget(stack_);
  connect(&app_, &AppModel::loginDataChanged, this, &MainWindow::updateView);
  updateView();
}

QWidget* MainWindow::currentView() const { return stack_->currentWidget(); }

void MainWindow::updateView() {
  stack_->setCurrentWidget(app_.isLoggedIn() ? mainView_ : loginView_);
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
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
