#pragma once
// What the file share needs of the rest of the program: the share's switch and chosen folder
// (the settings), whether a login is held, and this member's overlay address. The server and
// the page see only this, so the binding to the program's models stays a thin adapter.
//
// Threads: main thread only.

#include <QObject>
#include <QString>

namespace veltrune::fileshare {

class FileShareContext : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  virtual bool shareEnabled() const = 0;
  virtual void setShareEnabled(bool enabled) = 0;
  // The folder the user chose; empty when none was chosen.
  virtual QString chosenDirectory() const = 0;
  virtual void setChosenDirectory(const QString& path) = 0;
  virtual bool loginHeld() const = 0;
  // This member's address on the overlay network (an IPv4 literal); empty while there is none.
  virtual QString overlayAddress() const = 0;

 signals:
  // Each is emitted after a real change of its value.
  void shareEnabledChanged(bool enabled);
  void chosenDirectoryChanged(const QString& path);
  void loginHeldChanged(bool held);
  void overlayAddressChanged(const QString& address);
};

}  // namespace veltrune::fileshare
