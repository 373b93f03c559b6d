#pragma once
// The panel that drops down from the tray icon: a frameless popup around the screens' tray panel,
// anchored to the icon and hidden when it loses focus.
//
// Threads: main thread only.

#include <QFrame>

namespace veltrune {

class TrayPopup : public QFrame {
  Q_OBJECT
 public:
  // `content` (the screens' tray panel) becomes the popup's one child.
  explicit TrayPopup(QWidget* content, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }

  // Shows the panel next to `anchor` (the tray icon's area, or the pointer), kept on screen.
  void popUp(const QRect& anchor);

 private:
  QWidget* content_;
};

}  // namespace veltrune
