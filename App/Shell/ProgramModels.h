#pragma once
// What the program's shell needs of the long-lived models that other areas of the program
// provide: the extension installer and the network model (App/Network), the file-share server
// (App/FileShare) and the remote-desktop service (App/RemoteDesktop). Each area implements its
// interface (or wraps its model in a small adapter) and the program's wiring hands the instances
// to VeltruneApp; a missing one is skipped, so the program runs with whatever exists.
//
// Threads: main thread only. Every instance lives as long as the application object.

#include <QObject>
#include <memory>

namespace veltrune {

class AppModel;

// SystemExtensionInstaller: starts the daemon's unit.
class ExtensionInstallerControl {
 public:
  virtual ~ExtensionInstallerControl() = default;
  virtual QObject* model() = 0;   // the installer itself, for the screens
  virtual void activate() = 0;    // once per process, from the start-up task
};

// NetworkModel.
class NetworkControl {
 public:
  virtual ~NetworkControl() = default;
  virtual QObject* model() = 0;
  // Connects as soon as the extension reports itself active (a restored login at start).
  virtual void autoConnectWhenReady() = 0;
  // Connects now (after a single sign-on).
  virtual void autoConnect() = 0;
  // The session-expiry sequence, called in this order.
  virtual void cancelAutoConnect() = 0;
  virtual void disconnect() = 0;
  virtual void resetAccountState() = 0;
};

// FileShareServer: follows the login state once attached.
class FileShareControl {
 public:
  virtual ~FileShareControl() = default;
  virtual QObject* model() = 0;
  virtual void attach(AppModel& app) = 0;
};

// RemoteDesktopService: starts its one-second coordination once attached. `network` may be null
// when the program runs without a network model.
class RemoteDesktopControl {
 public:
  virtual ~RemoteDesktopControl() = default;
  virtual QObject* model() = 0;
  virtual void attach(NetworkControl* network, AppModel& app) = 0;
};

// The five long-lived models; VeltruneApp owns them for the life of the process.
struct ProgramModels {
  std::unique_ptr<ExtensionInstallerControl> installer;
  std::unique_ptr<AppModel> app;  // required
  std::unique_ptr<NetworkControl> network;
  std::unique_ptr<FileShareControl> fileShare;
  std::unique_ptr<RemoteDesktopControl> remoteDesktop;
};

}  // namespace veltrune
