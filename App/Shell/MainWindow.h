#pragma once
// The main window ("main"): the login screen while no login is held, else the main view. What
// closing it does is the shell's decision (hide to the tray, or minimise where no tray exists).

#include <QWidget>
#include <functional>

class QStackedWidget;

namespace veltrune {

class AppModel;

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr QSize kDefaultSize{900, 620};
  static constexpr QSize kMinimumSize{820, 560};

  // `loginView` and `mainView` become pages of the window's stack (the window owns them).
  MainWindow(AppModel& app, QWidget* loginView, QWidget* mainView, QWidget* parent = nullptr);

  // Decides a close request; returns whether the window may close. Unset: it closes.
  void setCloseHandler(std::function<bool()> handler) { closeHandler_ = std::move(handler); }

  QWidget* currentView() const;

 signals:
  // Each time the window comes on screen.
  void shown();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void updateView();

  AppModel& app_;
  QStackedWidget* stack_;
  QWidget* loginView_;
  QWidget* mainView_;
  std::function<bool()> closeHandler_;
};

}  // namespace veltrune
