#pragma once
// The registration sheet: user name, e-mail and the password twice; on success a page of what
// the new account comes with. Each opening starts with an empty form.

#include <QDialog>
#include <optional>

#include "App/Screens/Models/Ports.h"

class QLineEdit;
class QPushButton;

namespace veltrune::screens {

class ErrorText;

class RegisterView : public QDialog {
  Q_OBJECT
 public:
  RegisterView(AccountApi& api, QWidget* parent = nullptr);

  // The register button (and Return).
  void submit();
  void handleRegisterResult(const api::ApiResult<api::Done>& result);

  bool isDone() const { return isDone_; }
  std::optional<QString> errorMessage() const { return errorMessage_; }

 private:
  void setError(std::optional<QString> message);
  void refresh();

  AccountApi& api_;
  QLineEdit* userName_;
  QLineEdit* email_;
  QLineEdit* password_;
  QLineEdit* confirm_;
  ErrorText* error_;
  QPushButton* registerButton_;
  QWidget* form_;
  QWidget* done_;
  bool isRegistering_ = false;
  bool isDone_ = false;
  std::optional<QString> errorMessage_;
};

}  // namespace veltrune::screens
