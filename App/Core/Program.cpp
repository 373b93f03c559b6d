#include "App/Core/Program.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <cstdio>

#include "App/Core/AlertPresenter.h"
#include "App/Core/ApiBridge.h"
#include "App/Core/AppLog.h"
#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Core/LoginManager.h"
#include "App/Core/VeltruneApp.h"
#include "App/Network/NetworkWiring.h"
#include "App/Screens/Wiring/ProgramScreens.h"
#include "Platform/Keychain/FileKeychain.h"

namespace veltrune {

int runProgram(QApplication& application) {
  QApplication::setApplicationName(QStringLiteral("veltrune"));
  QApplication::setApplicationDisplayName(QStringLiteral("Veltrune"));
  QGuiApplication::setDesktopFileName(QStringLiteral("veltrune"));

  QCommandLineParser parser;
  parser.addHelpOption();
  const QCommandLineOption autostart(QStringLiteral("autostart"),
                                     QStringLiteral("Started at login (may start hidden)."));
  parser.addOption(autostart);
  parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("A veltrune:// address."));
  parser.process(application);
  const QStringList positional = parser.positionalArguments();
  const QUrl openedUrl = positional.isEmpty() ? QUrl() : QUrl(positional.first());

  // VELTRUNE_KEYCHAIN=file keeps secrets in the file store even where a Secret Service runs (the
  // local run with the test peers uses it to stay apart from the user's own login).
  const std::unique_ptr<keychain::Keychain> keychain =
      qgetenv("VELTRUNE_KEYCHAIN") == "file"
          ? std::make_unique<keychain::FileKeychain>(keychain::defaultFileKeychainFolder())
          : keychain::makeSystemKeychain(keychain::defaultFileKeychainFolder());
  const auto store = AppSettings::makeDefaultStore();
  AppSettings settings(*store, *keychain);
  AppSettings::installShared(&settings);
  appLog(LogEntry::Level::debug,
         QStringLiteral("钥匙串：") + QString::fromLatin1(keychain->kind().data(),
                                                        static_cast<qsizetype>(keychain->kind().size())));

  ApiBridge bridge;
  try {
    api::APIClient::installShared(bridge.makeConfiguredClient());
  } catch (const std::exception& error) {
    const QString reason = QString::fromStdString(error.what());
    std::fprintf(stderr, "veltrune: 管理服务配置不可用：%s\n", error.what());
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Veltrune"),
                    QStringLiteral("管理服务配置不可用"), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(reason);
    box.exec();
    return 1;
  }
  api::APIClient& client = api::APIClient::shared();

  LoginManager loginManager(settings, client);
  ProgramModels models;
  models.app = std::make_unique<AppModel>(loginManager, settings, client);
  network::addNetworkModels(models, client);
  // The extension installer and network model, the file-share server and the remote-desktop
  // service join here as their areas land (see ProgramModels.h).

  VeltruneApp::Options options;
  options.trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();
  options.presenter = std::make_unique<MessageBoxPresenter>();
  options.views = [&](VeltruneApp& shell) {
    return screens::makeProgramViews(shell.models(), [&shell] { shell.showMainWindow(); }, &shell,
                                     settings, client, nullptr);
  };
  VeltruneApp app(settings, client, bridge, std::move(models), std::move(options));
  app.handleLaunch(!parser.isSet(autostart));
  app.start();
  if (openedUrl.isValid() && !openedUrl.isEmpty()) app.handleOpenURL(openedUrl);
  if (!app.trayShown()) {
    appLog(LogEntry::Level::debug, "没有系统托盘：关闭主窗口时最小化");
  }
  return application.exec();
}

}  // namespace veltrune
