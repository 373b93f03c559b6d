#pragma once
// One running program per user: a second `veltrune` process hands what it was started with (a
// veltrune:// URL, or only "bring the window forward") to the running one over a local socket
// and exits.
//
// The socket and a lock file beside it live in a folder only the user may write:
// $XDG_RUNTIME_DIR, else ${XDG_CACHE_HOME:-~/.cache}/veltrune (made 0700). A folder that another
// user owns or that others may write is refused: whoever can write there could take the socket's
// place. The process that holds the lock (flock) is the running program; only it listens, so two
// launches at the same moment cannot both become it. The running program accepts only peers of
// its own user (SO_PEERCRED), reads at most kMaxMessage bytes per connection and passes on only
// URLs of the "veltrune" scheme.
//
// Threads: main thread.

#include <QObject>
#include <QString>
#include <QUrl>

class QLocalServer;
class QLocalSocket;

namespace veltrune {

class UrlHandoff : public QObject {
  Q_OBJECT
 public:
  static constexpr qsizetype kMaxMessage = 4096;

  // `socketPath`: where the running program listens; defaultSocketPath() in the program. The lock
  // file is the same path with ".lock" appended.
  explicit UrlHandoff(QString socketPath, QObject* parent = nullptr);
  ~UrlHandoff() override;

  // The socket in the user's private folder (see above); empty when no such folder can be had.
  static QString defaultSocketPath();
  // Whether `path` is a folder of this user that no one else may write (a link is refused).
  static bool isPrivateFolder(const QString& path);

  enum class Claim {
    handedOver,  // a running program took the URL: this process should exit
    running,     // this process holds the lock and listens: it is the running program
    unanswered,  // another process holds the lock but took nothing within the time given
    unavailable, // no lock or socket can be made here: run, without the hand-off
  };
  // Hands `url` to the running program, or becomes it. A process that holds the lock but does not
  // listen yet (it is starting) is asked again until `timeoutMs` has passed.
  Claim claim(const QUrl& url, int timeoutMs = 5000);

  // Hands `url` (empty: only "show the window") to a program already running; true when one took
  // it. Waits at most `timeoutMs`.
  bool sendToRunning(const QUrl& url, int timeoutMs = 2000);
  // Listens on the socket, replacing a stale one. Only the holder of the lock may do this; false
  // when the lock is someone else's or the socket cannot be made.
  bool listen();

  const QString& socketPath() const { return socketPath_; }

 signals:
  void urlReceived(const QUrl& url);
  void showRequested();

 private:
  enum class Lock { taken, busy, unavailable };
  Lock lock();
  void accept();
  void readFrom(QLocalSocket* socket);

  QString socketPath_;
  int lockFd_ = -1;  // held for the life of the running program
  QLocalServer* server_ = nullptr;
};

}  // namespace veltrune
