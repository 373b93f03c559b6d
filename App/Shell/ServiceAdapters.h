/*
 * Lets the screens work against the ports while the services hold the state. Neither adapter keeps
 * a copy: a getter asks its service at the moment of the call, so what a screen read earlier may
 * be out of date until it reads again after a signal. Remote desktop has a single service behind
 * it, while file sharing is split, with the switch and the chosen folder in the context and the
 * running state, path, port and error in the server.
 */
#pragma once
// The screens' ports over the two member services: the remote-desktop service (for the tray
// panel and the remote-desktop page) and the file-share server with its settings (for the tray
// panel and the file-share page). Calls go through unchanged; signals are forwarded.
//
// Threads: main thread only. The services must outlive their adapters.

#include "App/FileShare/FileShareContext.h"
#include "App/FileShare/FileShareServer.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "App/Screens/Models/Ports.h"

namespace veltrune::screens {

class RemoteDesktopAdapter : public RemoteDesktopPort {
  Q_OBJECT
 public:
  explicit RemoteDesktopAdapter(rd::RemoteDesktopService& service, QObject* parent = nullptr);
  // The one getter that translates: the port has its own HostStatus, so the service's kind is
  // mapped to it case by case.
  HostStatus status() const override;
  // Passes on just whether a reason exists, not the reason itself.
  bool hasStoppedReason() const override { return service_.stoppedReason().has_value(); }
  QString statusText() const override { return service_.statusText(); }
  std::optional<QString> statusDetail() const override { return service_.statusDetail(); }
  std::optional<QString> bindAddress() const override { return service_.bindAddress(); }
  QString pin() const override { return service_.pin(); }
  void setPin(const QString& pin) override { service_.setPin(pin); }
  void copyPin() override { service_.copyPin(); }
  void saveFixedPin() override { service_.saveFixedPin(); }
  void regeneratePin() override { service_.regeneratePin(); }
  void setPinFixed(bool fixed) override { service_.setPinFixed(fixed); }
  bool hasScreenPermission() const override { return service_.hasScreenPermission(); }
  bool hasInputPermission() const override { return service_.hasInputPermission(); }
  QString screenPermissionState() const override { return service_.screenPermissionState(); }
  QString inputPermissionState() const override { return service_.inputPermissionState(); }
  std::optional<QString> permissionWarning() const override { return service_.permissionWarning(); }
  bool canRecheck() const override { return service_.canRecheck(); }
  std::optional<QString> recheckNote() const override { return service_.recheckNote(); }
  void requestPermissions() override { service_.requestPermissions(); }
  void setPermissionsWatched(bool watched) override { service_.setPermissionsWatched(watched); }
  std::optional<QString> errorMessage() const override { return service_.errorMessage(); }
  void requestRestart() override { service_.requestRestart(); }

 private:
  // Not owned. Qt drops the signal connection when either side is destroyed, but this reference
  // would dangle, and the getters use it unchecked.
  rd::RemoteDesktopService& service_;
};

class FileShareAdapter : public FileSharePort {
  Q_OBJECT
 public:
  FileShareAdapter(fileshare::FileShareServer& server, fileshare::FileShareContext& context, QObject* parent = nullptr);
  bool isRunning() const override { return server_.isRunning(); }
  bool isServing() const override { return server_.isServing(); }
  void apply() override { server_.apply(); }
  void start() override { server_.start(); }
  void stop() override { server_.stop(); }
  bool shareEnabled() const override { return context_.shareEnabled(); }
  // Writes to the context and calls nothing on the server; apply, start and stop are separate
  // calls for the screen to make.
  void setShareEnabled(bool on) override { context_.setShareEnabled(on); }
  void setChosenDirectory(const QString& path) override { context_.setChosenDirectory(path); }
  // Asked of the server although setChosenDirectory writes to the context, so this adapter does
  // not itself promise that a path just set is the one read back.
  QString directoryPath() const override { return server_.directoryPath(); }
  int port() const override { return server_.port(); }
  QString errorMessage() const override { return server_.errorMessage(); }

 private:
  fileshare::FileShareServer& server_;
  fileshare::FileShareContext& context_;
};

}  // namespace veltrune::screens
