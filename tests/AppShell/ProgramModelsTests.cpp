// The program's models as the shell makes them: what each follows of another.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include "ShellFixture.h"
#include "tests/Support/HeldPort.h"
#include "tests/FileShare/RawClient.h"

namespace veltrune {
namespace {

using testing::ShellFixture;

TEST(ProgramModels, aCompletedLoginReachesTheNetworkModel) {
  ShellFixture shell;
  ProgramModels& m = shell.makeModels();
  const auto generation = m.network.accountGeneration();
  ::testing::internal::CaptureStdout();
  m.app.login(testing::sampleLogin());
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(m.network.accountGeneration(), generation + 1) << "replies asked for before the login are dropped";
  m.app.setPage(AppPage::logs);
  EXPECT_EQ(m.network.accountGeneration(), generation + 1) << "only a login counts";
}

// The share follows the login once the services started, and the setting that is on no page
// lets a client on this machine read it.
TEST(ProgramModels, theShareFollowsTheLoginAndServesLoopbackWhenSetByHand) {
  ShellFixture shell;
  // The internal setting on no page, written by hand into the file before the program reads it.
  shell.store->setValue(QStringLiteral("FileShareAllowLoopback"), true);
  shell.settings = std::make_unique<AppSettings>(*shell.store, shell.keychain);
  const QString shared = shell.dir.filePath(QStringLiteral("shared"));
  ASSERT_TRUE(QDir().mkpath(shared));
  QFile file(shared + QStringLiteral("/a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("a");
  file.close();
  shell.settings->setFileShareDirectory(shared);
  shell.settings->setFileShareEnabled(true);
  auto seams = shell.system.seams();
  const std::uint16_t port = veltrune::testing::heldPort();
  seams.fileShare.port = port;
  shell.models = std::make_unique<ProgramModels>(*shell.settings, *shell.client, std::move(seams));
  ProgramModels& m = *shell.models;

  ::testing::internal::CaptureStdout();
  m.startServices();
  testing::runQueued();
  EXPECT_FALSE(m.share.isRunning()) << "nobody signed in";
  m.app.login(testing::sampleLogin());
  testing::runQueued();
  ASSERT_TRUE(m.share.isRunning());
  fileshare::RawClient client(port);
  client.send("GET /a.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readAll().body(), "a");

  m.logout();
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(m.share.isRunning());
}

// Switched on and signed in, the host waits for the network in the overlay-only mode (the
// default); a logout stops the wait.
TEST(ProgramModels, theRemoteDesktopServiceFollowsTheLoginAndWaitsForTheNetwork) {
  ShellFixture shell(/*loggedIn=*/true);
  shell.settings->setRemoteDesktopEnabled(true);
  ProgramModels& m = shell.makeModels();
  ASSERT_TRUE(m.app.isLoggedIn());
  EXPECT_EQ(m.remoteDesktop.pin().size(), 6);

  ::testing::internal::CaptureStdout();
  m.startServices();
  EXPECT_FALSE(m.remoteDesktop.hasServer());
  EXPECT_EQ(m.remoteDesktop.statusText(), QStringLiteral("等待组网连接"));

  QSignalSpy changed(&m.remoteDesktop, &rd::RemoteDesktopService::changed);
  m.logout();
  testing::runQueued();
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(changed.count(), 1);
  m.remoteDesktop.coordinate();
  EXPECT_EQ(m.remoteDesktop.statusText(), QStringLiteral("未开启"));
  EXPECT_EQ(m.remoteDesktop.stoppedReason(), std::nullopt);
}

}  // namespace
}  // namespace veltrune
