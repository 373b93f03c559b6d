#pragma once
// One running program per user: a second `veltrune` process hands what it was started with (a
// veltrune:// URL, or only "bring the window forward") to the running one over a local socket
// and exits.
//
// The socket lives in $XDG_RUNTIME_DIR (else a private 0700 folder under /tmp named after the
// user). The running program accepts only peers of its own user (SO_PEERCRED), reads at most
// kMaxMessage bytes per connection and passes on only URLs of the "veltrune" scheme.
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

  // `socketPath`: where the running program listens; defaultSocketPath() in the program.
  explicit UrlHandoff(QString socketPath, QObject* parent = nullptr);
  ~UrlHandoff() override;

  // $XDG_RUNTIME_DIR/veltrune.sock, else /tmp/veltrune-<uid>/veltrune.sock (the folder made
  // 0700 and checked to be ours); empty when neither can be used.
  static QString defaultSocketPath();

  // Hands `url` (empty: only "show the window") to a program already running; true when one took
  // it, and this process should then exit. Waits at most `timeoutMs`.
  bool sendToRunning(const QUrl& url, int timeoutMs = 2000);
  // Becomes the running program: listens on the socket (replacing a stale one). False when the
  // socket cannot be made.
  bool listen();

  const QString& socketPath() const { return socketPath_; }

 signals:
  void urlReceived(const QUrl& url);
  void showRequested();

 private:
  void accept();
  void readFrom(QLocalSocket* socket);

  QString socketPath_;
  QLocalServer* server_ = nullptr;
};

}  // namespace veltrune
