#include "App/Shell/Program.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <functional>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <cstdio>

#include "App/Core/ApiBridge.h"
#include "App/Core/AppLog.h"
#include "App/Core/AppSettings.h"
#include "App/Core/ProductName.h"
#include "App/Core/ProgramIdentity.h"
#include "App/Core/UrlHandoff.h"
#include "App/Shell/AlertPresenter.h"
#include "App/Shell/ProgramModels.h"
#include "App/Shell/VeltruneApp.h"
#include "Platform/Keychain/FileKeychain.h"

namespace veltrune {
namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
  const char byte = 1;
  (void)!::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT quit like the quit action, so the settings are written and the hand-off
// socket is removed on the way out.
void quitOnTerminationSignals(QCoreApplication& application, std::function<void()> quit) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [quit] {
    char byte = 0;
    while (::read(signalPipe[0], &byte, 1) > 0) {
    }
    quit();
  });
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace

bool preferXSocketRepaints() {
  if (qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) return false;
  qputenv("QT_XCB_NO_MITSHM", "1");
  return true;
}

int runProgram(QApplication& application) {
  applyProgramIdentity(application);
  QApplication::setApplicationDisplayName(QString::fromLatin1(kProductName));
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

  // One program per user: a second launch hands its URL (or only "show the window") over and
  // exits.
  UrlHandoff handoff(UrlHandoff::defaultSocketPath());
  switch (handoff.claim(openedUrl)) {
    case UrlHandoff::Claim::handedOver:
      return 0;
    case UrlHandoff::Claim::running:
      break;
    case UrlHandoff::Claim::unanswered:
      // A second program beside a hung one would fight it over the daemon and the share.
      std::fputs("veltrune: 另一个 veltrune 进程正在运行，但没有回应\n", stderr);
      return 1;
    case UrlHandoff::Claim::unavailable:
      std::fprintf(stderr, "veltrune: 无法在 %s 建立本地套接字，第二个进程的链接不会转交\n",
                   qUtf8Printable(handoff.socketPath().isEmpty() ? QStringLiteral("运行时文件夹")
                                                                : handoff.socketPath()));
      break;
  }

  // VELTRUNE_KEYCHAIN=file keeps secrets in the file store even where a Secret Service runs (the
  // local run with the test peers uses it to stay apart from the user's own login).
  const std::unique_ptr<keychain::Keychain> keychain =
      qgetenv("VELTRUNE_KEYCHAIN") == "file"
          ? std::make_unique<keychain::FileKeychain>(keychain::defaultFileKeychainFolder())
          : keychain::makeSystemKeychain(keychain::defaultFileKeychainFolder());
  const auto store = AppSettings::makeDefaultStore();
  // The program's one settings object, handed to everything that reads or writes a setting.
  AppSettings settings(*store, *keychain);
  appLog(LogEntry::Level::debug,
         QStringLiteral("密钥环：") + QString::fromLatin1(keychain->kind().data(),
                                                        static_cast<qsizetype>(keychain->kind().size())));

  ApiBridge bridge;
  try {
    api::APIClient::installShared(bridge.makeConfiguredClient(settings));
  } catch (const std::exception& error) {
    // The reason names the configuration file and never quotes the application key.
    const QString reason = QString::fromStdString(error.what());
    std::fprintf(stderr, "veltrune: 管理服务配置不可用：%s\n", error.what());
    appLog(LogEntry::Level::error, QStringLiteral("管理服务配置不可用：") + reason);
    QMessageBox box(QMessageBox::Critical, QString::fromLatin1(kProductName),
                    QStringLiteral("管理服务配置不可用"), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    setPlainInformativeText(box, reason);
    box.exec();
    return 1;
  }
  api::APIClient& client = api::APIClient::shared();

  // The models by type, and the window and tray over them; both live until the loop has ended.
  ProgramModels models(settings, client);
  VeltruneApp::Options options;
  options.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  options.presenter = std::make_unique<MessageBoxPresenter>();
  VeltruneApp app(models, bridge, std::move(options));
  quitOnTerminationSignals(application, [&app] { app.quit(); });
  app.handleLaunch(!parser.isSet(autostart));
  app.start();
  QObject::connect(&handoff, &UrlHandoff::urlReceived, &app, &VeltruneApp::handleOpenURL);
  QObject::connect(&handoff, &UrlHandoff::showRequested, &app, &VeltruneApp::showMainWindow);
  if (openedUrl.isValid() && !openedUrl.isEmpty()) app.handleOpenURL(openedUrl);
  return application.exec();
}

}  // namespace veltrune
