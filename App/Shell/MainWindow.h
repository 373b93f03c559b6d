#pragma once
// The main window ("main"): the login screen while no login is held, else the main view. Each is
// built when the window shows it and dropped when the login changes, so it starts from its first
// state every time; a window that never comes on screen (a hidden start) builds neither. The
// title is the product's name on the login screen and the page's title on the main view. What
// closing the window does is the shell's decision (hide to the tray, or minimise without one).
//
// Threads: main thread only.

#include <QPointer>
#include <QWidget>
#include <functional>

#include "App/Screens/Models/ScreenContext.h"

namespace veltrune {

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr QSize kDefaultSize{900, 620};
  static constexpr QSize kMinimumSize{820, 560};

  // Gives `context` to the login screen and the main view (see what each needs of it).
  explicit MainWindow(const screens::ScreenContext& context, QWidget* parent = nullptr);

  // Decides a close request; returns whether the window may close. Unset: it closes.
  void setCloseHandler(std::function<bool()> handler) { closeHandler_ = std::move(handler); }

  // The login screen or the main view; null until the window first shows.
  QWidget* currentView() const { return view_; }

 signals:
  // Each time the window comes on screen.
  void shown();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void follow();

  screens::ScreenContext ctx_;
  QPointer<QWidget> view_;
  bool viewIsMain_ = false;
  std::function<bool()> closeHandler_;
};

}  // namespace veltrune
