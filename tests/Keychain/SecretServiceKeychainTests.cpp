/*
 * Checks the secret-service keychain against a live service on the session bus, and which store
 * makeSystemKeychain picks with and without one. The fixture's tests depend on an environment
 * variable set by the launching script. The last test stands outside the fixture because it hides
 * the bus itself. Stored items live in the service and not in the fixture, so a test has to delete
 * what it writes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "Platform/Keychain/FileKeychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "tests/BusTestSupport.h"

namespace veltrune::keychain {
namespace {

// Runs only inside with-secret-service.sh, which starts gnome-keyring on a bus of its own.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the variable's presence counts; its value is not looked at.
    if (std::getenv("VELTRUNE_TEST_SECRET_SERVICE") == nullptr) {
      VELTRUNE_SKIP_WITHOUT_BUS("run through with-secret-service.sh (a private gnome-keyring)");
    }
  }
};

TEST_F(SecretServiceTest, isFoundAndChosenOverTheFileStore) {
  ASSERT_TRUE(secretServiceAvailable());
  const auto chosen = makeSystemKeychain(defaultFileKeychainFolder());
  EXPECT_EQ(chosen->kind(), "secret-service");
}

TEST_F(SecretServiceTest, storesReplacesAndDeletesItems) {
  SecretServiceKeychain keychain;
  // Clears the item first, and deleting one that may not exist must still report success.
  EXPECT_TRUE(keychain.write("", kRemoteDesktopPinAccount));
  EXPECT_EQ(keychain.read(kRemoteDesktopPinAccount), std::nullopt);

  ASSERT_TRUE(keychain.write("123456", kRemoteDesktopPinAccount));
  ASSERT_TRUE(keychain.write("{\"user\":\"名字\"}", kLoginCacheAccount));
  EXPECT_EQ(keychain.read(kRemoteDesktopPinAccount), "123456");
  EXPECT_EQ(keychain.read(kLoginCacheAccount), "{\"user\":\"名字\"}");

  // Same attributes: the item's secret is replaced, not a second item added.
  ASSERT_TRUE(keychain.write("654321", kRemoteDesktopPinAccount));
  EXPECT_EQ(keychain.read(kRemoteDesktopPinAccount), "654321");
  EXPECT_TRUE(keychain.write("", kRemoteDesktopPinAccount));
  EXPECT_EQ(keychain.read(kRemoteDesktopPinAccount), std::nullopt);
  EXPECT_EQ(keychain.read(kLoginCacheAccount), "{\"user\":\"名字\"}");
  EXPECT_TRUE(keychain.write("", kLoginCacheAccount));

  // Nothing went to the file store on the way.
  EXPECT_FALSE(std::filesystem::exists(defaultFileKeychainFolder()));
}

TEST(SecretServiceAbsent, withoutABusTheFileStoreIsChosen) {
  // The values are copied because changing the environment may invalidate what getenv returned.
  // The pointers are used later only to tell unset from empty.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string savedAddress = saved ? saved : "";
  // This variable must be changed too, since bus libraries can look for a socket in the runtime
  // directory when no address is set.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = runtime ? runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-veltrune-runtime", 1);
  EXPECT_FALSE(secretServiceAvailable());
  EXPECT_EQ(makeSystemKeychain("/nonexistent-veltrune-keychain")->kind(), "file");
  // The environment belongs to the whole process, so later tests need it back. The address was
  // only removed, but the runtime directory was overwritten and must be unset if it was absent
  // before.
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress.c_str(), 1);
  if (runtime) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace veltrune::keychain
