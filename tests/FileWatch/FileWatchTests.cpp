// The inotify watch of one file, on a real temporary folder: what is reported as a change of the
// file and what is not, and how the watch moves while the file's folder is missing, comes,
// goes and comes back.

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "Platform/FileWatch/FileWatch.h"
#include "tests/Support/Wait.h"

namespace veltrune::platform {
namespace {

namespace fs = std::filesystem;

// Whether the watch reports a change once its descriptor turns readable (within `ms`; the events
// of a finished file operation are already queued, so a short wait is only a margin).
// Whether the watch reports a change within `ms`. The kernel queues an event as the change is
// made, so a short `ms` is a quiet period that load cannot fool.
bool reportsChange(FileWatch& watch, int ms = veltrune::testing::kMustHappenWithinMs) {
  pollfd p{watch.descriptor(), POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  return watch.takeChanges();
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) /
            ("filewatch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

struct Case {
  const char* name;
  bool fileBefore;                           // the file exists when the watch is made
  std::function<void(const fs::path& folder)> act;
  bool changed;
};

// The file's folder exists throughout.
TEST_F(FileWatchTest, WhatCountsAsAChangeOfTheFile) {
  const Case cases[] = {
      {"written in place", true, [](const fs::path& d) { write(d / "shared.conf", "TunnelLogLevel=debug\n"); }, true},
      {"created", false, [](const fs::path& d) { write(d / "shared.conf", "TunnelLogLevel=debug\n"); }, true},
      {"replaced by a rename", true,
       [](const fs::path& d) {
         write(d / ".shared.conf.new", "TunnelLogLevel=debug\n");
         fs::rename(d / ".shared.conf.new", d / "shared.conf");
       },
       true},
      {"removed", true, [](const fs::path& d) { fs::remove(d / "shared.conf"); }, true},
      {"renamed away", true, [](const fs::path& d) { fs::rename(d / "shared.conf", d / "shared.conf~"); }, true},
      {"made unreadable", true,
       [](const fs::path& d) { fs::permissions(d / "shared.conf", fs::perms::none); }, true},
      {"a link made in its place", false,
       [](const fs::path& d) {
         write(d / "elsewhere.conf", "x");
         fs::create_symlink(d / "elsewhere.conf", d / "shared.conf");
       },
       true},
      {"another file of the folder written", true, [](const fs::path& d) { write(d / "other.conf", "x"); }, false},
      {"the file only read", true, [](const fs::path& d) { std::ifstream(d / "shared.conf").get(); }, false},
      {"a folder made beside it", true, [](const fs::path& d) { fs::create_directory(d / "shared.conf.d"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / c.name;
    fs::create_directories(folder);
    if (c.fileBefore) write(folder / "shared.conf", "TunnelLogLevel=info\n");
    FileWatch watch(folder / "shared.conf");
    ASSERT_TRUE(watch.active());
    EXPECT_EQ(watch.watchedFolder(), folder);
    EXPECT_FALSE(watch.takeChanges());
    c.act(folder);
    EXPECT_EQ(reportsChange(watch, c.changed ? veltrune::testing::kMustHappenWithinMs : 100), c.changed);
    EXPECT_FALSE(watch.takeChanges());  // each event is reported once
  }
}

// The folder is missing: the nearest folder above is watched, and the watch moves down as the
// folders come (a change is reported, the file may have come with them), up again when the
// folder goes, and down when it is made anew.
TEST_F(FileWatchTest, FollowsTheFoldersOfThePathAsTheyComeAndGo) {
  const fs::path folder = root_ / "etc" / "veltrune";
  const fs::path file = folder / "shared.conf";
  FileWatch watch(file);
  ASSERT_TRUE(watch.active());
  EXPECT_EQ(watch.watchedFolder(), root_);

  fs::create_directory(root_ / "other");  // not on the path
  EXPECT_FALSE(reportsChange(watch, 100));

  fs::create_directory(root_ / "etc");
  EXPECT_TRUE(reportsChange(watch));
  EXPECT_EQ(watch.watchedFolder(), root_ / "etc");

  // Made with its file already inside before the watch could move: reported all the same.
  fs::create_directory(root_ / "staging");
  write(root_ / "staging" / "shared.conf", "TunnelLogLevel=debug\n");
  fs::rename(root_ / "staging", folder);
  EXPECT_TRUE(reportsChange(watch));
  EXPECT_EQ(watch.watchedFolder(), folder);

  write(file, "TunnelLogLevel=error\n");
  EXPECT_TRUE(reportsChange(watch));

  fs::remove_all(folder);
  EXPECT_TRUE(reportsChange(watch));
  EXPECT_EQ(watch.watchedFolder(), root_ / "etc");

  fs::create_directory(folder);
  EXPECT_TRUE(reportsChange(watch));
  EXPECT_EQ(watch.watchedFolder(), folder);
  write(file, "TunnelLogLevel=debug\n");
  EXPECT_TRUE(reportsChange(watch));
}

// Folders of the path made while the watch is moving down (as `mkdir -p` does beside a running
// daemon): a folder that appears between the try of a deeper one and the watch of its parent is
// still found, and the watch ends on the file's own folder every time.
TEST_F(FileWatchTest, FoldersMadeWhileTheWatchMovesAreNotMissed) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const fs::path top = root_ / std::to_string(round);
    const fs::path folder = top / "a" / "b" / "c" / "d";
    FileWatch watch(folder / "shared.conf");
    ASSERT_TRUE(watch.active());
    std::thread maker([&] { fs::create_directories(folder); });
    const auto deadline = std::chrono::steady_clock::now() + veltrune::testing::mustHappenWithin();
    while (watch.watchedFolder() != folder && std::chrono::steady_clock::now() < deadline) {
      reportsChange(watch, 50);
    }
    maker.join();
    ASSERT_EQ(watch.watchedFolder(), folder);
  }
}

// A file where the folder should be is waited out like a missing folder.
TEST_F(FileWatchTest, AFileInPlaceOfTheFolderIsWaitedOut) {
  write(root_ / "veltrune", "not a folder");
  FileWatch watch(root_ / "veltrune" / "shared.conf");
  ASSERT_TRUE(watch.active());
  EXPECT_EQ(watch.watchedFolder(), root_);
  fs::remove(root_ / "veltrune");
  fs::create_directory(root_ / "veltrune");
  EXPECT_TRUE(reportsChange(watch));
  EXPECT_EQ(watch.watchedFolder(), root_ / "veltrune");
}

}  // namespace
}  // namespace veltrune::platform
