#pragma once
// A whole program shell on a temporary store, a fake keychain and a scripted HTTP client, with
// models of the other areas that only record what they are asked.

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "App/Core/AlertPresenter.h"
#include "App/Core/ApiBridge.h"
#include "App/Core/ApiClient.h"
#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Core/LoginManager.h"
#include "App/Core/ProgramModels.h"
#include "App/Core/VeltruneApp.h"
#include "Platform/Http/FakeHttpClient.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Records/JsonDecode.h"

namespace veltrune::testing {

// Runs the event loop until `done` holds or `ms` pass; returns whether it holds.
template <class F>
bool waitFor(F done, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

inline void runQueued() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

using CallLog = std::shared_ptr<std::vector<std::string>>;

struct RecordingInstaller final : ExtensionInstallerControl {
  explicit RecordingInstaller(CallLog log) : log(std::move(log)) {}
  QObject* model() override { return &object; }
  void activate() override { log->push_back("installer.activate"); }
  CallLog log;
  QObject object;
};

struct RecordingNetwork final : NetworkControl {
  explicit RecordingNetwork(CallLog log) : log(std::move(log)) {}
  QObject* model() override { return &object; }
  void autoConnectWhenReady() override { log->push_back("network.autoConnectWhenReady"); }
  void autoConnect() override { log->push_back("network.autoConnect"); }
  void cancelAutoConnect() override { log->push_back("network.cancelAutoConnect"); }
  void disconnect() override { log->push_back("network.disconnect"); }
  void resetAccountState() override { log->push_back("network.resetAccountState"); }
  CallLog log;
  QObject object;
};

struct RecordingFileShare final : FileShareControl {
  explicit RecordingFileShare(CallLog log) : log(std::move(log)) {}
  QObject* model() override { return &object; }
  void attach(AppModel&) override { log->push_back("fileShare.attach"); }
  CallLog log;
  QObject object;
};

struct RecordingRemoteDesktop final : RemoteDesktopControl {
  explicit RecordingRemoteDesktop(CallLog log) : log(std::move(log)) {}
  QObject* model() override { return &object; }
  void attach(NetworkControl* network, AppModel&) override {
    log->push_back(network ? "remoteDesktop.attach(network)" : "remoteDesktop.attach");
  }
  CallLog log;
  QObject object;
};

struct RecordingPresenter final : AlertPresenter {
  explicit RecordingPresenter(CallLog log) : log(std::move(log)) {}
  void showWarning(QWidget*, const QString& title, const QString& text,
                   const QString& button) override {
    log->push_back("alert " + title.toStdString() + " / " + text.toStdString() + " / " +
                   button.toStdString());
  }
  CallLog log;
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
  explicit ShellFixture(bool loggedIn = false) {
    store = std::make_unique<QSettings>(dir.filePath("veltrune.ini"), QSettings::IniFormat);
    if (loggedIn) keychain.items["LoginCache"] = *codec::encodeText(sampleLogin());
    settings = std::make_unique<AppSettings>(*store, keychain);
    bridge = std::make_unique<ApiBridge>();
    auto fake = std::make_unique<http::FakeHttpClient>();
    http = fake.get();
    api::APIClientOptions options;
    options.http = std::move(fake);
    options.diagnostics = [](const std::string&) {};
    options.onSessionExpired = bridge->sessionExpiredForwarder();
    client = std::make_unique<api::APIClient>(std::vector<std::string>{"https://127.0.0.1:9"},
                                              std::move(options));
    loginManager = std::make_unique<LoginManager>(*settings, *client);
  }
  ~ShellFixture() { app.reset(); }

  // Builds the application object; `others`: with recording models of the other areas.
  VeltruneApp& make(bool trayAvailable, bool others = true) {
    ProgramModels models;
    models.app = std::make_unique<AppModel>(*loginManager, *settings, *client);
    appModel = models.app.get();
    if (others) {
      models.installer = std::make_unique<RecordingInstaller>(log);
      models.network = std::make_unique<RecordingNetwork>(log);
      models.fileShare = std::make_unique<RecordingFileShare>(log);
      models.remoteDesktop = std::make_unique<RecordingRemoteDesktop>(log);
    }
    VeltruneApp::Options options;
    options.trayAvailable = trayAvailable;
    options.presenter = std::make_unique<RecordingPresenter>(log);
    app = std::make_unique<VeltruneApp>(*settings, *client, *bridge, std::move(models),
                                        std::move(options));
    return *app;
  }

  QTemporaryDir dir;
  std::unique_ptr<QSettings> store;
  keychain::FakeKeychain keychain;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<ApiBridge> bridge;
  http::FakeHttpClient* http = nullptr;
  std::unique_ptr<api::APIClient> client;
  std::unique_ptr<LoginManager> loginManager;
  CallLog log = std::make_shared<std::vector<std::string>>();
  AppModel* appModel = nullptr;
  std::unique_ptr<VeltruneApp> app;
};

}  // namespace veltrune::testing
