#pragma once
// Makes sure the tunnel daemon runs: its systemd unit is enabled and started (through polkit
// where the policy asks the user), and its state is published for the screens and the
// auto-connect. It never copies or installs a program.
//
// Threads: main thread only. The program calls refreshStatus() whenever it becomes active.

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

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

  const State& state() const { return state_; }
  bool hasSubmittedUpgrade() const { return hasSubmittedUpgrade_; }

  void activate();
  void refreshStatus();
  // Where the user allows the daemon: start it through polkit (the settings pane of the design).
  void openExtensionSettings();

  // The user message of a failed activation.
  static QString failureMessage(const ServiceFailure& failure);

 signals:
  void stateChanged(const veltrune::network::SystemExtensionInstaller::State& state);

 private:
  void setState(State state);
  void onActivationFinished(std::optional<ServiceFailure> failure);
  void onProperties(std::optional<UnitState> unit, std::optional<ServiceFailure> failure);
  void submitUpgradeOnce();

  ServiceManager* services_;
  State state_;
  bool jumpAfterApproval_ = false;
  bool hasSubmittedUpgrade_ = false;
  std::optional<QString> pendingFailure_;
};

}  // namespace veltrune::network
