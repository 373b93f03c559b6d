#pragma once
// The host side's coordinator: decides whether this machine offers its screen to the network,
// owns the running host (at most one) and the one being stopped, holds failed starts back (5, 15,
// 30, 60 s), keeps the PIN and the permission flags, and publishes the host's state for the
// remote-desktop page and the tray panel.
//
// A coordination step runs when something it reads changes: the host switch or the overlay-only
// setting, the network (its status and address), the login, a host's report, a stop that
// completes. Only two things are waited out by time, each with one single-shot timer armed for
// its deadline: a stop that has not completed (given up after 5 s) and the back-off after a
// failure. With no host, nothing stopping and no back-off running, no timer runs. The input
// permission is asked again every 2 s only while a page shows it (setPermissionsWatched), and
// at every start of a host; the whole display is looked at when the service is made and when
// the user asks for it (requestPermissions).
//
// Threads: main thread only. A look at the display runs on a worker thread (its server may take
// long to answer, or never; the look gives up after a bound) and its answer is applied on the
// main thread, unless the service has gone by then; one look runs at a time. Host reports arrive
// queued on the main thread and are applied in arrival order. Nothing here keeps the network or
// login state alive: both are watched through
// guarded pointers and read as "down" / "logged out" once gone.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "App/Core/LogEntry.h"
#include "App/RemoteDesktop/HostPermissions.h"
#include "App/RemoteDesktop/HostServer.h"

namespace veltrune {
class AppSettings;
}

namespace veltrune::rd {

namespace test {
class ServiceFixture;
}

// What the service reads of the network model.
class HostNetworkState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool isConnected() const = 0;
  // This machine's overlay address while the network model knows it.
  virtual std::optional<QString> overlayAddress() const = 0;
 signals:
  void changed();
};

// What the service reads of the application model.
class HostLoginState : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual bool isLoggedIn() const = 0;
 signals:
  void changed();
};

// One listening period of a host: a HostServer in the program, a scripted fake in tests. The
// service sets the six callbacks before start(); they run on the main thread, queued. stop()'s
// completion runs once the listening port is free. Destroying a host stops it first.
class HostHandle {
 public:
  virtual ~HostHandle() = default;
  virtual void start() = 0;
  virtual void stop(std::function<void()> completion) = 0;

  std::function<void(const HostStatus&)> onStatusChange;
  std::function<void(const std::vector<ConnectedClient>&)> onClientsChange;
  std::function<void(const StreamStats&)> onStatsChange;
  std::function<void(const std::string& endpoint, const std::string& reason)> onViewerRejected;
  std::function<void(const std::string& name)> onViewerConnected;
  std::function<void(const std::string& name)> onViewerDisconnected;
};

using HostFactory = std::function<std::unique_ptr<HostHandle>(const HostSettings&)>;

// A HostServer built from `dependencies`.
HostFactory hostFactory(HostDependencies dependencies);
// A HostServer with the system's capture, encoder and input.
HostFactory systemHostFactory();

// Everything the service takes from the program; tests swap any of it.
struct RemoteDesktopServiceDependencies {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  HostFactory makeHost;                      // default: systemHostFactory()
  Clock clock;                               // default: the monotonic clock
  std::shared_ptr<HostPermissions> permissions;  // default: the checks of this session
  // Settings of one listening period from the PIN and bind address; default reads the host's
  // environment afresh (hostSettingsFromEnvironment).
  std::function<HostSettings(std::string pin, std::optional<std::string> bindAddress)> hostSettings;
  // Default: core's notify() with the service's settings.
  std::function<void(const QString& title, const QString& body)> notify;
  std::function<void(LogEntry::Level, const QString&)> log;                // default: appLog
  std::function<void(const QString&)> copyText;  // default: clears the clipboard, puts text
  std::function<std::string()> randomPin;        // default: the secure uniform draw
  // How often the input permission is asked while a page shows it.
  std::chrono::milliseconds permissionInterval{2000};
};

