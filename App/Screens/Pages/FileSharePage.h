#pragma once
// The file-share page of the main window: the share's switch, the served folder with "打开" and
// "选择…", whether the server listens, and its last failure. It holds no state of its own; it
// reads the server and the share's settings through their port and acts through it.
//
// Threads: main thread only.

#include <QWidget>
#include <functional>

#include "App/Screens/Models/Ports.h"

class QPushButton;

namespace veltrune::screens {

class Switch;
class TextLabel;

class FileSharePage : public QWidget {
  Q_OBJECT
 public:
  // The chooser of a folder, starting at `start` (empty text: cancelled). Tests replace it; by
  // default a folder dialog is used.
  using Chooser = std::function<QString(QWidget* parent, const QString& start)>;

  // `share` and `desktop` (which shows the folder in the file manager) must outlive the page.
  FileSharePage(FileSharePort& share, DesktopActions& desktop, QWidget* parent = nullptr);

  void setChooser(Chooser chooser) { chooser_ = std::move(chooser); }

 private:
  void refresh();
  void shareChanged();
  void openFolder();
  void chooseFolder();

  FileSharePort& share_;
  DesktopActions& desktop_;
  Chooser chooser_;
  bool shownEnabled_ = false;
  Switch* switch_ = nullptr;
  TextLabel* path_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* choose_ = nullptr;
  TextLabel* status_ = nullptr;
  TextLabel* error_ = nullptr;
};

}  // namespace veltrune::screens
