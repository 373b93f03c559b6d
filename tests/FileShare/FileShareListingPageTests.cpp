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
#include <vector>

#include "App/FileShare/FileShareFd.h"
#include "App/FileShare/FileShareListing.h"
#include "TempTree.h"

namespace veltrune::fileshare {
namespace {

// The zone has summer time, so the dates cross an offset change.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::time_t kNow = 1714554479;  // 2024-05-01 09:07:59 UTC

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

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

std::string pageOf(const std::filesystem::path& folder, std::string_view requestPath, const FolderReader* reader,
                   bool& whole) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  ListingPage::Request request;
  request.path = requestPath;
  request.host = "10.7.0.5";
  request.now = std::chrono::system_clock::from_time_t(kNow);
  request.siteUrl = "https://www.veltrune.test/?a&b";
  request.reader = reader;
  int error = 0;
  auto page = ListingPage::read(fd.get(), request, error);
  EXPECT_TRUE(page) << std::strerror(error);
  if (!page) return {};
  whole = page->isWhole();
  std::string out;
  if (whole) return page->takeWhole();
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

TEST(FileShareListingPage, WholePageByteForByte) {
  ZoneGuard zone(kZone);
  TempTree tree;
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

  const FolderReader ghost = withGhost("ghost.txt");
  bool whole = false;
  const std::string page = pageOf(folder, "/golden/", &ghost, whole);
  EXPECT_TRUE(whole);
  const std::string expected = golden("listing-whole.html");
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
  const std::string page = pageOf(folder, "/a b/many", nullptr, whole);
  EXPECT_FALSE(whole);
  EXPECT_EQ(page.size(), 1657632u);
  EXPECT_EQ(fnv1a(page), 15788603887500376411u);
}

}  // namespace
}  // namespace veltrune::fileshare
