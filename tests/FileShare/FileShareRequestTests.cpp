// Request heads, percent-decoding, parent links, locating paths in the share and the share link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "App/FileShare/FileShareLocate.h"
#include "App/FileShare/FileShareRequest.h"
#include "TempTree.h"

namespace veltrune::fileshare {
namespace {

// Pins the path a request takes from raw head to open file. Tables of inputs and expected results
// drive the text functions, which need no file system. The FileShareLocate fixture then chains the
// rest over a temporary tree full of symlinks: pathBelowRoot reduces the request path by text,
// locate resolves the result on disk, and openLocatedFile or openLocatedFolder opens what was
// located. Those tests run once per Resolution with the same expectations, so a difference between
// the two ways of resolving shows up as a failure.
struct ParseCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string name;
  std::string head;
  // Empty when the head must be refused. A missing Host line is no refusal: it gives an empty
  // host.
  std::optional<RequestHead> expected;
};

class FileShareParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FileShareParse, Parses) { EXPECT_EQ(parseRequest(GetParam().head), GetParam().expected); }

// The order of steps matters in several rows. The query is cut before decoding, so "/a%3Fb?c"
// loses "?c" and only then becomes "/a?b". The raw head must be valid UTF-8, yet decoded bytes
// need not be: a raw C3 28 is refused while "%FF" passes. The host is cut at its last colon, so
// "a:b:c" gives "a:b", but a bracketed IPv6 host stays whole, port included.
INSTANTIATE_TEST_SUITE_P(
    Heads, FileShareParse,
    ::testing::Values(
        ParseCase{"root", "GET / HTTP/1.1\r\nHost: 10.7.0.5:30000", RequestHead{"/", "10.7.0.5"}},
        ParseCase{"queryDropped", "GET /?sort=x HTTP/1.1", RequestHead{"/", ""}},
        ParseCase{"space", "GET /a%20b.txt HTTP/1.1", RequestHead{"/a b.txt", ""}},
        ParseCase{"plusStays", "GET /a+b HTTP/1.1", RequestHead{"/a+b", ""}},
        ParseCase{"malformedEscapeKeptRaw", "GET /%zz HTTP/1.1", RequestHead{"/%zz", ""}},
        ParseCase{"truncatedEscapeKeptRaw", "GET /a%2 HTTP/1.1", RequestHead{"/a%2", ""}},
        ParseCase{"notUtf8AfterDecodingIsBytes", "GET /bad%FF%2Etxt HTTP/1.1", RequestHead{"/bad\xFF.txt", ""}},
        ParseCase{"chinese", "GET /%E6%8A%A5%E5%91%8A HTTP/1.1", RequestHead{"/报告", ""}},
        ParseCase{"dots", "GET /%2e%2e/x HTTP/1.1", RequestHead{"/../x", ""}},
        ParseCase{"nul", "GET /a%00b HTTP/1.1", RequestHead{std::string("/a\0b", 4), ""}},
        ParseCase{"queryBeforeDecoding", "GET /a%3Fb?c HTTP/1.1", RequestHead{"/a?b", ""}},
        ParseCase{"manySpaces", "GET    /x    HTTP/1.1", RequestHead{"/x", ""}},
        ParseCase{"noVersion", "GET /x", RequestHead{"/x", ""}},
        ParseCase{"lowerGet", "get / HTTP/1.1", std::nullopt},
        ParseCase{"head", "HEAD / HTTP/1.1", std::nullopt},
        ParseCase{"post", "POST / HTTP/1.1", std::nullopt},
        ParseCase{"onePiece", "GET", std::nullopt},
        ParseCase{"onePieceTrailingSpace", "GET ", std::nullopt},
        ParseCase{"empty", "", std::nullopt},
        ParseCase{"notUtf8", "GET /\xC3\x28 HTTP/1.1", std::nullopt},
        ParseCase{"overlongUtf8", "GET /\xC0\xAF HTTP/1.1", std::nullopt},
        ParseCase{"hostLowerCaseName", "GET / HTTP/1.1\r\nhOsT:\t example.lan \t", RequestHead{"/", "example.lan"}},
        ParseCase{"hostCaseKept", "GET / HTTP/1.1\r\nHost: MyPC", RequestHead{"/", "MyPC"}},
        ParseCase{"hostIpv6", "GET / HTTP/1.1\r\nHost: [fd00::5]:30000", RequestHead{"/", "[fd00::5]:30000"}},
        ParseCase{"hostLastColon", "GET / HTTP/1.1\r\nHost: a:b:c", RequestHead{"/", "a:b"}},
        ParseCase{"firstHostWins", "GET / HTTP/1.1\r\nX: 1\r\nHost: one\r\nHost: two", RequestHead{"/", "one"}},
        ParseCase{"hostMustStartTheLine", "GET / HTTP/1.1\r\nX-Host: one", RequestHead{"/", ""}},
        ParseCase{"emptyHost", "GET / HTTP/1.1\r\nHost:", RequestHead{"/", ""}}),
    [](const auto& info) { return info.param.name; });

