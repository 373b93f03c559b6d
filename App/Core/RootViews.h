#pragma once
// The main window's two root contents until the screens exist: a plain password login form and a
// plain signed-in view. Each is one page of the window's stack.

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace veltrune {

class AppModel;
class AppSettings;

namespace api {
class APIClient;
}

class LoginPlaceholder : public QWidget {
  Q_OBJECT
 public:
  LoginPlaceholder(AppModel& app, AppSettings& settings, api::APIClient& client,
                   QWidget* parent = nullptr);

 private:
  void signIn();

  AppModel& app_;
  AppSettings& settings_;
  api::APIClient& client_;
  QLineEdit* email_;
  QLineEdit* password_;
  QPushButton* button_;
  QLabel* error_;
};

class MainPlaceholder : public QWidget {
  Q_OBJECT
 public:
  MainPlaceholder(AppModel& app, QWidget* parent = nullptr);

 private:
  void refresh();

  AppModel& app_;
  QLabel* title_;
};

}  // namespace veltrune