class RemoteDesktopService : public QObject {
  Q_OBJECT

 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using TimePoint = std::chrono::steady_clock::time_point;

  using Dependencies = RemoteDesktopServiceDependencies;

  // The texts of stoppedReason with a meaning of their own.
  static const QString kOverlayWaitText;  // "已勾选仅允许组网内访问，连上组网后自动开始监听。"
  static const QString kRebindText;       // "正在重新绑定监听地址。"
  // Seconds a failed host waits before the next start, by the number of faults (1, 2, 3, 4+).
  static constexpr int kBackOffSeconds[4] = {5, 15, 30, 60};
  static constexpr double kStopPatienceSeconds = 5.0;

  // `settings` must outlive the service.
  explicit RemoteDesktopService(AppSettings& settings, Dependencies dependencies = {},
                                QObject* parent = nullptr);
  ~RemoteDesktopService() override;

  // Watches both (guarded; either may go away) and the host settings, and runs one step at once;
  // from then on a change of any of them runs a step. Null `network` reads as "network down, no
  // address".
  void attach(HostNetworkState* network, HostLoginState* app);

  // One coordination step: stop, wait, start or rebind as the switch, the login, the network and
  // a pending restart request say. Arms the wake-up for a stop or a back-off to wait out.
  void coordinate();

  // When the service will step on its own next (a stop to give up on, a back-off to end), on the
  // service's clock; nothing while it waits for no time.
  std::optional<std::chrono::steady_clock::time_point> nextWake() const;

  // A setting the host depends on changed: the next step restarts the host, without back-off.
  // Sets restartRequested, consecutiveFaults = 0, faultedAt = none, in this order, then coordinates.
  void requestRestart();

