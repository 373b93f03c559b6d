#include "App/Core/AlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>

namespace veltrune {

void MessageBoxPresenter::showWarning(QWidget* parent, const QString& title, const QString& text,
                                      const QString& button) {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Warning);
  box.setWindowModality(Qt::ApplicationModal);
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(title);
  box.setText(title);
  box.setInformativeText(text);
  box.addButton(button, QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace veltrune
