#include "App/Shell/AlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>

namespace veltrune {

void setPlainInformativeText(QMessageBox& box, const QString& text) {
  box.setInformativeText(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

void MessageBoxPresenter::showWarning(QWidget* parent, const QString& title, const QString& text,
                                      const QString& button) {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Warning);
  box.setWindowModality(Qt::ApplicationModal);
  box.setTextFormat(Qt::PlainText);
  box.setWindowTitle(title);
  box.setText(title);
  setPlainInformativeText(box, text);
  box.addButton(button, QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace veltrune
