/*
 * Ties the life of an HTTP listener to the state of the attached context. Login changes queue
 * apply(), which reads the context afresh and calls start() or stop(). start() builds a request
 * handler for the current folder and hands it to a new listener, which is kept in listener_ only
 * once it has started. A later failure of that listener comes back as a queued call to
 * listenerFailed(). Observers learn of the outcome through setters that signal real changes only.
 */
#include "App/FileShare/FileShareServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "App/Core/AppLog.h"
#include "App/FileShare/FileShareContext.h"

namespace veltrune::fileshare {

namespace {

LogEntry::Level toAppLevel(ShareLogLevel level) {
  switch (level) {
    case ShareLogLevel::debug: return LogEntry::Level::debug;
    case ShareLogLevel::info: return LogEntry::Level::info;
    case ShareLogLevel::warning: return LogEntry::Level::warning;
    case ShareLogLevel::error: return LogEntry::Level::error;
  }
  return LogEntry::Level::info;
}

}  // namespace

FileShareServer::FileShareServer(Options options, Log log, QObject* parent)
    : QObject(parent), options_(std::move(options)), log_(std::move(log)) {
  // From here on log_ holds a callable, so log() and the handler's callback call it without a
  // check.
  if (!log_) log_ = [](ShareLogLevel level, const QString& message) { appLog(toAppLevel(level), message); };
}

FileShareServer::~FileShareServer() {
  // Quietly: nothing observes a server that is going away.
  if (listener_) listener_->stop();
}

void FileShareServer::log(ShareLogLevel level, const QString& message) const { log_(level, message); }

void FileShareServer::attach(FileShareContext* context) {
  disconnect(loginConnection_);
  disconnect(addressConnection_);
  context_ = context;
  // Forgets the previous context's state, so the first value from the new one is evaluated even if
  // it equals the last one seen.
  loginSeen_ = false;
  if (!context) return;
  // Only changes of "a login is held" count; each is handled in a task of its own, which reads
  // the current state rather than the value that was delivered.
  const auto deliver = [this](bool held) {
    if (loginSeen_ && held == lastLoginHeld_) return;
    loginSeen_ = true;
    lastLoginHeld_ = held;
    QMetaObject::invokeMethod(this, &FileShareServer::apply, Qt::QueuedConnection);
  };
  loginConnection_ = connect(context, &FileShareContext::loginHeldChanged, this, deliver);
  // A new address goes straight to the running listener without a restart. With no listener there
  // is nothing to do, as start() reads the current address itself.
  addressConnection_ = connect(context, &FileShareContext::overlayAddressChanged, this, [this](const QString& address) {
    if (listener_) listener_->setOverlayAddress(address.toStdString());
  });
  deliver(context->loginHeld());
}

// Can be called repeatedly: start() returns when a listener exists, and stop() does nothing when
// there is neither a listener nor a running state.
void FileShareServer::apply() {
  if (context_ && context_->shareEnabled() && context_->loginHeld()) {
    start();
  } else {
    stop();
  }
}

QString FileShareServer::failureText(const QString& reason) const {
  return QStringLiteral("无法在 %1 端口上监听：%2").arg(options_.port).arg(reason);
}

void FileShareServer::start() {
  if (listener_) return;
  ensureDirectory();

  // Standardised by text; links are resolved per request, where the confinement needs them.
  const QString root = QDir::cleanPath(QFileInfo(directoryPath()).absoluteFilePath());
  QPointer<FileShareServer> self(this);
  // The handler's callback owns a copy of the log function instead of using this object, because
  // answers still being made may outlast stop().
  const Log log = log_;
  FileShareHandlerOptions handling;
  handling.siteUrl = options_.siteUrl;
  auto handler = std::make_shared<const FileShareRequestHandler>(
      QFile::encodeName(root).toStdString(),
      [log](ShareLogLevel level, std::string_view message) {
        log(level, QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
      },
      std::move(handling));

  FileShareHttpOptions http = options_.http;
  // Port, bind address and loopback access are set after the copy, so values for them inside
  // options_.http have no effect.
  http.port = options_.port;
  http.bindAddress = "0.0.0.0";
  http.allowLoopback = options_.allowLoopback;
  auto listener = std::make_unique<FileShareHttpServer>(http, std::move(handler));
  listener->setFailureCallback([self](std::string reason) {
    // Queued, so the listener is not destroyed inside its own callback: listenerFailed() ends in
    // stop(), which deletes it.
    QMetaObject::invokeMethod(
        self.data(),
        [self, reason = QString::fromStdString(reason)] {
          if (self) self->listenerFailed(reason);
        },
        Qt::QueuedConnection);
  });
  // Set before start(), so the listener knows the address from its first connection.
  if (context_) listener->setOverlayAddress(context_->overlayAddress().toStdString());
  // On failure the local listener is destroyed on return and listener_ stays empty, so a later
  // apply() can try again.
  if (const auto error = listener->start()) {
    const QString text = failureText(QString::fromStdString(*error));
    setErrorMessage(text);
    log(ShareLogLevel::warning, text);
    return;
  }
  // Stored before the signals below, so a slot called directly already gets the bound port from
  // port().
  listener_ = std::move(listener);
  setRunning(true);
  setErrorMessage({});
  log(ShareLogLevel::info, QStringLiteral("文件共享已启动，监听端口 %1").arg(listener_->port()));
}

void FileShareServer::listenerFailed(const QString& reason) {
  // The report was queued, so stop() may have removed the listener before it arrives.
  if (!listener_) return;
  setRunning(false);
  const QString text = failureText(reason);
  setErrorMessage(text);
  log(ShareLogLevel::warning, text);
  stop();  // not running any more, so the message stays and no second line is written
}

void FileShareServer::stop() {
  if (listener_) {
    listener_->stop();
    listener_.reset();
  }
  // Separate from the listener check: after a failed start running_ is still false, so stopping
  // keeps the error message and logs nothing.
  if (running_) {
    setRunning(false);
    setErrorMessage({});
    log(ShareLogLevel::info, QStringLiteral("文件共享已停止"));
  }
}

bool FileShareServer::isServing() const {
  return running_ && (options_.allowLoopback || (context_ && !context_->overlayAddress().isEmpty()));
}

std::uint16_t FileShareServer::port() const { return listener_ ? listener_->port() : 0; }

QString FileShareServer::directoryPath() const {
  const QString chosen = context_ ? context_->chosenDirectory() : QString();
  return chosen.isEmpty() ? defaultShareDirectory() : chosen;
}

QString FileShareServer::defaultShareDirectory() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  // Falls back to the temporary folder when the platform names no data location.
  if (base.isEmpty()) base = QDir::tempPath();
  return QDir(base).filePath(QStringLiteral("Veltrune/fileshare"));
}

void FileShareServer::ensureDirectory() const { QDir().mkpath(directoryPath()); }

// Stores the value before emitting, so slots that call isRunning() see the new state.
void FileShareServer::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  emit runningChanged(running);
}

void FileShareServer::setErrorMessage(const QString& message) {
  if (errorMessage_ == message) return;
  errorMessage_ = message;
  emit errorMessageChanged(message);
}

}  // namespace veltrune::fileshare