// The terminator is split between two reads. The first 17 bytes end in its first three, so the
// second search must step back three bytes, to 14, to see it whole. The result is an offset into
// the whole buffer, not one counted from the start of the search.
TEST(FileShareRequest, HeadEndIsFoundAcrossReads) {
  std::string buffer = "GET / HTTP/1.1\r\n\r";
  EXPECT_EQ(findHeadEnd(buffer), std::string::npos);
  const std::size_t from = buffer.size() - 3;
  buffer += "\nrest";
  EXPECT_EQ(findHeadEnd(buffer, from), 14u);
}

// One bad escape fails the whole string here, whereas parseRequest keeps such a path raw, as its
// "/%zz" and "/a%2" rows show.
TEST(FileShareRequest, PercentDecoding) {
  EXPECT_EQ(percentDecode("%41%62c"), "Abc");
  EXPECT_EQ(percentDecode("100%"), std::nullopt);
  EXPECT_EQ(percentDecode("%4"), std::nullopt);
  EXPECT_EQ(percentDecode("%g1"), std::nullopt);
  EXPECT_EQ(percentDecode("%C3%A9"), "é");
  EXPECT_EQ(percentDecode("%C3"), "\xC3");  // bytes as they are: names on disk need not be UTF-8
}

// Only "/" itself has no parent. Trailing slashes are ignored, so "/docs/sub//" leads to "/docs",
// and both an empty path and "//" lead to "/".
TEST(FileShareRequest, ParentLinks) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", std::nullopt},    {"/docs", "/"},          {"/docs/", "/"},     {"/docs/sub", "/docs"},
      {"/docs/sub//", "/docs"}, {"", "/"},             {"//", "/"},         {"docs", "/"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parentPath(path), parent) << path;
}

// Works without touching the disk, so links play no part. A ".." at the top is dropped:
// "/a/../../x" goes up once to "/", stays there, and ends as "/x".
TEST(FileShareRequest, StandardizeByText) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/../../x", "/x"}, {"/", "/"}, {"/..", "/"}, {"//a", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(standardizePath(in), out) << in;
}

// The request path is joined to the root before ".." is collapsed, so it may leave the root and
// come back: "/../share/a.txt" becomes "/srv/share/a.txt" and yields "a.txt". An empty result
// means the root itself, while nullopt means refused, as for a relative root or a path holding a
// NUL. The NUL row passes its length, 13, because a plain literal would end at the NUL.
TEST(FileShareRequest, PathBelowRootByText) {
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"/srv/share", "/", ""},
      {"/srv/share", "", ""},
      {"/srv/share", "/a/./b//c/", "a/b/c"},
      {"/srv/share", "/sub/../a.txt", "a.txt"},
      {"/srv/share", "/../x", std::nullopt},
      {"/srv/share", "/a/../../x", std::nullopt},
      {"/srv/share", "/../share2/x", std::nullopt},  // a sibling with a common prefix
      {"/srv/share", "/../share/a.txt", "a.txt"},
      {"/srv/share", std::string("/a.txt\0/../..", 13), std::nullopt},
      {"/", "/etc/../tmp", "tmp"},
      {"/", "/../..", ""},
      {"relative", "/x", std::nullopt},
  };
  for (const auto& [root, path, relative] : cases) EXPECT_EQ(pathBelowRoot(root, path), relative) << root << " " << path;
}

