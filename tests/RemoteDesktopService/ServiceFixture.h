#pragma once
// A RemoteDesktopService over fakes: hosts that report only what the test says, a clock the test
// moves, network and login states the test sets, a session the test chooses, notifications, log
// and clipboard that record. The settings live in a temporary store with a fake keychain.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "App/Core/AppSettings.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "tests/RemoteDesktopService/DisplayChecks.h"
#include "tests/Support/QtWait.h"

namespace veltrune::rd::test {

using namespace std::chrono_literals;

// Waits for what must come run the event loop (tests/Support/QtWait.h).
using veltrune::testing::processEventsFor;
using veltrune::testing::processEventsUntil;

inline void runQueued() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

struct HostRegistry {
  std::vector<class FakeHost*> created;
  std::set<const FakeHost*> alive;
};

class FakeHost final : public HostHandle {
 public:
  FakeHost(HostRegistry& registry, HostSettings settings) : registry_(registry), settings(std::move(settings)) {
    registry_.created.push_back(this);
    registry_.alive.insert(this);
  }
  ~FakeHost() override { registry_.alive.erase(this); }
  void start() override { started = true; }
  void stop(std::function<void()> completion) override {
    ++stops;
    pendingCompletion = std::move(completion);
  }
  // The host has released its port.
  void completeStop() {
    auto completion = std::move(pendingCompletion);
    pendingCompletion = nullptr;
    if (completion) completion();
  }
  void report(HostStatus::Kind kind, std::string text = {}) {
    HostStatus status;
    status.kind = kind;
    status.text = std::move(text);
    onStatusChange(status);
  }

  HostRegistry& registry_;
  HostSettings settings;
  bool started = false;
  int stops = 0;
  std::function<void()> pendingCompletion;
};

class FakeNetwork final : public HostNetworkState {
 public:
  bool isConnected() const override { return up; }
  std::optional<QString> overlayAddress() const override { return address; }
  void set(bool isUp, std::optional<QString> newAddress) {
    up = isUp;
    address = std::move(newAddress);
    emit changed();
  }
  bool up = false;
  std::optional<QString> address;
};

class FakeLogin final : public HostLoginState {
 public:
  bool isLoggedIn() const override { return loggedIn; }
  void set(bool value) {
    loggedIn = value;
    emit changed();
  }
  bool loggedIn = true;
};

struct LogLine {
  LogEntry::Level level;
  QString text;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<QSettings>(dir_.filePath(QStringLiteral("veltrune.ini")), QSettings::IniFormat);
    settings_ = std::make_unique<AppSettings>(*store_, keychain_);
    permissions_ = std::make_shared<FakePermissions>();
  }

  RemoteDesktopService::Dependencies dependencies() {
    RemoteDesktopService::Dependencies d;
    d.makeHost = [this](const HostSettings& s) { return std::make_unique<FakeHost>(hosts_, s); };
    d.clock = [this] { return now_; };
    d.permissions = permissions_;
    d.hostSettings = [](std::string pin, std::optional<std::string> bind) {
      HostSettings s;
      s.pin = std::move(pin);
      s.bindAddress = std::move(bind);
      return s;
    };
    d.notify = [this](const QString& title, const QString& body) { notes_.emplace_back(title, body); };
    d.log = [this](LogEntry::Level level, const QString& text) { log_.push_back({level, text}); };
    d.copyText = [this](const QString& text) { copied_.push_back(text); };
    d.randomPin = [this] { return std::to_string(100000 + ++pinDraws_); };
    // A page on screen asks for the permission again; the tests that follow a grant shorten this.
    d.permissionInterval = 1h;
    return d;
  }

  // A service over `deps` (default: dependencies()), once its first look at the display answered.
  RemoteDesktopService& make() { return make(dependencies()); }
  RemoteDesktopService& make(RemoteDesktopService::Dependencies deps) {
    service_ = std::make_unique<RemoteDesktopService>(*settings_, std::move(deps));
    settle(*service_);
    return *service_;
  }

  // Runs the event loop until the service's look at the display has answered (it runs on a worker).
  static void settle(RemoteDesktopService& service) {
    EXPECT_TRUE(processEventsUntil([&] { return !service.isCheckingDisplay(); })) << "the look at the display did not answer";
  }
  // "重新检测", and its answer.
  static void recheck(RemoteDesktopService& service) {
    service.requestPermissions();
    settle(service);
  }

  // Switched on, logged in, the network up with `address`, overlay-only as given; attached.
  RemoteDesktopService& running(bool overlayOnly = true, QString address = QStringLiteral("10.8.0.2")) {
    settings_->setRemoteDesktopEnabled(true);
    settings_->setRemoteDesktopOverlayOnly(overlayOnly);
    network_.up = true;
    network_.address = address;
    auto& service = make();
    service.attach(&network_, &login_);
    return service;
  }

  // The state a step starts from: a restart pending or not, so many faults in a row.
  static void setStepState(RemoteDesktopService& service, bool restartRequested, int consecutiveFaults) {
    service.setRestartRequested(restartRequested);
    service.setConsecutiveFaults(consecutiveFaults);
  }

  FakeHost* lastHost() const { return hosts_.created.empty() ? nullptr : hosts_.created.back(); }
  std::size_t made() const { return hosts_.created.size(); }
  bool alive(const FakeHost* host) const { return hosts_.alive.count(host) != 0; }
  bool logged(const QString& text) const {
    for (const auto& line : log_) {
      if (line.text == text) return true;
    }
    return false;
  }
  int loggedCount(const QString& text) const {
    int n = 0;
    for (const auto& line : log_) n += line.text == text ? 1 : 0;
    return n;
  }

  QTemporaryDir dir_;
  std::unique_ptr<QSettings> store_;
  keychain::FakeKeychain keychain_;
  std::unique_ptr<AppSettings> settings_;
  std::shared_ptr<FakePermissions> permissions_;
  HostRegistry hosts_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  FakeNetwork network_;
  FakeLogin login_;
  std::vector<std::pair<QString, QString>> notes_;
  std::vector<LogLine> log_;
  std::vector<QString> copied_;
  int pinDraws_ = 0;
  std::unique_ptr<RemoteDesktopService> service_;
};

}  // namespace veltrune::rd::test
