#pragma once
// The program's one management-API client, wired to the main thread: its session-expired call
// (made on the HTTP worker) arrives as sessionExpired() on the main thread.

#include <QObject>
#include <memory>

#include "App/Core/ApiClient.h"

namespace veltrune {

class AppSettings;

class ApiBridge : public QObject {
  Q_OBJECT
 public:
  explicit ApiBridge(QObject* parent = nullptr) : QObject(parent) {}

  // For APIClientOptions::onSessionExpired: callable from any thread; emits sessionExpired() on
  // the main thread while this bridge is alive. Make it on the main thread.
  std::function<void()> sessionExpiredForwarder();

  // A client from the configuration (file and environment) and the curl HTTP layer, with this
  // device's identifier from `settings` and the expiry forwarded to this bridge. Throws
  // std::runtime_error with the reason when the configuration cannot be used. Main thread.
  std::unique_ptr<api::APIClient> makeConfiguredClient(AppSettings& settings);

 signals:
  void sessionExpired();
};

}  // namespace veltrune