// Locating in a share whose links lead inside and outside, through the kernel's walk beneath the
// folder and through our own, which must agree.
class FileShareLocate : public ::testing::TestWithParam<Resolution> {
 protected:
  // Creating a symlink does not check its target, so dangling links and the self-referring loop
  // can be made here. A relative target is resolved from the link's own folder: "../a.txt" inside
  // sub means share/a.txt.
  void SetUp() override {
    root = tree.path() / "share";
    std::filesystem::create_directories(root / "sub");
    tree.write("share/a.txt", "a");
    tree.write("share/sub/b.pdf", "b");
    tree.write("outside.txt", "secret");
    std::filesystem::create_symlink(root / "a.txt", root / "link_abs_in");
    std::filesystem::create_symlink("sub/b.pdf", root / "link_in");
    std::filesystem::create_symlink("../a.txt", root / "sub" / "link_up_in");
    std::filesystem::create_symlink(root / "sub", root / "dir_in");
    // Puts a ".." inside a link target, which the text step never sees; locate has to resolve it.
    std::filesystem::create_symlink("sub/..", root / "dir_dotdot");
    std::filesystem::create_symlink("../outside.txt", root / "link_out");
    std::filesystem::create_symlink("../missing.txt", root / "link_out_missing");
    std::filesystem::create_symlink(tree.path() / "missing.txt", root / "link_abs_out_missing");
    std::filesystem::create_symlink("/etc/passwd", root / "link_etc");
    // Its first component does not exist, but by text the target still ends outside the share, so
    // it must count as outside rather than missing.
    std::filesystem::create_symlink("nowhere/../../outside.txt", root / "link_out_through_missing");
    std::filesystem::create_symlink(tree.path(), root / "dir_out");
    std::filesystem::create_symlink("sub/missing.txt", root / "link_in_missing");
    std::filesystem::create_symlink("loop", root / "loop");
  }
  // Mirrors the two steps of a lookup. A path refused by text never reaches locate and is reported
  // as outside, so callers check one result for both kinds of refusal. An empty from means the
  // fixture's root.
  Located find(const std::string& requestPath, const std::string& from = {}) {
    const std::string base = from.empty() ? root.string() : from;
    const auto relative = pathBelowRoot(base, requestPath);
    if (!relative) {
      Located refused;
      refused.where = Where::outside;
      return refused;
    }
    return locate(base, *relative, GetParam());
  }
  // Reads once, up to 64 bytes, which is enough for the one-letter files here. A failed read gives
  // an empty string, distinct from the marker for a file that would not open.
  std::string contents(const Located& found) {
    UniqueFd file = openLocatedFile(found, 0);
    if (!file) return "<cannot open>";
    char buffer[64];
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  }

  // GoogleTest builds a new fixture for each test, so files renamed or links added by one test do
  // not reach the next.
  TempTree tree;
  std::filesystem::path root;
};

TEST_P(FileShareLocate, InsideIsFoundAndOpened) {
  const std::tuple<std::string, std::string, std::string> files[] = {
      // request path, the item's own name after links, its contents
      {"/a.txt", "a.txt", "a"},
      {"/sub/../a.txt", "a.txt", "a"},
      {"/link_abs_in", "a.txt", "a"},
      {"/link_in", "b.pdf", "b"},  // the type comes from the target's name
      {"/sub/link_up_in", "a.txt", "a"},
      {"/dir_in/b.pdf", "b.pdf", "b"},
      {"/dir_dotdot/a.txt", "a.txt", "a"},
  };
  for (const auto& [path, name, text] : files) {
    const Located found = find(path);
    // Stops the test here, since the name and contents mean nothing for an item that was not found
    // inside.
    ASSERT_EQ(found.where, Where::inside) << path;
    EXPECT_EQ(found.name, name) << path;
    EXPECT_EQ(contents(found), text) << path;
  }
  for (const char* path : {"/", "/sub", "/dir_in", "/dir_dotdot"}) {
    const Located found = find(path);
    ASSERT_EQ(found.where, Where::inside) << path;
    EXPECT_TRUE(S_ISDIR(found.st.st_mode)) << path;
    EXPECT_TRUE(openLocatedFolder(found)) << path;
    // A folder is located like a file but must not open as one.
    EXPECT_FALSE(openLocatedFile(found, 0)) << path;
  }
}

