#pragma once
// The file-share page of the main window: the share's switch, the served folder with "打开" and
// "选择…", whether the server listens, and its last failure. It holds no state of its own; it
// reads the server and the context and acts through them.
//
// Threads: main thread only.

#include <QUrl>
#include <QWidget>
#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace veltrune::fileshare {

class FileShareContext;
class FileShareServer;
class ElidedLabel;

class FileSharePage : public QWidget {
  Q_OBJECT
 public:
  // Opens a folder in the file manager (false: nothing opened it); chooses a folder (empty text:
  // cancelled). Tests replace both; by default the desktop's handler and a folder dialog are used.
  using Opener = std::function<bool(const QUrl&)>;
  using Chooser = std::function<QString(QWidget* parent)>;

  // `server` and `context` must outlive the page.
  FileSharePage(FileShareServer& server, FileShareContext& context, QWidget* parent = nullptr);

  void setOpener(Opener opener) { opener_ = std::move(opener); }
  void setChooser(Chooser chooser) { chooser_ = std::move(chooser); }

 private:
  void refresh();
  void openFolder();
  void chooseFolder();

  FileShareServer& server_;
  FileShareContext& context_;
  Opener opener_;
  Chooser chooser_;
  QCheckBox* switch_ = nullptr;
  ElidedLabel* path_ = nullptr;
  QPushButton* open_ = nullptr;
  QPushButton* choose_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* error_ = nullptr;
};

}  // namespace veltrune::fileshare