  // Published state.
  const HostStatus& status() const { return status_; }
  const std::vector<ConnectedClient>& viewers() const { return viewers_; }
  const StreamStats& stats() const { return stats_; }
  const QString& pin() const { return pin_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  // A viewer can see this screen / control this machine.
  bool hasScreenPermission() const { return display_.screen(); }
  bool hasInputPermission() const { return hasInputPermission_; }
  const std::optional<QString>& stoppedReason() const { return stoppedReason_; }

  // The page's PIN field edits the published PIN directly; the edit lasts until the next
  // publication of currentPin() (a start, a save, a switch of the fixed-PIN toggle).
  void setPin(const QString& pin);

  // What a restart request clears and the back-off counts.
  bool restartRequested() const { return restartRequested_; }
  int consecutiveFaults() const { return consecutiveFaults_; }
  std::optional<TimePoint> faultedAt() const { return faultedAt_; }

  // While the host listens in a session whose screen cannot be read, the caption and detail say
  // that viewers will be refused; where input cannot be posted, the detail says viewers can only
  // watch.
  QString statusText() const;
  std::optional<QString> statusDetail() const;
  // The address the host should listen on: the overlay address in the overlay-only mode (which
  // may be absent), otherwise none (all interfaces).
  std::optional<QString> bindAddress() const;

  // PIN.
  bool hasValidFixedPin() const;
  // The saved fixed PIN when valid, else this run's random PIN (drawn on first need).
  QString currentPin();
  void copyPin();
  void regeneratePin();
  void saveFixedPin();
  void setPinFixed(bool fixed);

  // Permissions: what is missing on this machine, and what to do about it.
  // The two rows' state: "可用", or why not.
  QString screenPermissionState() const;
  QString inputPermissionState() const;
  // The first thing missing (the screen before input) and what to do; none while both work.
  std::optional<QString> permissionWarning() const;
  // Whether looking again could find something else: not for the environment of this process
  // (a Wayland session, no display named), which only a new login changes.
  bool canRecheck() const;
  // Looks at the session and the display afresh ("重新检测"), off the main thread, and logs what
  // it found once it answers. Asked while a look is under way, it waits for that one's answer.
  void requestPermissions();
  // A look at the display is under way (the first one starts with the service).
  bool isCheckingDisplay() const { return checkInFlight_; }
  // After a look that found what the one before found: says so, with the time of day.
  const std::optional<QString>& recheckNote() const { return recheckNote_; }
  void refreshInputPermission();
  // A page that shows the permissions is on screen (true) or gone (false). While one is, the
  // input permission is asked again every permissionInterval, so a grant shows within that time;
  // it is asked at once when watching begins.
  void setPermissionsWatched(bool watched);
  bool permissionsWatched() const { return permissionTimer_.isActive(); }

  // For tests and the tray: whether a host exists / is stopping.
  bool hasServer() const { return server_ != nullptr; }
  bool hasStoppingServer() const { return stoppingServer_ != nullptr; }
  const std::optional<QString>& boundAddress() const { return boundAddress_; }

 signals:
  // Any published value or caption input changed.
  void changed();

 private:
  // Written only through requestRestart() and the coordination step; the service's tests set
  // them directly to start a step from a given state.
  friend class test::ServiceFixture;
  void setRestartRequested(bool value) { restartRequested_ = value; }
  void setConsecutiveFaults(int value) { consecutiveFaults_ = value; }

  // A row's state outside an X11 session; none in one.
  std::optional<QString> noServerState() const;
  // Starts a look at the display unless one is under way; `asked`: by the user, who is told.
  void lookAtDisplay(bool asked);
  void displayLooked(const DisplayCheck& found);
  void startServer();
  void stopServer();
  void retireServer();
  bool isWaitingForStop();
  bool isRetryDue();
  // Queues one step (several requests before it runs make one step).
  void scheduleStep();
  // Starts the wake-up timer for the nearest deadline still ahead, or stops it.
  void armWake();

  void applyStatus(HostHandle* from, const HostStatus& report);
  void applyClients(HostHandle* from, const std::vector<ConnectedClient>& clients);
  void applyStats(HostHandle* from, const StreamStats& stats);
  void stopCompleted(HostHandle* host);
  void dropHost(HostHandle* host);

  void publishStatus(HostStatus status);
  void publishViewers(std::vector<ConnectedClient> viewers);
  void publishStats(StreamStats stats);
  void publishPin(const QString& pin);
  void publishError(std::optional<QString> message);
  void setStoppedReason(std::optional<QString> reason);
  void log(LogEntry::Level level, const QString& text);
  QString newSessionPin();

  AppSettings& settings_;
  Dependencies deps_;

  HostStatus status_;
  std::vector<ConnectedClient> viewers_;
  StreamStats stats_;
  QString pin_;
  std::optional<QString> errorMessage_;
  bool hasInputPermission_ = false;
  DisplayCheck display_;  // the session and display as last looked at
  std::optional<QString> recheckNote_;
  bool checkInFlight_ = false;
  bool recheckAsked_ = false;  // the user asked during the look under way

  // Every host not yet finished: the current one, the stopping one, and any whose stop was given
  // up on (kept until its completion, since destroying a host waits for it to stop).
  std::vector<std::unique_ptr<HostHandle>> hosts_;
  HostHandle* server_ = nullptr;
  HostHandle* stoppingServer_ = nullptr;
  std::optional<TimePoint> stoppingSince_;
  QTimer permissionTimer_;
  QPointer<HostNetworkState> network_;
  QPointer<HostLoginState> app_;
  bool attached_ = false;
  bool stepQueued_ = false;
  // Single shot, for the nearest of: the end of the stop patience, the end of the back-off.
  QTimer wake_;
  std::optional<QString> stoppedReason_;
  bool restartRequested_ = false;
  std::optional<QString> boundAddress_;
  bool wasNetworkRunning_ = false;
  int consecutiveFaults_ = 0;
  std::optional<TimePoint> faultedAt_;
  std::optional<QString> sessionPin_;
};

}  // namespace veltrune::rd
