// The program's wiring of the service: the adapter hands the shell the one service, whose login
// state follows the application model; without a network model it waits for the network.

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "App/RemoteDesktop/RemoteDesktopWiring.h"
#include "tests/AppShell/ShellFixture.h"

namespace veltrune::rd {
namespace {

TEST(RemoteDesktopWiring, TheProgramsServiceFollowsTheLoginAndWaitsForTheNetwork) {
  veltrune::testing::ShellFixture shell(true);
  shell.settings->setRemoteDesktopEnabled(true);
  ProgramModels models;
  models.app = std::make_unique<AppModel>(*shell.loginManager, *shell.settings, *shell.client);
  ASSERT_TRUE(models.app->isLoggedIn());
  addRemoteDesktopService(models, *shell.settings);
  ASSERT_NE(models.remoteDesktop, nullptr);
  auto* service = qobject_cast<RemoteDesktopService*>(models.remoteDesktop->model());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->pin().size(), 6);

  models.remoteDesktop->attach(nullptr, *models.app);
  EXPECT_FALSE(service->hasServer());  // overlay-only (the default) and no network model
  EXPECT_EQ(service->statusText(), QStringLiteral("等待组网连接"));

  QSignalSpy changed(service, &RemoteDesktopService::changed);
  models.app->logout();
  EXPECT_GE(changed.count(), 1);
  service->coordinate();
  EXPECT_EQ(service->statusText(), QStringLiteral("未开启"));
  EXPECT_EQ(service->stoppedReason(), std::nullopt);
}

}  // namespace
}  // namespace veltrune::rd
