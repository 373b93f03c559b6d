/*
 * Checks how a device names and identifies itself. The name tests feed text straight to the pure
 * helpers, so they don't depend on the machine they run on. The UUID test plays several launches
 * over one settings file, each closing its store before the next opens, and follows the stored
 * value through creation, reuse and removal.
 */
#include <gtest/gtest.h>

#include <QUuid>

#include "App/Core/AppSettings.h"
#include "App/Core/DeviceIdentity.h"
#include "CoreTestSupport.h"
#include "Platform/Keychain/FakeKeychain.h"

namespace veltrune {
namespace {

// The first source with a non-empty text wins: an empty pretty name counts the same as a missing
// one, and "Linux" is the last resort.
TEST(DeviceName, prettyNameThenHostNameThenLinux) {
  struct Row {
    std::optional<QString> pretty, host;
    QString expected;
  } rows[] = {
      {QString("Anna 的电脑"), QString("anna-pc"), "Anna 的电脑"},
      {QString(""), QString("anna-pc"), "anna-pc"},
      {std::nullopt, QString("anna-pc"), "anna-pc"},
      {std::nullopt, QString(""), "Linux"},
      {std::nullopt, std::nullopt, "Linux"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DidManager::deviceNameFrom(row.pretty, row.host), row.expected);
  }
  // Reads the real machine, whose name is unknown here, so only the guarantee of a non-empty
  // result can be checked.
  EXPECT_FALSE(DidManager::deviceName().isEmpty());
}

TEST(DeviceName, machineInfoQuotingIsUndone) {
  // The value reaches the parser as "Anna's \"Book\"" with its outer quotes; those are dropped and
  // the escaped inner ones become plain quotes.
  EXPECT_EQ(DidManager::prettyHostNameFrom("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's \\\"Book\\\"\"\n"),
            "Anna's \"Book\"");
  EXPECT_EQ(DidManager::prettyHostNameFrom("PRETTY_HOSTNAME='Lab 3'"), "Lab 3");
  EXPECT_EQ(DidManager::prettyHostNameFrom("PRETTY_HOSTNAME=Plain"), "Plain");
  EXPECT_EQ(DidManager::prettyHostNameFrom("CHASSIS=desktop\n"), std::nullopt);
}

// One launch of the program: its settings over the same file.
struct Launch {
  explicit Launch(const testing::TempStore& temp) : store(temp.open()), settings(*store, keychain) {}
  // Members are initialised in this order, and the settings need both the store and the keychain
  // to exist first.
  std::unique_ptr<QSettings> store;
  // New for each launch, so a UUID that survives can only have come from the file.
  keychain::FakeKeychain keychain;
  AppSettings settings;
};

TEST(DeviceUUID, madeOnceUpperCaseAndNeverRewritten) {
  testing::TempStore temp;
  const QString key = AppSettings::storeKey(AppSettings::Key::deviceUUID);
  EXPECT_EQ(key, "com.veltrune.deviceUUID");
  QString first;
  {
    Launch launch(temp);
    first = DidManager::deviceUUID(launch.settings);
    // 32 hexadecimal digits and 4 hyphens; the braces QUuid adds by default would make it 38.
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(first, first.toUpper());
    EXPECT_FALSE(QUuid::fromString(first).isNull());
    EXPECT_EQ(DidManager::deviceUUID(launch.settings), first);
  }
  {
    Launch next(temp);
    EXPECT_EQ(DidManager::deviceUUID(next.settings), first) << "the next launch reads the same";
    // Removed after the read, so the launch that follows finds no key and has to make a new UUID.
    next.store->remove(key);
  }
  {
    Launch afterRemoval(temp);
    EXPECT_NE(DidManager::deviceUUID(afterRemoval.settings), first);
    afterRemoval.store->setValue(key, QString());
  }
  Launch withEmptyText(temp);
  EXPECT_EQ(DidManager::deviceUUID(withEmptyText.settings), "") << "a stored empty text stays";
}

// Case does not matter ("android", "linux") and a word inside a longer text is enough ("Ubuntu
// Linux"). A name that no row matches is returned unchanged, as with FreeBSD.
TEST(PlatformDisplayName, firstMatchingRowDecides) {
  const std::pair<QString, QString> rows[] = {
      {"", "未知"},
      {"Darwin", "macOS"},
      {"MacOS 14", "macOS"},
      {"iOS", "iOS"},
      {"iPhone", "iOS"},
      {"iPadOS", "iOS"},
      {"android", "Android"},
      {"Windows 11", "Windows"},
      {"Ubuntu Linux", "Linux"},
      {"linux", "Linux"},
      {"FreeBSD", "FreeBSD"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(platformDisplayName(input), expected) << input.toStdString();
  }
}

}  // namespace
}  // namespace veltrune
