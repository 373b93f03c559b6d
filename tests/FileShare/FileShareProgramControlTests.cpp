// The share inside the program's models: it follows AppModel's login and the settings, and the
// internal loopback setting lets a local client read it.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "App/Core/AppModel.h"
#include "App/Core/LoginManager.h"
#include "App/FileShare/FileShareProgramControl.h"
#include "Platform/Http/FakeHttpClient.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "QtFixture.h"
#include "RawClient.h"

namespace veltrune::fileshare {
namespace {

TEST(FileShareProgramControl, FollowsTheLoginOfTheAppModel) {
  QTemporaryDir dir;
  qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toUtf8());
  QSettings store(dir.filePath(QStringLiteral("veltrune.ini")), QSettings::IniFormat);
  // The internal setting on no page, written by hand into the file.
  store.setValue(QStringLiteral("FileShareAllowLoopback"), true);
  keychain::FakeKeychain keychain;
  AppSettings settings(store, keychain);
  api::APIClientOptions clientOptions;
  clientOptions.http = std::make_unique<http::FakeHttpClient>();
  clientOptions.diagnostics = [](const std::string&) {};
  api::APIClient client({"https://127.0.0.1:9"}, std::move(clientOptions));
  LoginManager logins(settings, client, [] { return 1'800'000'000.0; }, [](const std::string&) {});
  AppModel app(logins, settings, client);

  const QString shared = dir.filePath(QStringLiteral("shared"));
  QDir().mkpath(shared);
  QFile file(shared + QStringLiteral("/a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("a");
  file.close();
  settings.setFileShareDirectory(shared);
  settings.setFileShareEnabled(true);

  FileShareServer::Options options;
  options.port = freePort();
  FileShareProgramControl share(settings, options);
  EXPECT_EQ(share.model(), &share.server());
  share.attach(app);
  runQueued();
  EXPECT_FALSE(share.server().isRunning());  // nobody signed in

  LoginData login;
  login.token = Token{7, 42, "token-text", 1'800'003'600.0};
  login.user.username = "anna";
  app.login(login);
  runQueued();
  ASSERT_TRUE(share.server().isRunning());
  RawClient client127(options.port);
  client127.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client127.readAll().body(), "a");

  app.logout();
  runQueued();
  EXPECT_FALSE(share.server().isRunning());
}

}  // namespace
}  // namespace veltrune::fileshare
