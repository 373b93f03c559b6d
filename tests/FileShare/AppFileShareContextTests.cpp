// The context over the program's settings: the switch and the folder are the settings' keys, and
// each change reaches the share once.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "App/FileShare/AppFileShareContext.h"
#include "Platform/Keychain/FakeKeychain.h"

namespace veltrune::fileshare {
namespace {

TEST(AppFileShareContext, SettingsAndLoginReachTheShare) {
  QTemporaryDir dir;
  QSettings store(dir.filePath(QStringLiteral("veltrune.ini")), QSettings::IniFormat);
  keychain::FakeKeychain keychain;
  AppSettings settings(store, keychain);
  AppFileShareContext context(settings);
  QSignalSpy enabled(&context, &FileShareContext::shareEnabledChanged);
  QSignalSpy directory(&context, &FileShareContext::chosenDirectoryChanged);
  QSignalSpy login(&context, &FileShareContext::loginHeldChanged);
  QSignalSpy address(&context, &FileShareContext::overlayAddressChanged);

  EXPECT_FALSE(context.shareEnabled());
  EXPECT_EQ(context.chosenDirectory(), QString());
  context.setShareEnabled(true);
  settings.setFileShareEnabled(true);  // the tray panel writing the same value: no second signal
  EXPECT_EQ(enabled.count(), 1);
  EXPECT_TRUE(store.value(QStringLiteral("FileShareEnabled")).toBool());

  context.setChosenDirectory(QStringLiteral("/srv/share"));
  EXPECT_EQ(directory.count(), 1);
  EXPECT_EQ(settings.fileShareDirectory(), QStringLiteral("/srv/share"));
  EXPECT_EQ(store.value(QStringLiteral("FileShareDirectory")).toString(), QStringLiteral("/srv/share"));

  context.setLoginHeld(true);
  context.setLoginHeld(true);
  context.setOverlayAddress(QStringLiteral("10.7.0.5"));
  context.setOverlayAddress(QStringLiteral("10.7.0.5"));
  EXPECT_EQ(login.count(), 1);
  EXPECT_EQ(address.count(), 1);
  EXPECT_TRUE(context.loginHeld());
  EXPECT_EQ(context.overlayAddress(), QStringLiteral("10.7.0.5"));
}

}  // namespace
}  // namespace veltrune::fileshare
