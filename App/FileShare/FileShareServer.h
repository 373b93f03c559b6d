#pragma once
// The file share's model: the share runs exactly while its switch is on and a login is held.
// It owns the HTTP listener on port 30000 and publishes whether it runs and why it last failed
// to listen. Only connections that arrive on this member's overlay address are served.
//
// Threads: created and used on the main thread; the listener's own threads report back to it
// through queued calls.

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "App/FileShare/FileShareHttpServer.h"

namespace veltrune::fileshare {

class FileShareContext;

class FileShareServer : public QObject {
  Q_OBJECT
 public:
  static constexpr std::uint16_t kPort = 30000;

  struct Options {
    std::uint16_t port = kPort;
    bool allowLoopback = false;  // internal setting: also serve connections on 127.0.0.0/8
    std::string siteUrl;         // the deployment's web site, linked from listings; empty: none
    FileShareHttpOptions http;   // limits and time-outs; port and access come from above
  };
  using Log = std::function<void(ShareLogLevel, const QString&)>;

  // `log` empty: the program's appLog.
  explicit FileShareServer(Options options, Log log = {}, QObject* parent = nullptr);
  explicit FileShareServer(QObject* parent = nullptr) : FileShareServer(Options{}, {}, parent) {}
  ~FileShareServer() override;

  // Follows `context` (not owned; it must outlive the server or be destroyed first): its login
  // state (the first evaluation is queued right away), its overlay address. A later attach
  // replaces the earlier one.
  void attach(FileShareContext* context);

  // Starts or stops so that the share runs exactly while the switch is on and a login is held.
  void apply();
  // Creates and starts the listener if there is none. A running share keeps its folder.
  void start();
  // Closes the listener and every connection it accepted, downloads included, and gives up the
  // answers being made. Returns at once: it waits for no listing (a folder on a mount that
  // stopped answering included); those end on their own.
  void stop();

  bool isRunning() const { return running_; }
  // Running, and someone can reach it: an overlay address is known (or loopback is served).
  bool isServing() const;
  QString errorMessage() const { return errorMessage_; }  // empty: none
  std::uint16_t port() const;                            // the bound port while running
  // The chosen folder, or the default one when none was chosen.
  QString directoryPath() const;
  static QString defaultShareDirectory();
  void ensureDirectory() const;

 signals:
  void runningChanged(bool running);
  void errorMessageChanged(const QString& message);

 private:
  void log(ShareLogLevel level, const QString& message) const;
  void setRunning(bool running);
  void setErrorMessage(const QString& message);
  void listenerFailed(const QString& reason);
  QString failureText(const QString& reason) const;

  Options options_;
  Log log_;
  QPointer<FileShareContext> context_;
  QMetaObject::Connection loginConnection_, addressConnection_;
  bool lastLoginHeld_ = false;
  bool loginSeen_ = false;
  std::unique_ptr<FileShareHttpServer> listener_;
  bool running_ = false;
  QString errorMessage_;
};

}  // namespace veltrune::fileshare