TEST_P(FileShareLocate, EveryOutsideLinkIsRefusedAlike) {
  // Whether or not the target exists, a link that leads outside gets the same answer.
  for (const char* path : {"/link_out", "/link_out_missing", "/link_abs_out_missing", "/link_etc",
                           "/link_out_through_missing", "/dir_out", "/dir_out/outside.txt", "/dir_out/missing"}) {
    EXPECT_EQ(find(path).where, Where::outside) << path;
  }
  // Links that break or loop inside the share are merely missing, as is a path that goes on below
  // a regular file. find does no percent-decoding, so "/%zz" is looked up as a literal name.
  for (const char* path : {"/missing", "/missing/deeper", "/link_in_missing", "/loop", "/a.txt/x", "/%zz"}) {
    EXPECT_EQ(find(path).where, Where::missing) << path;
  }
}

TEST_P(FileShareLocate, RootThroughALinkAndRootSlash) {
  std::filesystem::create_symlink(root, tree.path() / "alias");
  const std::string alias = (tree.path() / "alias").string();
  EXPECT_EQ(contents(find("/a.txt", alias)), "a");
  EXPECT_EQ(contents(find("/link_abs_in", alias)), "a");  // named by the real path, served by the alias
  EXPECT_EQ(find("/link_out", alias).where, Where::outside);
  // With "/" as the root, the file's full path serves as the request path and nothing lies
  // outside.
  const Located etc = find((root / "a.txt").string(), "/");
  EXPECT_EQ(contents(etc), "a");
}

TEST_P(FileShareLocate, AFileSwappedAfterLocatingIsNotOpened) {
  const Located found = find("/a.txt");
  ASSERT_EQ(found.where, Where::inside);
  // Renaming rather than deleting keeps the old inode in use, so the new a.txt is certain to get a
  // different one.
  std::filesystem::rename(root / "a.txt", root / "a.old");
  tree.write("share/a.txt", "another");
  EXPECT_FALSE(openLocatedFile(found, 0));
}

// The suffix is chosen between two values; a third Resolution would also be named "walk" and
// clash.
INSTANTIATE_TEST_SUITE_P(Resolutions, FileShareLocate, ::testing::Values(Resolution::kernelFirst, Resolution::walkOnly),
                         [](const auto& info) { return info.param == Resolution::kernelFirst ? "kernel" : "walk"; });

TEST(FileShareRequest, LinkOnlyFromAnAddressLiteral) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"10.7.0.5", "http://10.7.0.5:30000"},
      {"fd00::5", "http://[fd00::5]:30000"},
      {"[FD00:0::5]", "http://[fd00::5]:30000"},
      {"", std::nullopt},
      {"evil.example", std::nullopt},
      {"10.7.0.5/x", std::nullopt},
      {"10.7.0.5:80", std::nullopt},
      {"10.7.0.5@evil", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"10.7.0.05", std::nullopt},
      {"10.7.5", std::nullopt},
      {" 10.7.0.5", std::nullopt},
      {std::string("10.7.0.5\0x", 10), std::nullopt},
  };
  for (const auto& [address, link] : cases) EXPECT_EQ(fileShareLink(address), link) << address;
  // A second argument replaces the default port, 30000.
  EXPECT_EQ(fileShareLink("127.0.0.1", 8080), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace veltrune::fileshare
