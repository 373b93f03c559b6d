/*
 * Runs the file-backed keychain on a real directory tree under /tmp and checks the result behind
 * its back, reading modes, inodes and contents straight from disk. Each account is one file in the
 * folder, named after the account, and the folder appears only with the first stored value. Every
 * fixture test gets its own root, which is deleted afterwards, so tests share nothing. The
 * account-name test at the end touches no disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Keychain/FileKeychain.h"

namespace veltrune::keychain {
namespace {

namespace fs = std::filesystem;

class FileKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/veltrune-filekeychain.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the root exists at this point; the first write has to create all three levels below it.
    folder_ = root_ / "data" / "veltrune" / "keychain";
  }
  void TearDown() override { fs::remove_all(root_); }

  // lstat reports on a link itself and not on its target. The mask drops the file-type bits, so a
  // regular file's 0100600 compares as 0600.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
  fs::path folder_;
};

TEST_F(FileKeychainTest, writesWithPrivateModesAndReadsBack) {
  FileKeychain keychain(folder_);
  EXPECT_EQ(keychain.read(kLoginCacheAccount), std::nullopt);
  EXPECT_FALSE(fs::exists(folder_)) << "a read creates nothing";

  ASSERT_TRUE(keychain.write("{\"token\":1}", kLoginCacheAccount));
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / "LoginCache"), 0600u);
  EXPECT_EQ(keychain.read(kLoginCacheAccount), "{\"token\":1}");
  EXPECT_EQ(keychain.read(kRemoteDesktopPinAccount), std::nullopt);
}

TEST_F(FileKeychainTest, replaceIsAtomicAndLeavesNoTemporaryFile) {
  FileKeychain keychain(folder_);
  ASSERT_TRUE(keychain.write("first", kRemoteDesktopPinAccount));
  struct stat before {};
  ASSERT_EQ(::stat((folder_ / "RemoteDesktopFixedPin").c_str(), &before), 0);
  // A reader holding the old file keeps seeing the whole old value.
  std::ifstream held(folder_ / "RemoteDesktopFixedPin");

  ASSERT_TRUE(keychain.write("second-and-longer", kRemoteDesktopPinAccount));
  struct stat after {};
  ASSERT_EQ(::stat((folder_ / "RemoteDesktopFixedPin").c_str(), &after), 0);
  // The open stream keeps the old inode in use, so the new file cannot be given the same number by
  // chance.
  EXPECT_NE(before.st_ino, after.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "first");
  EXPECT_EQ(keychain.read(kRemoteDesktopPinAccount), "second-and-longer");
  int files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++files;
  // A temporary file left behind would make this 2.
  EXPECT_EQ(files, 1);
}

TEST_F(FileKeychainTest, emptyValueDeletesAndDeletingNothingSucceeds) {
  FileKeychain keychain(folder_);
  EXPECT_TRUE(keychain.write("", kLoginCacheAccount)) << "no folder yet";
  ASSERT_TRUE(keychain.write("x", kLoginCacheAccount));
  EXPECT_TRUE(keychain.write("", kLoginCacheAccount));
  EXPECT_FALSE(fs::exists(folder_ / "LoginCache"));
  // Here the folder exists but the item does not; the first delete found neither. Both count as
  // success.
  EXPECT_TRUE(keychain.write("", kLoginCacheAccount));
  EXPECT_EQ(keychain.read(kLoginCacheAccount), std::nullopt);
}

TEST_F(FileKeychainTest, symbolicLinksAreNeverFollowed) {
  // An item that is a link to a file elsewhere: not read, and a write replaces the link itself.
  FileKeychain keychain(folder_);
  // This write creates the folder, so that a link can be planted in it under the other account's
  // name.
  ASSERT_TRUE(keychain.write("pin", kRemoteDesktopPinAccount));
  const fs::path target = root_ / "elsewhere";
  { std::ofstream(target) << "outside"; }
  fs::create_symlink(target, folder_ / "LoginCache");
  EXPECT_EQ(keychain.read(kLoginCacheAccount), std::nullopt);
  ASSERT_TRUE(keychain.write("cache", kLoginCacheAccount));
  EXPECT_EQ(contents(target), "outside");
  EXPECT_FALSE(fs::is_symlink(folder_ / "LoginCache"));
  EXPECT_EQ(keychain.read(kLoginCacheAccount), "cache");

  // A folder that is a link: refused for reads and writes, and the link's target is untouched.
  const fs::path realFolder = root_ / "real";
  fs::create_directories(realFolder);
  const fs::path linked = root_ / "linked";
  fs::create_directory_symlink(realFolder, linked);
  FileKeychain throughLink(linked);
  EXPECT_FALSE(throughLink.write("pin", kRemoteDesktopPinAccount));
  EXPECT_EQ(throughLink.read(kRemoteDesktopPinAccount), std::nullopt);
  // Empty means that the refused write did not leave even a temporary file behind the link.
  EXPECT_TRUE(fs::is_empty(realFolder));
}

TEST_F(FileKeychainTest, modesThatLetOthersInAreNarrowed) {
  FileKeychain keychain(folder_);
  ASSERT_TRUE(keychain.write("pin", kRemoteDesktopPinAccount));
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder_ / "RemoteDesktopFixedPin").c_str(), 0644), 0);
  // Nothing is written after the chmod calls, so it is the read that tightens both the folder and
  // the file, and it still returns the value.
  EXPECT_EQ(keychain.read(kRemoteDesktopPinAccount), "pin");
  EXPECT_EQ(modeOf(folder_), 0700u);
  EXPECT_EQ(modeOf(folder_ / "RemoteDesktopFixedPin"), 0600u);
}

TEST(KeychainAccounts, onlyPlainNamesAreAccepted) {
  FakeKeychain fake;
  // Accounts become file names in the file store, where "../LoginCache" or "a/b" would point
  // outside the folder or below it. The fake refuses the same names, so a caller's test sees the
  // refusal too.
  for (const std::string_view bad : {"", "../LoginCache", "a/b", ".hidden", "-x", "名"}) {
    EXPECT_FALSE(isValidAccount(bad)) << bad;
    EXPECT_FALSE(fake.write("v", bad)) << bad;
  }
  EXPECT_TRUE(isValidAccount("RemoteDesktopFixedPin"));
  EXPECT_TRUE(isValidAccount("LoginCache"));
}

}  // namespace
}  // namespace veltrune::keychain
