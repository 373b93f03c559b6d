#pragma once
// The panel that drops down from the tray icon: a frameless popup that hides when it loses
// focus. Placeholder content until the screens exist: the account, open the window, quit.

#include <QFrame>

class QLabel;

namespace veltrune {

class AppModel;

class TrayPopup : public QFrame {
  Q_OBJECT
 public:
  explicit TrayPopup(AppModel& app, QWidget* parent = nullptr);

  // Replaces the placeholder content by `content` (the screens' tray panel), which the popup owns.
  void setContent(QWidget* content);

  // Shows the panel next to `anchor` (the tray icon's area, or the pointer), kept on screen.
  void popUp(const QRect& anchor);

 signals:
  void openWindowRequested();
  void quitRequested();

 private:
  void refresh();

  AppModel& app_;
  QLabel* account_;
};

}  // namespace veltrune
