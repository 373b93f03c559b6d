#pragma once
// Shows the program's alerts; tests install one that records instead of blocking.

#include <QString>

class QWidget;

namespace veltrune {

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // A warning with one button, modal for the whole program; returns when it is dismissed.
  virtual void showWarning(QWidget* parent, const QString& title, const QString& text,
                           const QString& button) = 0;
};

// QMessageBox, application-modal.
class MessageBoxPresenter final : public AlertPresenter {
 public:
  void showWarning(QWidget* parent, const QString& title, const QString& text,
                   const QString& button) override;
};

}  // namespace veltrune
