#pragma once
// Makes sure the tunnel daemon runs: its systemd unit is enabled and started (through polkit
// where the policy asks the user), and its state is published for the screens and the
// auto-connect. It never copies or installs a program.
//
// Activation first asks systemd what the unit lacks and asks for only that: a unit that is
// enabled and running is reported activated without any call that needs authorization, so a
// start of the program asks the user nothing. Once per run, when the daemon says the program
// file it runs from was replaced (a package upgrade), the unit is restarted so the installed
// version runs.
//
// Threads: main thread only. The program calls refreshStatus() whenever it becomes active, and
// daemonAnswered() whenever a daemon answers on its control socket.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "App/Network/NetworkRules.h"
#include "App/Network/ProfileControl.h"
#include "App/Network/ServiceManager.h"

namespace veltrune::network {

class SystemExtensionInstaller : public QObject {
  Q_OBJECT
 public:
  enum class Kind { failed, idle, activating, needsApproval, disabled, activated };
  struct State {
    Kind kind = Kind::idle;
    QString message;  // the user message of `failed`
    bool operator==(const State&) const = default;
  };

  // `services` is owned by the caller (or by this object when it has no parent).
  explicit SystemExtensionInstaller(ServiceManager* services, QObject* parent = nullptr);
  // The program's log (the logs page), for what the user asked for by hand; the installer's other
  // lines go to the journal only. Default: none.
  void setLog(std::function<void(StoreLevel, const std::string&)> log) { log_ = std::move(log); }

  const State& state() const { return state_; }
  bool hasSubmittedUpgrade() const { return hasSubmittedUpgrade_; }

  void activate();
  void refreshStatus();
  // A daemon answered on the control socket (maybe started outside the program, after the user
  // dismissed the password prompt): the unit's state is asked again, so the waiting auto-connect
  // follows. `programReplaced`: that daemon runs from a program file that has been replaced since.
  void daemonAnswered(bool programReplaced);
  // Calls daemonAnswered() whenever a daemon answers through `profiles` (which must outlive this).
  void followDaemon(ProfileControl& profiles);
  // Where the user allows the daemon (the settings pane of the design): the help sheet's button
  // enables and starts it through polkit. A failure is the user's answer: the state turns failed
  // with its message (the sheet shows it), the program's log gets it too, and it stays until the
  // unit runs or the user activates again.
  void openExtensionSettings();

  // The user message of a failed activation.
  static QString failureMessage(const ServiceFailure& failure);

 signals:
  void stateChanged(const veltrune::network::SystemExtensionInstaller::State& state);

 private:
  void setState(State state);
  // Enables and starts the unit as far as it lacks that; `done` with the first failure, if any.
  void bringUp(ServiceManager::Done done);
  void onActivationFinished(std::optional<ServiceFailure> failure);
  // After the approval prompt: ask once more, as the design jumps to the settings pane; a failure
  // leaves the unit's own state.
  void askAgain();
  void onProperties(std::optional<UnitState> unit, std::optional<ServiceFailure> failure);
  // The unit runs: an earlier try's failure is over, and an upgrade waiting for it is submitted.
  void becomeActivated();
  void submitUpgradeOnce();

  ServiceManager* services_;
  State state_;
  bool jumpAfterApproval_ = false;
  bool hasSubmittedUpgrade_ = false;  // the one restart of the run was asked for
  bool programReplaced_ = false;      // as the daemon last said
  std::optional<QString> pendingFailure_;
  // The message of the help sheet's button's last failure, while it stands.
  std::optional<QString> startFailure_;
  std::function<void(StoreLevel, const std::string&)> log_;
};

}  // namespace veltrune::network
