#pragma once
// What the screens need of the program's models, as small interfaces. The program's shell hands
// the screens adapters over the real models (AppModel, NetworkModel, the installer, SsoService,
// the API client, the remote-desktop service, the file-share server; App/Shell/ModelAdapters.h
// and ServiceAdapters.h); tests hand them fakes.
//
// Threads: every call and every signal on the main thread. Completions of AccountApi may run on
// any thread; the screens move them to the main thread themselves.

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Core/ApiError.h"
#include "App/Core/AppPage.h"
#include "App/Network/NetworkRules.h"
#include "App/Network/Subnet.h"
#include "Records/Records.h"

namespace veltrune::screens {

// The main window's pages (the application model's), in sidebar order.
using veltrune::AppPage;
// The page's title: the sidebar's text and the window's title.
QString pageTitle(AppPage page);
// The symbol image in front of the title.
QString pageSymbol(AppPage page);

// The application model: the login held and the main window's page.
class AppModelPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool hasLogin() const = 0;
  // The login's user name when not empty, else the remembered login name.
  virtual QString displayName() const = 0;
  // The login's e-mail; "" while logged out.
  virtual QString userEmail() const = 0;
  virtual AppPage page() const = 0;
  virtual void setPage(AppPage page) = 0;
  // Stores the login, publishes it and sets the page to home.
  virtual void login(const LoginData& data) = 0;
  // The program's logout: the automatic connect stops, the tunnel goes down and the account's
  // members are forgotten, then the stored login and the API token go.
  virtual void logout() = 0;

 signals:
  void loginChanged();
  void pageChanged();
};

// The network model as the screens see it.
class NetworkPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual network::TunnelStatus status() const = 0;
  virtual std::optional<QString> nodeName() const = 0;
  virtual QString nodeTypeText() const = 0;
  virtual QString onlineDurationText() const = 0;
  virtual std::optional<QString> overlayAddress() const = 0;
  virtual quint64 uploadBytes() const = 0;
  virtual quint64 downloadBytes() const = 0;
  virtual std::optional<QString> networkErrorMessage() const = 0;
  virtual const std::vector<network::MemberCard>& members() const = 0;
  virtual bool isMembersLoading() const = 0;
  virtual std::optional<QString> membersErrorMessage() const = 0;
  virtual bool isConnected() const = 0;
  virtual QString statusText() const = 0;
  virtual bool canToggleConnection() const = 0;
  // This machine's networks, the tunnel's own device left out.
  virtual std::vector<network::InterfaceSubnet> localSubnets() const { return network::localIPv4Subnets(); }

  virtual void connectTunnel() = 0;
  virtual void disconnectTunnel() = 0;
  virtual void autoConnect() = 0;
  virtual void refreshMembers() = 0;

 signals:
  // Status, node, address, traffic, error text or the toggle's availability changed.
  void stateChanged();
  // The members list, its loading flag or its error changed.
  void membersChanged();
  // Member `index` of members() changed in place (a probe result); the rest of the list did not.
  void memberChanged(int index);
};

// The tunnel daemon's installer (the system-extension installer of the design).
class InstallerPort : public QObject {
  Q_OBJECT
 public:
  enum class State { failed, idle, activating, needsApproval, disabled, activated };
  using QObject::QObject;
  virtual State state() const = 0;
  // The user-facing sentence of the failed state.
  virtual QString failureMessage() const = 0;
  virtual void activate() = 0;
  // Where the Mac opened its extension settings: start the daemon or open the desktop's settings.
  virtual void openExtensionSettings() = 0;

 signals:
  void stateChanged();
};

// The enterprise sign-on service.
class SsoPort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool isWaiting() const = 0;
  virtual void setWaiting(bool waiting) = 0;
  virtual bool isBusy() const = 0;
  virtual std::optional<QString> errorMessage() const = 0;
  virtual void clearErrorMessage() = 0;
  virtual std::optional<QString> platform() const = 0;
  // The authorization address while waiting, when no browser could be opened for it.
  virtual std::optional<QString> browserLink() const { return std::nullopt; }
  virtual int tabRequests() const = 0;
  virtual QString org() const = 0;
  virtual void setOrg(const QString& org) = 0;
  virtual void clearPendingState() = 0;
  virtual void start(const QString& org) = 0;

 signals:
  // Any published field changed (busy, error, platform, org).
  void changed();
  void waitingChanged(bool waiting);
  void tabRequestsChanged();
};

