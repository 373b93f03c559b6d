#include "App/Core/UrlHandoff.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>

namespace veltrune {
namespace {

constexpr char kShow[] = "show";

bool peerIsUs(QLocalSocket* socket) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  const auto fd = static_cast<int>(socket->socketDescriptor());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return false;
  }
  return credentials.uid == ::getuid();
}

// Made 0700 when missing. An existing one must be a folder (not a link) of ours that nobody else
// may write; one that others may only read is narrowed to 0700.
bool makePrivateFolder(const QByteArray& path) {
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
            (info.st_mode & 022) == 0;
  if (ok && (info.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

UrlHandoff::UrlHandoff(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

UrlHandoff::~UrlHandoff() {
  if (server_ != nullptr) server_->close();  // removes the socket file
  if (lockFd_ >= 0) ::close(lockFd_);        // and the next launch may take over
}

bool UrlHandoff::isPrivateFolder(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 022) == 0;
}

QString UrlHandoff::defaultSocketPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && isPrivateFolder(runtime)) {
    return runtime + QStringLiteral("/veltrune.sock");
  }
  // Not a shared folder such as /tmp: there another user could make the folder first. The home
  // is the user's own, so its cache folder cannot be taken from under us.
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  if (cache.isEmpty() || !QDir::isAbsolutePath(cache)) {
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home)) return {};
    cache = home + QStringLiteral("/.cache");
  }
  QDir().mkpath(cache);
  const QString folder = cache + QStringLiteral("/veltrune");
  if (!makePrivateFolder(QFile::encodeName(folder))) return {};
  return folder + QStringLiteral("/veltrune.sock");
}

UrlHandoff::Lock UrlHandoff::lock() {
  if (lockFd_ >= 0) return Lock::taken;
  if (socketPath_.isEmpty()) return Lock::unavailable;
  const QByteArray path = QFile::encodeName(socketPath_ + QStringLiteral(".lock"));
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Lock::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    return busy ? Lock::busy : Lock::unavailable;
  }
  lockFd_ = fd;
  return Lock::taken;
}

UrlHandoff::Claim UrlHandoff::claim(const QUrl& url, int timeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  for (;;) {
    if (sendToRunning(url, std::max(100, timeoutMs - static_cast<int>(elapsed.elapsed())))) return Claim::handedOver;
    switch (lock()) {
      case Lock::taken:
        return listen() ? Claim::running : Claim::unavailable;
      case Lock::unavailable:
        return Claim::unavailable;
      case Lock::busy:
        break;  // the running program is still starting, or just quitting: ask again
    }
    if (elapsed.elapsed() >= timeoutMs) return Claim::unanswered;
    QThread::msleep(50);
  }
}

bool UrlHandoff::sendToRunning(const QUrl& url, int timeoutMs) {
  if (socketPath_.isEmpty()) return false;
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  QByteArray message = url.isEmpty() ? QByteArray(kShow) : url.toEncoded();
  if (message.size() >= kMaxMessage) return false;
  message.append('\n');
  socket.write(message);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  // The running program closes the connection once it has read the line.
  socket.waitForDisconnected(timeoutMs);
  return true;
}

bool UrlHandoff::listen() {
  if (server_ != nullptr) return server_->isListening();
  if (lock() != Lock::taken) return false;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) {
    // Left by a program that did not exit cleanly: we hold the lock, so nobody serves it.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) return false;
  }
  connect(server_, &QLocalServer::newConnection, this, &UrlHandoff::accept);
  return true;
}

void UrlHandoff::accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!peerIsUs(socket)) {
      socket->abort();
      continue;
    }
    socket->setReadBufferSize(kMaxMessage + 1);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
    // A peer that never finishes its line is dropped.
    QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    readFrom(socket);
  }
}

void UrlHandoff::readFrom(QLocalSocket* socket) {
  if (!socket->canReadLine()) {
    if (socket->bytesAvailable() > kMaxMessage) socket->abort();
    return;
  }
  const QByteArray line = socket->readLine(kMaxMessage + 1).trimmed();
  socket->disconnectFromServer();
  if (line == kShow) {
    emit showRequested();
    return;
  }
  const QUrl url = QUrl::fromEncoded(line, QUrl::StrictMode);
  if (url.isValid() && url.scheme() == QLatin1String("veltrune")) emit urlReceived(url);
}

}  // namespace veltrune
