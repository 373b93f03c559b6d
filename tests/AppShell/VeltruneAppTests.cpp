#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTextDocument>
#include <QLineEdit>
#include <QWindow>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "App/Core/AlertPresenter.h"
#include "App/Core/LogStore.h"
#include "App/Core/MainWindow.h"
#include "App/Core/TrayPopup.h"
#include "ShellFixture.h"
#include "tests/Support/QtChild.h"

namespace veltrune {
namespace {

using testing::ShellFixture;
using Calls = std::vector<std::string>;

struct LaunchRow {
  const char* name;
  bool defaultLaunch;
  bool startMinimized;
  bool tray;
  bool hidden;
};

TEST(VeltruneAppLaunch, hidesOnlyAnAutostartWithTheSettingAndATray) {
  const LaunchRow rows[] = {
      {"autostart, setting on, tray", false, true, true, true},
      {"autostart, setting off", false, false, true, false},
      {"ordinary launch, setting on", true, true, true, false},
      {"autostart, setting on, no tray: stays reachable", false, true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ShellFixture shell;
    shell.settings->setStartMinimized(row.startMinimized);
    VeltruneApp& app = shell.make(row.tray);
    app.handleLaunch(row.defaultLaunch);
    EXPECT_EQ(app.startedHidden(), row.hidden);
    app.start();
    testing::runQueued();
    EXPECT_TRUE(app.startUpDone()) << "runs whether or not the window came on screen";
    EXPECT_EQ(app.mainWindow()->isVisible(), !row.hidden);
    EXPECT_EQ(app.trayShown(), row.tray);
  }
}

TEST(VeltruneAppWindow, mainWindowSizesAndRootViewFollowTheLogin) {
  ShellFixture shell;
  VeltruneApp& app = shell.make(false);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  MainWindow* window = app.mainWindow();
  EXPECT_EQ(window->objectName(), "main");
  EXPECT_EQ(window->minimumSize(), QSize(820, 560));
  EXPECT_EQ(window->size(), QSize(900, 620));
  EXPECT_TRUE(testing::waitFor([&] { return window->isVisible(); }));
  EXPECT_EQ(window->currentView()->objectName(), "loginView");
  if (qEnvironmentVariable("QT_QPA_PLATFORM") == "xcb") {
    // On a real X server the window is mapped at its default size.
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    EXPECT_TRUE(testing::waitFor([&] { return window->windowHandle()->isExposed(); }));
    EXPECT_EQ(window->windowHandle()->size(), QSize(900, 620));
    EXPECT_EQ(window->windowHandle()->minimumSize(), QSize(820, 560));
  }

  shell.appModel->login(testing::sampleLogin());
  EXPECT_EQ(window->currentView()->objectName(), "mainView");
  ::veltrune::testing::child<QPushButton>(window, "logout")->click();
  EXPECT_EQ(window->currentView()->objectName(), "loginView");
  EXPECT_FALSE(shell.appModel->isLoggedIn());
}

TEST(VeltruneAppStartUp, onceOnlyStepsRunOnceInOrder) {
  ShellFixture shell(/*loggedIn=*/true);
  VeltruneApp& app = shell.make(true);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  // The window closed and opened again from the tray panel starts nothing a second time.
  app.mainWindow()->close();
  EXPECT_FALSE(app.mainWindow()->isVisible()) << "with a tray, closing hides the window";
  emit app.trayPopup()->openWindowRequested();
  testing::runQueued();
  EXPECT_TRUE(app.mainWindow()->isVisible());
  app.startUp();
  EXPECT_EQ(*shell.log, (Calls{"installer.activate", "fileShare.attach",
                               "remoteDesktop.attach(network)", "network.autoConnectWhenReady"}));
}

TEST(VeltruneAppStartUp, withoutARestoredLoginNothingConnects) {
  ShellFixture shell;
  VeltruneApp& app = shell.make(false);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  EXPECT_EQ(*shell.log,
            (Calls{"installer.activate", "fileShare.attach", "remoteDesktop.attach(network)"}));
}

TEST(VeltruneAppStartUp, runsWithoutTheOtherAreasModels) {
  ShellFixture shell(/*loggedIn=*/true);
  VeltruneApp& app = shell.make(false, /*others=*/false);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  EXPECT_TRUE(app.startUpDone());
  EXPECT_TRUE(shell.log->empty());
}

TEST(VeltruneAppSessionExpiry, aSecondExpiryDoesNothing) {
  ShellFixture shell(/*loggedIn=*/true);
  VeltruneApp& app = shell.make(true);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  shell.log->clear();
  app.closeMainWindows();
  LogStore::shared().setEntries({});

  ::testing::internal::CaptureStdout();
  emit shell.bridge->sessionExpired();
  emit shell.bridge->sessionExpired();
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*shell.log, (Calls{"network.cancelAutoConnect", "network.disconnect",
                               "network.resetAccountState",
                               "alert 登录已失效 / 网络已断开，请重新登录。 / 确定"}));
  EXPECT_FALSE(shell.appModel->isLoggedIn());
  EXPECT_EQ(shell.client->authToken(), std::nullopt);
  EXPECT_TRUE(shell.keychain.items.empty());
  EXPECT_TRUE(app.mainWindow()->isVisible()) << "brought to the front for the alert";
  ASSERT_FALSE(LogStore::shared().entries().isEmpty());
  EXPECT_EQ(LogStore::shared().entries().front().message, "登录已失效，断开并退出登录");
  EXPECT_EQ(LogStore::shared().entries().front().level, LogEntry::Level::warning);
}

// What would only show at the next start (a login not cached, settings not written) is told now,
// each in one alert that names where it should have gone.
TEST(VeltruneAppAlerts, aLoginOrSettingsThatCannotBeKeptAreToldAtOnce) {
  ShellFixture shell;
  VeltruneApp& app = shell.make(false);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  shell.log->clear();

  ::testing::internal::CaptureStdout();
  shell.keychain.setFailWrites(true);
  shell.appModel->login(testing::sampleLogin());
  testing::runQueued();
  // A folder in the settings file's place: no user, root included, can write it.
  const QString file = shell.store->fileName();
  QFile::remove(file);
  ASSERT_TRUE(QDir().mkpath(file));
  shell.settings->setStartMinimized(true);
  shell.settings->setStartMinimized(false);
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(*shell.log, (Calls{"alert 登录信息没有保存 / 登录信息没能保存到 fake/LoginCache，下次启动需要重新登录。 / 确定",
                               "alert 设置没有保存 / 设置没能写入 " + file.toStdString() +
                                   "，更改的设置在下次启动时不会保留。 / 确定"}));
}

TEST(VeltruneAppSessionExpiry, a401OnAnAuthenticatedCallExpiresTheSession) {
  ShellFixture shell(/*loggedIn=*/true);
  VeltruneApp& app = shell.make(false);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  shell.log->clear();
  shell.http->pushResponse(401, R"({"code":401,"message":"unauthorized"})");
  bool completed = false;
  ::testing::internal::CaptureStdout();
  shell.client->fetchPeers(0, [&](api::ApiResult<PeersData> result) {
    completed = true;
    EXPECT_FALSE(result.ok());
  });
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(completed);
  EXPECT_FALSE(shell.appModel->isLoggedIn());
  EXPECT_EQ(shell.log->back(), "alert 登录已失效 / 网络已断开，请重新登录。 / 确定");
  EXPECT_EQ(std::count_if(shell.log->begin(), shell.log->end(),
                          [](const std::string& call) { return call.starts_with("alert"); }),
            1);
}

TEST(VeltruneAppNoTray, closingMinimisesAndKeepsTheProgramRunning) {
  ShellFixture shell;
  VeltruneApp& app = shell.make(false);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
  EXPECT_FALSE(app.mainWindow()->close()) << "refused: nothing could bring a hidden window back";
  testing::runQueued();
  EXPECT_TRUE(app.mainWindow()->isVisible());
  app.showMainWindow();
  EXPECT_FALSE(app.mainWindow()->isMinimized());

  // The quit action still ends the program: the window lets itself be closed then.
  bool quitRequested = false;
  QObject guard;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &guard, [&] { quitRequested = true; });
  QTimer::singleShot(0, &app, &VeltruneApp::quit);
  QTimer::singleShot(3000, [] { QCoreApplication::exit(1); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_TRUE(quitRequested);
  EXPECT_FALSE(app.mainWindow()->isVisible());
}

TEST(VeltruneAppLogin, passwordFormSignsInThroughTheClient) {
  ShellFixture shell;
  VeltruneApp& app = shell.make(false);
  app.handleLaunch(true);
  app.start();
  testing::runQueued();
  LoginData login = testing::sampleLogin();
  nlohmann::json reply = {{"code", 10000}, {"message", "ok"}, {"data", *codec::encode(login)}};
  shell.http->pushResponse(200, reply.dump());
  auto* window = app.mainWindow();
  ::veltrune::testing::child<QLineEdit>(window, "email")->setText("anna@example.test");
  ::veltrune::testing::child<QLineEdit>(window, "password")->setText("pw");
  ::testing::internal::CaptureStdout();
  QTest::mouseClick(window->findChild<QPushButton*>("signIn"), Qt::LeftButton);
  EXPECT_TRUE(testing::waitFor([&] { return shell.appModel->isLoggedIn(); }));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(window->currentView()->objectName(), "mainView");
  EXPECT_EQ(shell.settings->userName(), "anna@example.test");
  EXPECT_EQ(shell.keychain.items.count("LoginCache"), 1u);
}

}  // namespace
}  // namespace veltrune

namespace veltrune {
namespace {

// An alert's details are shown as they are, whatever they look like: markup in them is text.
TEST(AlertText, DetailsOfAMessageBoxAreShownAsPlainText) {
  const QString details = QStringLiteral("<b>配置</b> <img src=x> & <a href='https://x.test'>链接</a>\n第二行");
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(QStringLiteral("管理服务配置不可用"));
  setPlainInformativeText(box, details);
  const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
  ASSERT_NE(label, nullptr);
  QTextDocument shown;
  if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) shown.setPlainText(label->text());
  else shown.setHtml(label->text());
  EXPECT_EQ(shown.toPlainText(), details);
}

}  // namespace
}  // namespace veltrune
