#include <gtest/gtest.h>

#include <QUuid>

#include "App/Core/DeviceIdentity.h"
#include "CoreTestSupport.h"

namespace veltrune {
namespace {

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
  EXPECT_FALSE(DidManager::deviceName().isEmpty());
}

TEST(DeviceName, machineInfoQuotingIsUndone) {
  EXPECT_EQ(DidManager::prettyHostNameFrom("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Anna's \\\"Book\\\"\"\n"),
            "Anna's \"Book\"");
  EXPECT_EQ(DidManager::prettyHostNameFrom("PRETTY_HOSTNAME='Lab 3'"), "Lab 3");
  EXPECT_EQ(DidManager::prettyHostNameFrom("PRETTY_HOSTNAME=Plain"), "Plain");
  EXPECT_EQ(DidManager::prettyHostNameFrom("CHASSIS=desktop\n"), std::nullopt);
}

TEST(DeviceUUID, madeOnceUpperCaseAndNeverRewritten) {
  testing::TempStore temp;
  auto store = temp.open();
  const QString first = DidManager::deviceUUID(*store);
  EXPECT_EQ(first.size(), 36);
  EXPECT_EQ(first, first.toUpper());
  EXPECT_FALSE(QUuid::fromString(first).isNull());
  EXPECT_EQ(DidManager::deviceUUID(*store), first);
  store.reset();
  auto next = temp.open();
  EXPECT_EQ(DidManager::deviceUUID(*next), first) << "the next launch reads the same";

  next->remove(DidManager::kDeviceUUIDKey);
  const QString second = DidManager::deviceUUID(*next);
  EXPECT_NE(second, first);

  next->setValue(DidManager::kDeviceUUIDKey, QString());
  EXPECT_EQ(DidManager::deviceUUID(*next), "") << "a stored empty text stays";
}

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