// The management-API calls the screens make themselves. Completions may run on any thread.
class AccountApi {
 public:
  virtual ~AccountApi() = default;
  virtual void login(const std::string& email, const std::string& password,
                     const std::string& passCode, int maxRetries,
                     std::function<void(api::ApiResult<LoginData>)> completion) = 0;
  virtual void registerAccount(const std::string& username, const std::string& email,
                               const std::string& password, const std::string& recommendCode,
                               int maxRetries,
                               std::function<void(api::ApiResult<api::Done>)> completion) = 0;
  virtual void fetchNotes(std::function<void(std::vector<std::string>)> completion) = 0;
};

// The remote-desktop host service, for the tray panel and the remote-desktop page.
class RemoteDesktopPort : public QObject {
  Q_OBJECT
 public:
  enum class HostStatus { stopped, starting, listening, failed };
  using QObject::QObject;
  virtual HostStatus status() const = 0;
  virtual bool hasStoppedReason() const = 0;
  virtual QString statusText() const = 0;
  // The line under the status text, when there is one.
  virtual std::optional<QString> statusDetail() const = 0;
  // The address the host listens on: the overlay address in the overlay-only mode (absent while
  // there is none), otherwise absent (all interfaces).
  virtual std::optional<QString> bindAddress() const = 0;
  virtual QString pin() const = 0;
  // The PIN field's text as typed (used at the host's next start unless saved).
  virtual void setPin(const QString& pin) = 0;
  virtual void copyPin() = 0;
  virtual void saveFixedPin() = 0;
  virtual void regeneratePin() = 0;
  // Follows the fixed-PIN setting: keeps the shown PIN when turned on, draws a new one when off.
  virtual void setPinFixed(bool fixed) = 0;
  // A viewer can see this screen / control this machine.
  virtual bool hasScreenPermission() const = 0;
  virtual bool hasInputPermission() const = 0;
  // The permission rows' state texts: "可用", or why not.
  virtual QString screenPermissionState() const = 0;
  virtual QString inputPermissionState() const = 0;
  // What is missing and what to do, while something is.
  virtual std::optional<QString> permissionWarning() const = 0;
  // Whether "重新检测" could find something else here.
  virtual bool canRecheck() const = 0;
  // Said after a check that found what the one before found.
  virtual std::optional<QString> recheckNote() const = 0;
  // Looks at the session and the display again ("重新检测").
  virtual void requestPermissions() = 0;
  // A page that shows the permissions is on screen (true) or gone (false): while one is, the
  // service keeps the permission rows current.
  virtual void setPermissionsWatched(bool watched) = 0;
  // The last refusal or failure, in red under the host card.
  virtual std::optional<QString> errorMessage() const = 0;
  // The page's and the tray's switches: the host restarts at once, without the back-off that
  // follows a fault.
  virtual void requestRestart() = 0;

 signals:
  void changed();
};

// The file-share server and the share's settings, for the tray panel and the file-share page.
class FileSharePort : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool isRunning() const = 0;
  // Running and reachable: the tunnel has given this machine its overlay address, the only
  // address the share answers on.
  virtual bool isServing() const = 0;
  // Starts the server when the share is on and a login is held, stops it otherwise.
  virtual void apply() = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The share's switch and the folder the user chose (the settings the server follows).
  virtual bool shareEnabled() const = 0;
  virtual void setShareEnabled(bool on) = 0;
  virtual void setChosenDirectory(const QString& path) = 0;
  // The folder served: the chosen one, else the default one.
  virtual QString directoryPath() const = 0;
  virtual int port() const = 0;
  // Why the server could not listen; empty when it could.
  virtual QString errorMessage() const = 0;

 signals:
  void runningChanged();
  // The switch, the folder, the overlay address or the failure text changed.
  void changed();
};

// Whether the desktop opened what it was given: called once, on the main thread, at once or
// after the opener has answered (which may be seconds later).
using OpenDone = std::function<void(bool opened)>;

// What the screens ask of the desktop.
class DesktopActions {
 public:
  virtual ~DesktopActions() = default;
  // Opens an address in the default browser without waiting for it. Only http and https are
  // opened; anything else (and an address that does not parse) is refused. `done` hears false
  // when nothing was opened (refused, or no browser is set up); screens go through openOrTell
  // (Style/OpenOrTell.h).
  virtual void openUrl(const QString& address, OpenDone done) = 0;
  // Shows a local folder (an absolute path) in the file manager without waiting for it; `done`
  // hears false when nothing showed it (a relative path, or no file manager is set up).
  virtual void openFolder(const QString& path, OpenDone done) = 0;
  // Clears the clipboard, then puts `text` on it as plain text.
  virtual void copyText(const QString& text) = 0;
  // Brings the program forward and shows the main window.
  virtual void showMainWindow() = 0;
  // Ends the program at once, without a question.
  virtual void quit() = 0;
};

}  // namespace veltrune::screens
