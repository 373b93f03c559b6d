#pragma once
// The program's long-lived models, made here by type and wired to each other: the login and the
// application model, single sign-on, the daemon's installer and control client, the program's one
// TCP prober, the network model, the file share and the remote-desktop service. The window, the
// tray and the screens' adapters take them from here as they are; nothing is cast back.
//
// What one model follows of another is set up here as well: a completed login tells the network
// model, a sign-on connects, the share serves the tunnel's overlay address and follows the login,
// the remote-desktop service follows the network and the login, the tunnel log level follows the
// shared settings file.
//
// Threads: main thread only. Made once per process after the application object; kept until the
// event loop has ended.

#include <memory>

#include "App/Core/AppModel.h"
#include "App/Core/LoginManager.h"
#include "App/Core/SsoService.h"
#include "App/FileShare/AppFileShareContext.h"
#include "App/FileShare/FileShareServer.h"
#include "App/Network/NetworkModel.h"
#include "App/Network/ProfileControl.h"
#include "App/Network/ServiceManager.h"
#include "App/Network/SystemExtensionInstaller.h"
#include "App/Network/TcpProbe.h"
#include "App/Network/TunnelLogLevelWatch.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "Platform/Desktop/DesktopOpener.h"

namespace veltrune {

class ProgramModels {
 public:
  // The parts of the system a test puts in place; each one left unset is the program's own.
  struct Seams {
    // The daemon's control client. Default: the daemon's socket (/run/packetmoor/control.sock, or
    // the one VELTRUNE_CONTROL_SOCKET names for the local run).
    std::unique_ptr<network::ProfileControl> profiles;
    // What brings the daemon up. Default: its systemd unit; with VELTRUNE_CONTROL_SOCKET a daemon
    // started by hand, which counts as running while its socket exists.
    std::unique_ptr<network::ServiceManager> services;
    // The network model's clocks and delays.
    network::NetworkTimings networkTimings;
    // The remote-desktop service's hosts, clock, permission checks, notifications and clipboard.
    rd::RemoteDesktopService::Dependencies remoteDesktop;
    // The share's port and limits. The address behind its listings' footer is the deployment's
    // website unless set here.
    fileshare::FileShareServer::Options fileShare;
    // Where links, the sign-on's authorization page and folders open. Default: the desktop's
    // opener, xdg-open.
    std::unique_ptr<desktop::DesktopOpener> desktop;
    // Where a sign-on's authorization address opens. Default: the desktop's opener above, for
    // https only.
    SsoService::UrlOpener openUrl;
    // Seconds since 1970 for the login and the sign-on. Default: the system clock.
    LoginManager::Clock now;
  };

  // `settings` and `client` outlive this object.
  ProgramModels(AppSettings& settings, api::APIClient& client, Seams seams = {});
  ~ProgramModels();
  ProgramModels(const ProgramModels&) = delete;
  ProgramModels& operator=(const ProgramModels&) = delete;

  // The start-up task's once-per-process steps, in this order: the daemon's unit is brought up,
  // the share starts following the login, the remote-desktop service starts coordinating, and a
  // login restored at start connects as soon as the daemon is ready. Later calls do nothing.
  void startServices();
  bool servicesStarted() const { return servicesStarted_; }

  // The program's one logout (the account menu, an expired session): the automatic connect stops,
  // the tunnel goes down and the account's members are forgotten, then the stored login and the
  // token go.
  void logout();

  // The desktop's opener, shared by the screens and the sign-on.
  desktop::DesktopOpener& desktopOpener() { return *desktop_; }

  AppSettings& settings;
  api::APIClient& client;

 private:
  // Made before the models that read them, gone after them.
  std::unique_ptr<desktop::DesktopOpener> desktop_;
  std::unique_ptr<network::ProfileControl> profiles_;
  std::unique_ptr<rd::HostNetworkState> hostNetwork_;
  std::unique_ptr<rd::HostLoginState> hostLogin_;
  bool servicesStarted_ = false;
  // Keeps the tunnel log level that the network model hands to the daemon in step with the
  // shared settings file.
  network::TunnelLogLevelWatch tunnelLogLevel_;

 public:
  LoginManager logins;
  AppModel app;
  network::SystemExtensionInstaller installer;
  // The program's one prober: the member probes, the site sheet and the diagnosis share its cap.
  network::TcpProber prober;
  network::NetworkModel network;
  SsoService sso;
  fileshare::AppFileShareContext shareContext;
  fileshare::FileShareServer share;
  rd::RemoteDesktopService remoteDesktop;
};

}  // namespace veltrune
