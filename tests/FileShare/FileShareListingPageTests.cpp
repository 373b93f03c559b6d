// A folder's listing page as the handler writes it, byte for byte: a fixed folder with fixed
// times in a fixed zone, read at a fixed time, against the page kept in data/. One page is made
// whole; one is large enough to be written in parts as the peer drains, and is checked by its
// length and a hash of its bytes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "App/FileShare/FileShareFd.h"
#include "App/FileShare/FileShareListing.h"
#include "TempTree.h"
#include "ZoneGuard.h"

namespace veltrune::fileshare {
namespace {

// The zone has summer time, so the dates cross an offset change.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::time_t kNow = 1714554479;  // 2024-05-01 09:07:59 UTC

void setTime(const std::filesystem::path& path, std::time_t seconds, long nanoseconds = 0) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void makeSparse(const std::filesystem::path& path, off_t size) {
  std::ofstream{path};
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// Reads the folder as getdents64 does, then reports one more entry that does not exist: its
// attributes cannot be read, so it is listed as an empty file of the listing's time.
FolderReader withGhost(std::string name) {
  return [name, told = false](int folder, char* buffer, std::size_t size) mutable -> long {
    const long n = ::syscall(SYS_getdents64, folder, buffer, size);
    if (n != 0 || told) return n;
    told = true;
    struct Head {
      std::uint64_t inode;
      std::int64_t offset;
      unsigned short length;
      unsigned char type;
    };
    const std::size_t length = (offsetof(Head, type) + 1 + name.size() + 1 + 7) / 8 * 8;
    std::memset(buffer, 0, length);
    Head head{1, 1, static_cast<unsigned short>(length), DT_REG};
    std::memcpy(buffer, &head, offsetof(Head, type) + 1);
    std::memcpy(buffer + offsetof(Head, type) + 1, name.data(), name.size());
    return static_cast<long>(length);
  };
}

struct Listing {
  const FolderReader* reader = nullptr;
  FolderNames* names = nullptr;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(kNow);
};

std::string pageOf(const std::filesystem::path& folder, std::string_view requestPath, const Listing& listing,
                   bool* whole = nullptr) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  ListingPage::Request request;
  request.path = requestPath;
  request.host = "10.7.0.5";
  request.now = listing.now;
  request.siteUrl = "https://www.veltrune.test/?a&b";
  request.reader = listing.reader;
  request.names = listing.names;
  int error = 0;
  auto page = ListingPage::read(fd.get(), request, error);
  EXPECT_TRUE(page) << std::strerror(error);
  if (!page) return {};
  if (whole) *whole = page->isWhole();
  if (page->isWhole()) return page->takeWhole();
  std::string out;
  while (!page->done()) page->next(out, out.size() + ListingPage::kPart);
  EXPECT_EQ(out.size(), page->length());
  return out;
}

std::string golden(const std::string& name) {
  std::ifstream in(std::string(FILESHARE_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// Names of every kind (escaped, not UTF-8, control characters, decomposed, Chinese), sizes in
// every unit, dates across summer time and before 1970, folders and links.
std::filesystem::path makeVariedFolder(const TempTree& tree) {
  const auto folder = tree.path() / "golden";
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"a b.txt", 5},
      {"a&b<c>.txt", 1536},
      {"\"quoted\" 'name'", 1},
      {"报告 2024.pdf", 1023},
      {"e\xCC\x81t\xC3\xA9.md", 1024},  // decomposed é: sorted by its composed form
      {"\xC3\xA9t\xC3\xA9.md", 1075},
      {"Zeta", 1048575},
      {"zeta", 0},
      {"__ROWS__ __TIME__", 2},
      {".hidden", 3},
      {"bad\xFF.txt", 4},
      {"ctl\x01name\x7F", 6},
      {"tab\tand\nline", 7},
      {"c1\xC2\x85x", 8},
      {"emoji \xF0\x9F\x98\x80", 9},
      {"%zz", 10},
      {"100%", 11},
      {"a?b#c\\d", 12},
      {"\xD9\xA3 digits", 13},
      {"-_.~!*'()", 14},
  };
  std::time_t when = 1711846740;  // 2024-03-31 00:59 UTC: the hour before summer time starts
  for (const auto& [name, size] : files) {
    tree.write("golden/" + name, std::string(size, 'x'));
    setTime(folder / name, when, 999999999);
    when += 59 * 60 + 31;  // a new minute, and now and then the same one twice in a row
  }
  makeSparse(folder / "one.gib", off_t{1} << 30);
  makeSparse(folder / "big.bin", (off_t{5} << 30) + (off_t{3} << 28));
  makeSparse(folder / "mib.bin", off_t{1} << 20);
  std::filesystem::create_directories(folder / "docs");
  std::filesystem::create_directories(folder / "a&b 'q' folder");
  std::filesystem::create_directories(folder / "目录");
  std::filesystem::create_symlink("a b.txt", folder / "link");
  std::filesystem::create_symlink("../../nowhere/at/all", folder / "dangling");
  const std::pair<const char*, std::time_t> fixed[] = {
      {"one.gib", 0},                // the epoch
      {"big.bin", -1},               // a second before it
      {"mib.bin", 946684799},        // the last second of 1999 (UTC)
      {"docs", 1729990800},          // 2024-10-27 01:00 UTC: summer time has just ended
      {"a&b 'q' folder", 1729990799},
      {"目录", 2145916800},          // 2038-01-01, within what every file system keeps
      {"link", 1714554420},
      {"dangling", 1714554480},
  };
  for (const auto& [name, seconds] : fixed) setTime(folder / name, seconds);
  return folder;
}

TEST(FileShareListingPage, WholePageByteForByte) {
  ZoneGuard zone(kZone);
  TempTree tree;
  const auto folder = makeVariedFolder(tree);
  const FolderReader ghost = withGhost("ghost.txt");
  bool whole = false;
  const std::string page = pageOf(folder, "/golden/", {&ghost}, &whole);
  EXPECT_TRUE(whole);
  const std::string expected = golden("listing-whole.golden");
  ASSERT_FALSE(expected.empty());
  if (page != expected) {
    const auto differs = std::mismatch(page.begin(), page.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(differs.first - page.begin());
    ADD_FAILURE() << "the page differs from byte " << at << ": got \"" << page.substr(at > 80 ? at - 80 : 0, 200)
                  << "\", expected \"" << expected.substr(at > 80 ? at - 80 : 0, 200) << "\"";
  }
}

// Long names and many of them: past the size made whole, so the page is written in parts.
TEST(FileShareListingPage, LargePageByteForByte) {
  ZoneGuard zone(kZone);
  TempTree tree;
  const auto folder = tree.path() / "many";
  std::filesystem::create_directories(folder);
  char name[96];
  for (int i = 0; i < 2400; ++i) {
    std::snprintf(name, sizeof name, "%s-a-rather-long-name-of-a-file-in-a-large-folder-%05d.%s",
                  i % 3 == 0 ? "报告" : (i % 3 == 1 ? "Report" : "report"), i, i % 7 == 0 ? "d" : "txt");
    if (i % 7 == 0) {
      std::filesystem::create_directories(folder / name);
    } else {
      std::ofstream(folder / name) << std::string(static_cast<std::size_t>(i * 13 % 3000), 'x');
    }
    setTime(folder / name, 1700000000 + static_cast<std::time_t>(i) * 7919);
  }
  bool whole = true;
  const std::string page = pageOf(folder, "/a b/many", {}, &whole);
  EXPECT_FALSE(whole);
  EXPECT_EQ(page.size(), 1657632u);
  EXPECT_EQ(fnv1a(page), 15788603887500376411u);
}

// Reads with getdents64 and counts the calls, so a test sees whether a folder's names were read.
class CountingReader {
 public:
  CountingReader()
      : function_([this](int folder, char* buffer, std::size_t size) {
          ++calls_;
          return ::syscall(SYS_getdents64, folder, buffer, size);
        }) {}
  const FolderReader* get() const { return &function_; }
  int calls() const { return calls_; }

 private:
  int calls_ = 0;
  FolderReader function_;
};

// Listings a while after the folder last changed, as a fake clock: its names may be kept.
std::chrono::system_clock::time_point settledNow() { return std::chrono::system_clock::now() + std::chrono::seconds(10); }

TEST(FileShareFolderNames, AnUnchangedFolderIsListedFromItsKeptNames) {
  ZoneGuard zone(kZone);
  TempTree tree;
  const auto folder = makeVariedFolder(tree);
  FolderNames kept;
  CountingReader reader;
  const Listing listing{reader.get(), &kept, settledNow()};
  const std::string first = pageOf(folder, "/golden/", listing);
  const int reads = reader.calls();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(kept.folders(), 1u);
  const std::string again = pageOf(folder, "/golden/", listing);
  EXPECT_EQ(reader.calls(), reads);  // the names were not read again
  EXPECT_TRUE(again == first);
  // The same page as one made without kept names, and under another path the links follow it.
  EXPECT_TRUE(pageOf(folder, "/golden/", {nullptr, nullptr, listing.now}) == first);
  const std::string elsewhere = pageOf(folder, "/b/", listing);
  EXPECT_EQ(reader.calls(), reads);
  EXPECT_NE(elsewhere.find("<a href=\"/b/a%20b%2Etxt\" class=\"\">"), std::string::npos);
}

// A name added, removed or renamed right after a listing whose names were kept is in the next
// listing; a file's new size is shown whether or not its folder's names were kept.
TEST(FileShareFolderNames, EveryChangeIsSeenByTheNextListing) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    void (*change)(const fs::path& folder);
    std::vector<std::string> shown;
    std::vector<std::string> gone;
    bool readAgain;
  };
  const Case cases[] = {
      {"added", [](const fs::path& f) { std::ofstream(f / "new.txt") << "n"; }, {"new.txt\n"}, {}, true},
      {"removed", [](const fs::path& f) { fs::remove(f / "b.txt"); }, {"a.txt\n"}, {"b.txt"}, true},
      {"renamed", [](const fs::path& f) { fs::rename(f / "b.txt", f / "c.txt"); }, {"c.txt\n"}, {"b.txt"}, true},
      {"folder", [](const fs::path& f) { fs::create_directory(f / "sub"); }, {"sub/\n"}, {}, true},
      {"linked", [](const fs::path& f) { fs::create_hard_link(f / "a.txt", f / "a2.txt"); }, {"a2.txt\n"}, {}, true},
      {"replaced", [](const fs::path& f) { std::ofstream(f / "b.new") << "b"; fs::rename(f / "b.new", f / "b.txt"); },
       {"b.txt\n"}, {"b.new"}, true},
      {"grown", [](const fs::path& f) { std::ofstream(f / "a.txt", std::ios::app) << std::string(2048, 'x'); },
       {"<td class=\"size\">2.0 KB</td>"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const auto folder = tree.path() / "f";
    tree.write("f/a.txt", "a");
    tree.write("f/b.txt", "b");
    FolderNames kept;
    CountingReader reader;
    const Listing listing{reader.get(), &kept, settledNow()};
    const std::string before = pageOf(folder, "/f/", listing);
    ASSERT_EQ(kept.folders(), 1u);
    const int reads = reader.calls();
    // The change lands on a later tick of the file system's clock, as it does once the folder
    // has settled for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.change(folder);
    const std::string after = pageOf(folder, "/f/", listing);
    EXPECT_EQ(reader.calls() > reads, c.readAgain);
    for (const auto& text : c.shown) EXPECT_NE(after.find(text), std::string::npos) << text;
    for (const auto& text : c.gone) EXPECT_EQ(after.find(text), std::string::npos) << text;
    EXPECT_TRUE(after == pageOf(folder, "/f/", {nullptr, nullptr, listing.now}));
  }
}

TEST(FileShareFolderNames, AFolderThatChangedWithinTheLastSecondIsNotKept) {
  TempTree tree;
  const auto folder = tree.path() / "f";
  tree.write("f/a.txt", "a");
  FolderNames kept;
  CountingReader reader;
  const Listing listing{reader.get(), &kept, std::chrono::system_clock::now()};
  pageOf(folder, "/f/", listing);
  const int reads = reader.calls();
  pageOf(folder, "/f/", listing);
  EXPECT_EQ(reader.calls(), 2 * reads);
  EXPECT_EQ(kept.folders(), 0u);
}

TEST(FileShareFolderNames, OnlyOnFileSystemsThatKeepFolderTimes) {
  const UniqueFd proc(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc);
  EXPECT_FALSE(FolderNames::stampOf(proc.get(), settledNow()));
  if (const UniqueFd system(::open("/sys", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); system) {
    EXPECT_FALSE(FolderNames::stampOf(system.get(), settledNow()));
  }
}

FolderNames::Stamp stamp(ino_t inode, std::time_t changed = 1000) {
  FolderNames::Stamp stamp;
  stamp.device = 7;
  stamp.inode = inode;
  stamp.changed = {changed, 0};
  stamp.modified = {changed, 0};
  stamp.settled = true;
  return stamp;
}

std::shared_ptr<const FolderNames::Names> namesOf(std::size_t bytes) {
  auto names = std::make_shared<FolderNames::Names>();
  names->bytes.assign(bytes, 'n');
  return names;
}

TEST(FileShareFolderNames, BoundedWithTheLeastLatelyUsedGoingFirst) {
  FolderNames kept;
  for (ino_t inode = 1; inode <= FolderNames::kFolders; ++inode) kept.keep(stamp(inode), namesOf(100));
  EXPECT_EQ(kept.folders(), FolderNames::kFolders);
  EXPECT_TRUE(kept.find(stamp(1)));  // used lately now: the second one goes first
  kept.keep(stamp(1000), namesOf(100));
  EXPECT_EQ(kept.folders(), FolderNames::kFolders);
  EXPECT_TRUE(kept.find(stamp(1)));
  EXPECT_FALSE(kept.find(stamp(2)));
  EXPECT_TRUE(kept.find(stamp(1000)));

  // The same folder changed: not found, and kept anew in place of the old names.
  EXPECT_FALSE(kept.find(stamp(3, 2000)));
  kept.keep(stamp(3, 2000), namesOf(50));
  EXPECT_TRUE(kept.find(stamp(3, 2000)));
  EXPECT_FALSE(kept.find(stamp(3)));
  EXPECT_EQ(kept.folders(), FolderNames::kFolders);

  // Names that had not settled, or that are too large for one folder, are not kept; the bytes
  // in all stay within the bound, older folders making room.
  auto unsettled = stamp(5000);
  unsettled.settled = false;
  kept.keep(unsettled, namesOf(100));
  EXPECT_FALSE(kept.find(unsettled));
  kept.keep(stamp(5001), namesOf(FolderNames::kFolderBytes + 1));
  EXPECT_FALSE(kept.find(stamp(5001)));
  for (ino_t inode = 6000; inode < 6010; ++inode) kept.keep(stamp(inode), namesOf(FolderNames::kFolderBytes - 64));
  EXPECT_LE(kept.bytes(), FolderNames::kBytes);
  EXPECT_TRUE(kept.find(stamp(6009)));
  EXPECT_FALSE(kept.find(stamp(6000)));
}

}  // namespace
}  // namespace veltrune::fileshare
