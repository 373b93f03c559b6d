#include "App/Core/UrlHandoff.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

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

// A folder of ours only: made 0700 if missing; refused when it is a link, someone else's, or
// open to others.
bool privateFolder(const QByteArray& path) {
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.constData(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

UrlHandoff::UrlHandoff(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

UrlHandoff::~UrlHandoff() {
  if (server_ != nullptr) server_->close();  // removes the socket file
}

QString UrlHandoff::defaultSocketPath() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists()) {
    return runtime + QStringLiteral("/veltrune.sock");
  }
  const QByteArray folder = "/tmp/veltrune-" + QByteArray::number(::getuid());
  if (!privateFolder(folder)) return {};
  return QString::fromLocal8Bit(folder) + QStringLiteral("/veltrune.sock");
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
  if (socketPath_.isEmpty()) return false;
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) {
    // Left by a program that did not exit cleanly: nobody answered on it (sendToRunning failed).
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
