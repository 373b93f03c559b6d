/*
 * Checks AppSettings against a real INI file in a temporary folder and a fake keychain. Each test
 * builds its settings through make(), and a restart is played by dropping the settings and
 * building them again over the same file and keychain. Ordinary values are expected in the file
 * under fixed key names, while the remote desktop PIN belongs in the keychain and is moved there
 * from the file if found. The tables run several cases in one fixture, so each row first clears
 * what the row before it left behind.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>
#include <functional>

#include "App/Core/AppSettings.h"
#include "CoreTestSupport.h"
#include "Platform/Keychain/FakeKeychain.h"

namespace veltrune {
namespace {

using Key = AppSettings::Key;

class AppSettingsTest : public ::testing::Test {
 protected:
  // Opens a fresh store over the same file and builds settings on it. The settings work on
  // *store_, so an earlier settings object must be gone before this replaces the store.
  std::unique_ptr<AppSettings> make() {
    store_ = temp_.open();
    return std::make_unique<AppSettings>(*store_, keychain_);
  }
  // Declared before the store so that the folder is removed only after the store has been closed.
  testing::TempStore temp_;
  std::unique_ptr<QSettings> store_;
  keychain::FakeKeychain keychain_;
};

TEST_F(AppSettingsTest, freshAccountReadsTheRegisteredDefaultsAndWritesNothing) {
  {
    // The store is closed at the end of this block, which writes the entry to the file before the
    // settings open it. The key list checked below must be empty, so building the settings has to
    // remove this entry.
    auto seed = temp_.open();
    seed->setValue("Password", "left by an old version");
  }
  const auto settings = make();
  EXPECT_FALSE(settings->rememberMe());
  EXPECT_EQ(settings->userName(), "");
  EXPECT_FALSE(settings->launchAtLogin());
  EXPECT_FALSE(settings->startMinimized());
  EXPECT_TRUE(settings->systemNotifications());
  EXPECT_FALSE(settings->fileShareEnabled());
  EXPECT_EQ(settings->fileShareDirectory(), "");
  EXPECT_FALSE(settings->remoteDesktopEnabled());
  EXPECT_EQ(settings->remoteDesktopPin(), "");
  EXPECT_FALSE(settings->remoteDesktopPinFixed());
  EXPECT_TRUE(settings->remoteDesktopOverlayOnly());
  EXPECT_EQ(settings->ssoOrg(), "");
  EXPECT_EQ(settings->loginEdition(), "");
  // Nothing stored reads as nullopt: a plain read must not create an identifier.
  EXPECT_EQ(settings->deviceUUID(), std::nullopt);
  EXPECT_FALSE(settings->fileShareAllowLoopback());
  store_->sync();
  // Reading a default must not store it, or a later change of that default would not reach this
  // user.
  EXPECT_TRUE(store_->allKeys().isEmpty()) << store_->allKeys().join(",").toStdString();
  EXPECT_EQ(keychain_.writeCount, 0);
}

// One setting: how to change and read it, the key its signal carries and the name it has in the
// file. The value must differ from the default, or the first set would be no change and send no
// signal; systemNotifications defaults to true, so its row sets false.
struct SetterRow {
  const char* name;
  Key key;
  const char* storeKey;
  std::function<void(AppSettings&)> set;
  std::function<QVariant(const AppSettings&)> get;
  QVariant value;
};

TEST_F(AppSettingsTest, settersWriteThroughAndSignalOnlyRealChanges) {
  const SetterRow rows[] = {
      {"rememberMe", Key::rememberMe, "RememberMe", [](AppSettings& s) { s.setRememberMe(true); },
       [](const AppSettings& s) { return QVariant(s.rememberMe()); }, true},
      {"userName", Key::userName, "UserName", [](AppSettings& s) { s.setUserName("a@b.c"); },
       [](const AppSettings& s) { return QVariant(s.userName()); }, QString("a@b.c")},
      {"launchAtLogin", Key::launchAtLogin, "LaunchAtLogin",
       [](AppSettings& s) { s.setLaunchAtLogin(true); },
       [](const AppSettings& s) { return QVariant(s.launchAtLogin()); }, true},
      {"startMinimized", Key::startMinimized, "StartMinimized",
       [](AppSettings& s) { s.setStartMinimized(true); },
       [](const AppSettings& s) { return QVariant(s.startMinimized()); }, true},
      {"systemNotifications", Key::systemNotifications, "SystemNotifications",
       [](AppSettings& s) { s.setSystemNotifications(false); },
       [](const AppSettings& s) { return QVariant(s.systemNotifications()); }, false},
      {"fileShareEnabled", Key::fileShareEnabled, "FileShareEnabled",
       [](AppSettings& s) { s.setFileShareEnabled(true); },
       [](const AppSettings& s) { return QVariant(s.fileShareEnabled()); }, true},
      {"fileShareDirectory", Key::fileShareDirectory, "FileShareDirectory",
       [](AppSettings& s) { s.setFileShareDirectory("/srv/共享"); },
       [](const AppSettings& s) { return QVariant(s.fileShareDirectory()); }, QString("/srv/共享")},
      {"remoteDesktopEnabled", Key::remoteDesktopEnabled, "RemoteDesktopEnabled",
       [](AppSettings& s) { s.setRemoteDesktopEnabled(true); },
       [](const AppSettings& s) { return QVariant(s.remoteDesktopEnabled()); }, true},
      {"remoteDesktopPinFixed", Key::remoteDesktopPinFixed, "RemoteDesktopPinFixed",
       [](AppSettings& s) { s.setRemoteDesktopPinFixed(true); },
       [](const AppSettings& s) { return QVariant(s.remoteDesktopPinFixed()); }, true},
      {"remoteDesktopOverlayOnly", Key::remoteDesktopOverlayOnly, "RemoteDesktopOverlayOnly",
       [](AppSettings& s) { s.setRemoteDesktopOverlayOnly(false); },
       [](const AppSettings& s) { return QVariant(s.remoteDesktopOverlayOnly()); }, false},
      {"ssoOrg", Key::ssoOrg, "SsoOrg", [](AppSettings& s) { s.setSsoOrg("acme"); },
       [](const AppSettings& s) { return QVariant(s.ssoOrg()); }, QString("acme")},
      {"loginEdition", Key::loginEdition, "LoginEdition", [](AppSettings& s) { s.setLoginEdition("team"); },
       [](const AppSettings& s) { return QVariant(s.loginEdition()); }, QString("team")},
      {"deviceUUID", Key::deviceUUID, "com.veltrune.deviceUUID",
       [](AppSettings& s) { s.setDeviceUUID("6F1C2B0E-0000-4000-8000-000000000001"); },
       [](const AppSettings& s) { return QVariant(s.deviceUUID().value_or("none")); },
       QString("6F1C2B0E-0000-4000-8000-000000000001")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts the row without a file, so the key list checked below can hold this row's key alone.
    QFile::remove(temp_.path());
    auto settings = make();
    QSignalSpy spy(settings.get(), &AppSettings::changed);
    row.set(*settings);
    EXPECT_EQ(row.get(*settings), row.value);
    // Fatal on failure, because the next line reads the first recorded signal.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).value<Key>(), row.key);
    row.set(*settings);
    EXPECT_EQ(spy.count(), 1) << "the same value again is no change";
    store_->sync();
    // Compares the whole list, so a setter that also wrote a second key, or used another name,
    // would fail. The names are what existing files hold; changing one would lose the stored
    // value.
    EXPECT_EQ(store_->allKeys(), QStringList{row.storeKey});

    // A new settings object (the next process) reads it back.
    settings.reset();
    // Closed after the settings that use it, so the value read next comes through a newly opened
    // store.
    store_.reset();
    auto reread = make();
    EXPECT_EQ(row.get(*reread), row.value);
  }
}

// One starting state of the keychain and the file, and what must be left after the PIN is read. An
// optional without a value means the item or key is absent, which differs from one that holds an
// empty text.
struct PinRow {
  const char* name;
  std::optional<std::string> keychainPin;
  std::optional<QString> legacyPin;
  bool keychainWriteFails;
  QString expectedPin;
  std::optional<std::string> expectedKeychain;
  bool legacyKept;
};

// A settings file that cannot be written (here a folder stands in its place, which stops root as
// well) is reported once, with its name, while the values still hold for this run.
TEST_F(AppSettingsTest, anUnwritableFileIsReportedOnceWithItsName) {
  // Creates a folder under the very name the store will use for its file.
  ASSERT_TRUE(QDir().mkpath(temp_.path()));
  const auto settings = make();
  QSignalSpy notWritten(settings.get(), &AppSettings::notWritten);
  ::testing::internal::CaptureStdout();
  settings->setRememberMe(true);
  settings->setUserName("a@b.c");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(settings->rememberMe());
  // Two setters ran but one signal is expected. No events are processed in between, so the report
  // has to be made by the time the setters return.
  ASSERT_EQ(notWritten.count(), 1);
  EXPECT_EQ(notWritten.at(0).at(0).toString(), temp_.path());
  const std::string line = "[警告] 设置没能写入 " + temp_.path().toStdString() + "，更改的设置在下次启动时不会保留\n";
  // Compares the whole output, so a second warning for the second setter would fail here too.
  EXPECT_EQ(out, line);
}

// The PIN has two homes: the file key RemoteDesktopPin, which is the old one, and the keychain
// item RemoteDesktopFixedPin. The old entry may be deleted only once the keychain holds the PIN.
// With "2222" in the file alone, a working keychain ends with the PIN and the file without it; a
// refusing one leaves the file as it was, and the PIN still reads "2222".
TEST_F(AppSettingsTest, pinMigration) {
  const PinRow rows[] = {
      {"nothing stored", {}, {}, false, "", {}, false},
      {"keychain only", "1111", {}, false, "1111", "1111", false},
      {"legacy moved", {}, QString("2222"), false, "2222", "2222", false},
      {"keychain wins, legacy left", "1111", QString("2222"), false, "1111", "1111", true},
      {"failed write keeps legacy", {}, QString("2222"), true, "2222", {}, true},
      {"empty legacy stays", {}, QString(""), false, "", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(temp_.path());
    keychain_.items.clear();
    // Set for each row, since the fake keychain lives as long as the fixture and would carry a
    // refusal over to the next row.
    keychain_.setFailWrites(row.keychainWriteFails);
    if (row.keychainPin) keychain_.items["RemoteDesktopFixedPin"] = *row.keychainPin;
    // The temporary store is destroyed at the end of the statement, which writes the file before
    // make() opens it.
    if (row.legacyPin) temp_.open()->setValue("RemoteDesktopPin", *row.legacyPin);

    auto settings = make();
    // Read before the two checks below, so they see the state after both construction and a first
    // read.
    EXPECT_EQ(settings->remoteDesktopPin(), row.expectedPin);
    EXPECT_EQ(keychain_.read("RemoteDesktopFixedPin"), row.expectedKeychain);
    EXPECT_EQ(store_->contains("RemoteDesktopPin"), row.legacyKept);

    // The next start reads the same PIN.
    settings.reset();
    store_.reset();
    // Keychain writes still fail here if the row asked for it, so that row shows the old entry
    // serving a second start as well.
    EXPECT_EQ(make()->remoteDesktopPin(), row.expectedPin);
  }
}

// The setter returns whether the keychain took the change, and an empty PIN deletes the item
// instead of storing an empty one.
TEST_F(AppSettingsTest, pinSetterUpdatesOrDeletesTheKeychainItem) {
  auto settings = make();
  EXPECT_TRUE(settings->setRemoteDesktopPin("123456"));
  EXPECT_EQ(keychain_.items.at("RemoteDesktopFixedPin"), "123456");
  EXPECT_TRUE(settings->setRemoteDesktopPin("654321"));
  EXPECT_EQ(keychain_.items.size(), 1u);
  EXPECT_EQ(keychain_.items.at("RemoteDesktopFixedPin"), "654321");
  store_->sync();
  EXPECT_FALSE(store_->contains("RemoteDesktopPin")) << "never in the settings file";

  keychain_.setFailWrites(true);
  EXPECT_FALSE(settings->setRemoteDesktopPin("999999"));
  // A refused write returns false, yet the new PIN holds in this settings object.
  EXPECT_EQ(settings->remoteDesktopPin(), "999999");
  keychain_.setFailWrites(false);

  EXPECT_TRUE(settings->setRemoteDesktopPin(""));
  EXPECT_TRUE(keychain_.items.empty());
  settings.reset();
  // Read by a new settings object, so the empty PIN comes from the missing item and not from
  // memory.
  EXPECT_EQ(make()->remoteDesktopPin(), "");
}

}  // namespace
}  // namespace veltrune
