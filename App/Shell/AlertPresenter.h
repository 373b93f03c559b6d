#pragma once
// Shows the program's alerts; tests install one that records instead of blocking.

#include <QString>

class QMessageBox;
class QWidget;

namespace veltrune {

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // A warning with one button, modal for the whole program; returns when it is dismissed.
  virtual void showWarning(QWidget* parent, const QString& title, const QString& text,
                           const QString& button) = 0;
};

// Puts `text` under a message box's main text as it is: the box reads its informative text as rich
// text when it looks like markup (setTextFormat covers the main text only), and the details of an
// alert may come from a server or a file.
void setPlainInformativeText(QMessageBox& box, const QString& text);

// QMessageBox, application-modal.
class MessageBoxPresenter final : public AlertPresenter {
 public:
  void showWarning(QWidget* parent, const QString& title, const QString& text,
                   const QString& button) override;
};

}  // namespace veltrune
