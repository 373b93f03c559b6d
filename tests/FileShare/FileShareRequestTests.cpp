// Request heads, percent-decoding, parent links, confinement and the share link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "App/FileShare/FileShareRequest.h"
#include "TempTree.h"

namespace veltrune::fileshare {
namespace {

struct ParseCase {
  std::string name;
  std::string head;
  std::optional<RequestHead> expected;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Parses) { EXPECT_EQ(parseRequest(GetParam().head), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Heads, ParseTable,
    ::testing::Values(
        ParseCase{"root", "GET / HTTP/1.1\r\nHost: 10.7.0.5:30000", RequestHead{"/", "10.7.0.5"}},
        ParseCase{"queryDropped", "GET /?sort=x HTTP/1.1", RequestHead{"/", ""}},
        ParseCase{"space", "GET /a%20b.txt HTTP/1.1", RequestHead{"/a b.txt", ""}},
        ParseCase{"plusStays", "GET /a+b HTTP/1.1", RequestHead{"/a+b", ""}},
        ParseCase{"malformedEscapeKeptRaw", "GET /%zz HTTP/1.1", RequestHead{"/%zz", ""}},
        ParseCase{"truncatedEscapeKeptRaw", "GET /a%2 HTTP/1.1", RequestHead{"/a%2", ""}},
        ParseCase{"notUtf8AfterDecodingKeptRaw", "GET /%FF HTTP/1.1", RequestHead{"/%FF", ""}},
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

TEST(FileShareRequest, HeadEndIsFoundAcrossReads) {
  std::string buffer = "GET / HTTP/1.1\r\n\r";
  EXPECT_EQ(findHeadEnd(buffer), std::string::npos);
  const std::size_t from = buffer.size() - 3;
  buffer += "\nrest";
  EXPECT_EQ(findHeadEnd(buffer, from), 14u);
}

TEST(FileShareRequest, PercentDecoding) {
  EXPECT_EQ(percentDecode("%41%62c"), "Abc");
  EXPECT_EQ(percentDecode("100%"), std::nullopt);
  EXPECT_EQ(percentDecode("%4"), std::nullopt);
  EXPECT_EQ(percentDecode("%g1"), std::nullopt);
  EXPECT_EQ(percentDecode("%C3%A9"), "é");
  EXPECT_EQ(percentDecode("%C3"), std::nullopt);
}

TEST(FileShareRequest, ParentLinks) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/", std::nullopt},    {"/docs", "/"},          {"/docs/", "/"},     {"/docs/sub", "/docs"},
      {"/docs/sub//", "/docs"}, {"", "/"},             {"//", "/"},         {"docs", "/"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(parentPath(path), parent) << path;
}

TEST(FileShareRequest, StandardizeByText) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/../../x", "/x"}, {"/", "/"}, {"/..", "/"}, {"//a", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(standardizePath(in), out) << in;
}

class Confinement : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree.path() / "share";
    std::filesystem::create_directories(root / "sub");
    tree.write("share/a.txt", "a");
    tree.write("outside.txt", "secret");
    std::filesystem::create_symlink(root / "a.txt", root / "link_in");
    std::filesystem::create_symlink("../outside.txt", root / "link_out");
    std::filesystem::create_symlink(tree.path(), root / "dir_out");
    std::filesystem::create_symlink(root / "sub", root / "dir_in");
  }
  std::optional<std::string> resolve(const std::string& requestPath) { return confine(root.string(), requestPath); }

  TempTree tree;
  std::filesystem::path root;
};

TEST_F(Confinement, InsideIsResolved) {
  const std::string real = std::filesystem::canonical(root).string();
  EXPECT_EQ(resolve("/"), real);
  EXPECT_EQ(resolve(""), real);
  EXPECT_EQ(resolve("/a.txt"), real + "/a.txt");
  EXPECT_EQ(resolve("/sub/../a.txt"), real + "/a.txt");
  EXPECT_EQ(resolve("/link_in"), real + "/a.txt");
  EXPECT_EQ(resolve("/dir_in/x"), real + "/sub/x");
  EXPECT_EQ(resolve("/missing/deeper"), real + "/missing/deeper");
  EXPECT_EQ(resolve("/%zz"), real + "/%zz");
}

TEST_F(Confinement, OutsideIsRefused) {
  for (const char* path : {"/../x", "/a/../../x", "/..", "/sub/../../outside.txt", "/link_out", "/dir_out",
                           "/dir_out/outside.txt", "/dir_out/missing"}) {
    EXPECT_EQ(resolve(path), std::nullopt) << path;
  }
  EXPECT_EQ(resolve(std::string("/a.txt\0/../..", 13)), std::nullopt);
}

TEST_F(Confinement, RootThatIsALinkAndRootSlash) {
  std::filesystem::create_symlink(root, tree.path() / "alias");
  const std::string real = std::filesystem::canonical(root).string();
  EXPECT_EQ(confine((tree.path() / "alias").string(), "/a.txt"), real + "/a.txt");
  EXPECT_EQ(confine((tree.path() / "alias").string(), "/link_out"), std::nullopt);
  // Components are compared, so "/" shares everything and a sibling with a common prefix does not pass.
  EXPECT_EQ(confine("/", "/etc/../tmp"), std::filesystem::canonical("/tmp").string());
  EXPECT_EQ(confine("/", "/../.."), "/");
  std::filesystem::create_directories(tree.path() / "share2");
  EXPECT_EQ(resolve("/../share2"), std::nullopt);
  EXPECT_EQ(confine("relative", "/x"), std::nullopt);
}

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
  EXPECT_EQ(fileShareLink("127.0.0.1", 8080), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace veltrune::fileshare
