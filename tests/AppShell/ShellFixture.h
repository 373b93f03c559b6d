#pragma once
// The program's shell over its real models, on a temporary store, a fake keychain and a scripted
// HTTP client; the system's parts behind the models are stand-ins: a daemon in memory
// (FakeProfileControl), a unit manager in memory whose unit is enabled and running, remote-desktop
// hosts that only start and stop, permissions granted, notifications, the clipboard and what the
// desktop is asked to open recorded.

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Core/ApiBridge.h"
#include "App/Core/ApiClient.h"
#include "App/Core/AppSettings.h"
#include "App/Core/LoginManager.h"
#include "App/Network/FakeProfileControl.h"
#include "App/Network/FakeServiceManager.h"
#include "App/Shell/AlertPresenter.h"
#include "App/Shell/ProgramModels.h"
#include "App/Shell/VeltruneApp.h"
#include "Platform/Desktop/FakeDesktopOpener.h"
#include "Platform/Http/FakeHttpClient.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Records/JsonDecode.h"
#include "tests/RemoteDesktopService/ServiceFixture.h"

namespace veltrune::testing {

// Runs what is queued, including the deletion of views that a login or a logout replaced.
inline void runQueued() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

using CallLog = std::shared_ptr<std::vector<std::string>>;

struct RecordingPresenter final : AlertPresenter {
  explicit RecordingPresenter(CallLog log) : log(std::move(log)) {}
  void showWarning(QWidget*, const QString& title, const QString& text, const QString& button) override {
    log->push_back("alert " + title.toStdString() + " / " + text.toStdString() + " / " + button.toStdString());
  }
  CallLog log;
};

// A remote-desktop host that listens nowhere; its stop completes from the event loop.
class IdleHost final : public rd::HostHandle {
 public:
  void start() override {}
  void stop(std::function<void()> completion) override {
    QMetaObject::invokeMethod(qApp, [completion = std::move(completion)] { if (completion) completion(); },
                              Qt::QueuedConnection);
  }
};

// The stand-ins for the system's parts, handed to ProgramModels; the pointers stay valid as long
// as the models.
struct SystemStandIns {
  network::FakeProfileControl* daemon = nullptr;
  network::FakeServiceManager* unit = nullptr;
  std::vector<std::string> notes;
  std::vector<QString> copied;
  std::vector<QUrl> opened;  // by a sign-on, instead of a browser
  // The stand-in browser's answer to a sign-on; none: kept in browserAnswers for the test.
  std::optional<bool> browserOpens = true;
  std::vector<SsoService::OpenDone> browserAnswers;
  desktop::FakeDesktopOpener* desktop = nullptr;  // the links and folders of the screens
  // What brings the daemon up instead of the unit manager in memory (`unit` then stays null).
  std::unique_ptr<network::ServiceManager> services;

  ProgramModels::Seams seams() {
    ProgramModels::Seams seams;
    auto profiles = std::make_unique<network::FakeProfileControl>();
    daemon = profiles.get();
    seams.profiles = std::move(profiles);
    if (services) {
      seams.services = std::move(services);
    } else {
      auto fake = std::make_unique<network::FakeServiceManager>();
      fake->unit = network::UnitState{QStringLiteral("loaded"), QStringLiteral("active"), QStringLiteral("enabled")};
      unit = fake.get();
      seams.services = std::move(fake);
    }
    seams.remoteDesktop.makeHost = [](const rd::HostSettings&) { return std::make_unique<IdleHost>(); };
    seams.remoteDesktop.permissions = std::make_shared<rd::test::FakePermissions>();  // granted
    seams.remoteDesktop.notify = [this](const QString& title, const QString&) { notes.push_back(title.toStdString()); };
    seams.remoteDesktop.copyText = [this](const QString& text) { copied.push_back(text); };
    seams.fileShare.port = 0;
    auto opener = std::make_unique<desktop::FakeDesktopOpener>();
    desktop = opener.get();
    seams.desktop = std::move(opener);
    seams.openUrl = [this](const QUrl& url, SsoService::OpenDone done) {
      opened.push_back(url);
      if (browserOpens) {
        done(*browserOpens);
      } else {
        browserAnswers.push_back(std::move(done));
      }
    };
    return seams;
  }
};

inline LoginData sampleLogin(double expiresIn = 3600) {
  LoginData login;
  login.token = Token{1, 2, "token-text", LoginManager::systemNow() + expiresIn};
  login.user.username = "anna";
  login.user.email = "anna@example.test";
  return login;
}

class ShellFixture {
 public:
  explicit ShellFixture(bool loggedIn = false, api::WebAddresses web = {}) {
    store = std::make_unique<QSettings>(dir.filePath("veltrune.ini"), QSettings::IniFormat);
    if (loggedIn) keychain.items["LoginCache"] = *codec::encodeText(sampleLogin());
    settings = std::make_unique<AppSettings>(*store, keychain);
    bridge = std::make_unique<ApiBridge>();
    auto fake = std::make_unique<http::FakeHttpClient>();
    http = fake.get();
    api::APIClientOptions options;
    options.http = std::move(fake);
    options.diagnostics = [](const std::string&) {};
    options.retryDelay = std::chrono::milliseconds(1);
    options.onSessionExpired = bridge->sessionExpiredForwarder();
    options.webAddresses = std::move(web);
    client = std::make_unique<api::APIClient>(std::vector<std::string>{"https://127.0.0.1:9"}, std::move(options));
  }
  ~ShellFixture() {
    app.reset();
    models.reset();
  }

  // The program's models over the stand-ins (made once).
  ProgramModels& makeModels() {
    if (!models) models = std::make_unique<ProgramModels>(*settings, *client, system.seams());
    return *models;
  }

  // The application object over the models.
  VeltruneApp& make(bool trayAvailable) { return make([trayAvailable] { return trayAvailable; }); }
  VeltruneApp& make(std::function<bool()> trayAvailable) {
    makeModels();
    VeltruneApp::Options options;
    options.trayAvailable = std::move(trayAvailable);
    options.presenter = std::make_unique<RecordingPresenter>(log);
    app = std::make_unique<VeltruneApp>(*models, *bridge, std::move(options));
    return *app;
  }

  QTemporaryDir dir;
  std::unique_ptr<QSettings> store;
  keychain::FakeKeychain keychain;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<ApiBridge> bridge;
  http::FakeHttpClient* http = nullptr;
  std::unique_ptr<api::APIClient> client;
  SystemStandIns system;
  CallLog log = std::make_shared<std::vector<std::string>>();
  std::unique_ptr<ProgramModels> models;
  std::unique_ptr<VeltruneApp> app;
};

}  // namespace veltrune::testing
