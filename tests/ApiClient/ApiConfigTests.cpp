// Loading the client's base addresses and application key from a file and the environment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "App/Core/ApiConfig.h"

namespace veltrune::api {
namespace {

// Writes small JSON files into a folder of the test's own, loads them with loadApiConfig and
// checks the configuration or the refusal text that comes back. The loader returns a variant of
// the two, which failure() and outcome() reduce to something a table of cases can compare. The
// environment is a lookup over the vars map, so a test fills vars before it loads. SetUp makes the
// folder and TearDown removes it with its contents, so no file carries over from one test to the
// next.
class ApiConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the test name keeps tests within one process
    // apart.
    dir = std::filesystem::temp_directory_path() /
          ("apiconfig-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Reuses the same api.json, so a second call replaces the first text. The mode defaults to 0600
  // because a key in a file that others can read is refused.
  std::filesystem::path write(const std::string& text, mode_t mode = 0600) {
    const auto path = dir / "api.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // mode changes and the loader opens it.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  EnvLookup env() const {
    // Reads vars at lookup time through the fixture, so later changes are seen. A missing name
    // gives nullopt, which differs from a variable that is set but empty.
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
  }
  // An empty text means the load succeeded. Searching it for an expected reason finds nothing, so
  // a case that loads by mistake still fails its test.
  std::string failure(const std::filesystem::path& path) const {
    auto loaded = loadApiConfig(path, env());
    return std::holds_alternative<std::string>(loaded) ? std::get<std::string>(loaded) : "";
  }

  // One row of a table: with a `reason` the load must fail with a text containing it (nothing is
  // returned); without one it must succeed, and the configuration is returned.
  static const ApiConfig* outcome(const std::variant<ApiConfig, std::string>& loaded, const std::string& reason,
                                  const std::string& name) {
    const auto* text = std::get_if<std::string>(&loaded);
    if (!reason.empty()) {
      EXPECT_NE(text, nullptr) << name;
      if (text) {
        EXPECT_NE(text->find(reason), std::string::npos) << name << ": " << *text;
      }
      // Null tells the caller to skip comparing values, as a refused load has none.
      return nullptr;
    }
    EXPECT_EQ(text, nullptr) << name << ": " << (text ? *text : "");
    // Points into the caller's variant, so the loaded value must be kept in a variable while the
    // result is used. It is null again if the load failed unexpectedly, after the failure has been
    // recorded.
    return std::get_if<ApiConfig>(&loaded);
  }

  std::filesystem::path dir;
  std::map<std::string, std::string> vars;
};

TEST_F(ApiConfigTest, ReadsTheFileAndLetsTheEnvironmentOverrideIt) {
  const auto path = write(R"({"apiURLs":["https://a.test","https://b.test:8443"],)"
                          R"("appKey":"key-from-file","caFile":"/etc/ca.pem"})");
  auto loaded = loadApiConfig(path, env());
  ASSERT_TRUE(std::holds_alternative<ApiConfig>(loaded)) << std::get<std::string>(loaded);
  EXPECT_EQ(std::get<ApiConfig>(loaded).apiURLs,
            (std::vector<std::string>{"https://a.test", "https://b.test:8443"}));
  EXPECT_EQ(std::get<ApiConfig>(loaded).caFile, "/etc/ca.pem");

  // The variable replaces the file's list as a whole: it is split at the comma and the blanks
  // around each address are dropped, leaving two entries.
  vars = {{"VELTRUNE_API_URLS", " https://127.0.0.1:4431 , https://[::1]:4432 "},
          {"VELTRUNE_APP_KEY", "key-from-env"}};
  loaded = loadApiConfig(path, env());
  ASSERT_TRUE(std::holds_alternative<ApiConfig>(loaded));
  EXPECT_EQ(std::get<ApiConfig>(loaded).apiURLs,
            (std::vector<std::string>{"https://127.0.0.1:4431", "https://[::1]:4432"}));
  EXPECT_EQ(std::get<ApiConfig>(loaded).appKey, "key-from-env");
}

TEST_F(ApiConfigTest, RefusesWhatTheClientCannotUse) {
  struct Case {
    std::string file;
    std::string reason;
  };
  // Together the rows say that a base address is https with a host and an optional port: plain
  // http, a path, a user name and even a trailing slash are refused. The reason counts addresses
  // from 1, so the second row with two addresses names 第 2 个. A missing list and an empty one give
  // the same text.
  const std::vector<Case> cases = {
      {R"({"apiURLs":[],"appKey":"k"})", "至少需要提供一个API地址"},
      {R"({"appKey":"k"})", "至少需要提供一个API地址"},
      {R"({"apiURLs":["http://a.test"],"appKey":"k"})", "第 1 个 API 地址"},
      {R"({"apiURLs":["https://a.test","https://b.test/"],"appKey":"k"})", "第 2 个 API 地址"},
      {R"({"apiURLs":["https://a.test/api"],"appKey":"k"})", "第 1 个 API 地址"},
      {R"({"apiURLs":["https://user@a.test"],"appKey":"k"})", "第 1 个 API 地址"},
      {R"({"apiURLs":"https://a.test","appKey":"k"})", "apiURLs 必须是文本列表"},
      {"not json", "不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(failure(write(c.file)).find(c.reason), std::string::npos) << c.file;
  }
}

// The deployment's web pages: optional, read from the file, each overridden by its environment
// variable, and only http or https addresses with a host are taken.
TEST_F(ApiConfigTest, WebAddressesFromTheFileAndTheEnvironment) {
  struct Case {
    std::string name;
    std::string keys;  // spliced into the file after apiURLs
    std::map<std::string, std::string> env;
    // Not looked at when a reason is given, so failing rows leave it empty.
    WebAddresses expected;
    std::string reason;  // non-empty: the load fails with a text containing it
  };
  // A variable holding only blanks counts as unset and the file's value stands. One holding a bad
  // address fails the load instead of falling back to a good address in the file. The javascript
  // row needs the j delimiter because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  const std::vector<Case> cases = {
      {"absent", "", {}, {}, ""},
      {"present",
       R"(,"websiteURL":"https://www.veltrune.test","consoleURL":"http://127.0.0.1:8080/console/",)"
       R"("supportURL":"https://support.veltrune.test/chat?lang=zh#top")",
       {},
       {"https://www.veltrune.test", "http://127.0.0.1:8080/console/",
        "https://support.veltrune.test/chat?lang=zh#top"},
       ""},
      {"trimmed, scheme in capitals", R"(,"websiteURL":"  HTTPS://www.veltrune.test/ ")", {},
       {"HTTPS://www.veltrune.test/", "", ""}, ""},
      {"environment overrides the file", R"(,"websiteURL":"https://a.test","consoleURL":"https://c.test")",
       {{"VELTRUNE_WEBSITE_URL", "https://b.test/zh"}}, {"https://b.test/zh", "https://c.test", ""}, ""},
      {"environment alone", "", {{"VELTRUNE_SUPPORT_URL", "http://[::1]:9000/chat"}},
       {"", "", "http://[::1]:9000/chat"}, ""},
      {"empty environment keeps the file", R"(,"consoleURL":"https://c.test")",
       {{"VELTRUNE_CONSOLE_URL", " "}}, {"", "https://c.test", ""}, ""},
      {"ftp", R"(,"websiteURL":"ftp://www.veltrune.test")", {}, {}, "websiteURL（VELTRUNE_WEBSITE_URL）不是"},
      {"javascript", R"j(,"supportURL":"javascript:alert(1)")j", {}, {}, "supportURL"},
      {"file", R"(,"consoleURL":"file:///etc/passwd")", {}, {}, "consoleURL"},
      {"no host", R"(,"websiteURL":"https:///path")", {}, {}, "websiteURL"},
      {"user information", R"(,"websiteURL":"https://user@www.veltrune.test")", {}, {}, "websiteURL"},
      {"space inside", R"(,"supportURL":"https://support.veltrune.test/a b")", {}, {}, "supportURL"},
      {"not a text", R"(,"websiteURL":5)", {}, {}, "websiteURL 必须是文本"},
      {"bad environment over a good file", R"(,"supportURL":"https://s.test")",
       {{"VELTRUNE_SUPPORT_URL", "mailto:help@veltrune.test"}}, {}, "supportURL（VELTRUNE_SUPPORT_URL）"},
  };
  for (const auto& c : cases) {
    // Replaces the whole map, so no variable from the previous row leaks into this one.
    vars = c.env;
    // The first part leaves the object open, so keys has to begin with a comma or be empty.
    const auto loaded = loadApiConfig(write(R"({"apiURLs":["https://a.test"])" + c.keys + "}"), env());
    if (const auto* config = outcome(loaded, c.reason, c.name)) {
      EXPECT_EQ(config->web, c.expected) << c.name;
    }
  }
}

TEST_F(ApiConfigTest, AKeyInAFileOthersCanReadIsRefusedWithoutQuotingIt) {
  const auto path = write(R"({"apiURLs":["https://a.test"],"appKey":"S3CR3T-KEY"})", 0644);
  const std::string reason = failure(path);
  // This shows that the load was refused for its permissions; without it, the next check would
  // also pass on an empty text.
  EXPECT_NE(reason.find("不能让其他用户读取"), std::string::npos);
  EXPECT_EQ(reason.find("S3CR3T-KEY"), std::string::npos);
}

// Whatever stands at the configuration's path, the start neither hangs nor reads without bound,
// and the reason names the file.
TEST_F(ApiConfigTest, OnlyARegularFileOfSaneSizeIsRead) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
  // opened the path would hang on the first row.
  const std::vector<Case> cases = {
      {"a FIFO nobody writes to", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "不是普通文件"},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "是一个文件夹"},
      {"2 MiB", [](const std::filesystem::path& p) {
         // 2 << 20 is 2,097,152 filler characters inside well-formed JSON, so the size is the one
         // thing left to object to.
         std::ofstream(p) << R"({"apiURLs":["https://a.test"],"x":")" << std::string(2 << 20, 'x') << "\"}";
       },
       "过大"},
      {"unreadable", [](const std::filesystem::path& p) {
         // Written first and closed within the statement, since after mode 0 an ordinary user
         // could not open it for writing.
         std::ofstream(p) << R"({"apiURLs":["https://a.test"]})";
         ::chmod(p.c_str(), 0);
       },
       "没有读取权限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the vector is the row's index, giving api-0.json, api-1.json
    // and so on. This needs c to be a reference into cases. Separate paths keep one row's FIFO or
    // folder out of the next row's way.
    const auto path = dir / ("api-" + std::to_string(&c - cases.data()) + ".json");
    c.make(path);
    if (c.reason == "没有读取权限" && ::access(path.c_str(), R_OK) == 0) continue;  // root reads anything
    const auto reason = failure(path);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_NE(reason.find(path.string()), std::string::npos) << reason;
  }
}

TEST_F(ApiConfigTest, DiagnosisHostsFromTheFile) {
  struct Case {
    std::string name;
    std::string keys;  // spliced into the file after apiURLs
    DiagnosisHosts expected;
    std::string reason;  // non-empty: the load fails with a text containing it
  };
  DiagnosisHosts defaults;
  // The rows put caFile at the top level of the file, and the loader is expected to carry it into
  // the diagnosis hosts as well.
  defaults.caFile = "/ca.pem";
  DiagnosisHosts loopback = defaults;
  loopback.baidu = "127.0.0.1:4431";
  loopback.tencent = "[::1]:4432";
  // The file has blanks around this host, so the value also shows that they are trimmed.
  loopback.operatorHost = "www.veltrune.test";
  loopback.publicAddress = "localhost:4433";
  // A host that the file leaves out keeps its default even when a sibling is set.
  DiagnosisHosts onlyOne = defaults;
  onlyOne.tencent = "qq.example";
  // Entries are a host with an optional port, not a URL, and 70000 is refused because ports end at
  // 65535. Leaving a host out selects the default, but an empty text is an error.
  const std::vector<Case> cases = {
      {"absent: the defaults", "", defaults, ""},
      {"all four",
       R"(,"diagnosis":{"baiduHost":"127.0.0.1:4431","tencentHost":"[::1]:4432","operatorHost":" www.veltrune.test ",)"
       R"("publicAddressHost":"localhost:4433"})",
       loopback, ""},
      {"one of them", R"(,"diagnosis":{"tencentHost":"qq.example"})", onlyOne, ""},
      {"not an object", R"(,"diagnosis":"www.baidu.com")", {}, "diagnosis 必须是 JSON 对象"},
      {"a URL instead of a host", R"(,"diagnosis":{"baiduHost":"https://www.baidu.com/"})", {}, "diagnosis.baiduHost"},
      {"a path", R"(,"diagnosis":{"publicAddressHost":"ipinfo.io/json"})", {}, "diagnosis.publicAddressHost"},
      {"port out of range", R"(,"diagnosis":{"operatorHost":"a.test:70000"})", {}, "diagnosis.operatorHost"},
      {"empty", R"(,"diagnosis":{"tencentHost":""})", {}, "diagnosis.tencentHost"},
      {"not a text", R"(,"diagnosis":{"tencentHost":5})", {}, "diagnosis.tencentHost"},
  };
  for (const auto& c : cases) {
    const auto path = write(R"({"apiURLs":["https://a.test"],"caFile":"/ca.pem")" + c.keys + "}");
    const auto loaded = loadApiConfig(path, env());
    if (const auto* config = outcome(loaded, c.reason, c.name)) {
      EXPECT_EQ(config->diagnosis, c.expected) << c.name;
    }
  }
}

TEST_F(ApiConfigTest, AConfigWithoutTheApplicationKeyLoads) {
  const auto loaded = loadApiConfig(write(R"({"apiURLs":["https://a.test"]})"), env());
  ASSERT_TRUE(std::holds_alternative<ApiConfig>(loaded));
  // A missing key is left for later stages to notice; the loader reports it as an empty text, not
  // as a failure.
  EXPECT_EQ(std::get<ApiConfig>(loaded).appKey, "");
}

TEST_F(ApiConfigTest, TheEnvironmentAloneIsEnough) {
  vars = {{"VELTRUNE_API_URLS", "https://a.test"}, {"VELTRUNE_APP_KEY", "k"}};
  // The file does not exist, and that is accepted as long as the environment supplies the
  // addresses.
  EXPECT_EQ(failure(dir / "missing.json"), "");
}

TEST_F(ApiConfigTest, DefaultPathFollowsTheEnvironment) {
  // Each step adds a stronger variable while the weaker ones stay set, which proves the
  // precedence. HOME and XDG_CONFIG_HOME name folders that get a suffix, while VELTRUNE_API_CONFIG
  // is taken as the complete path.
  vars = {{"HOME", "/home/li"}};
  EXPECT_EQ(defaultApiConfigPath(env()), "/home/li/.config/veltrune/api.json");
  vars["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(defaultApiConfigPath(env()), "/cfg/veltrune/api.json");
  vars["VELTRUNE_API_CONFIG"] = "/run/test/api.json";
  EXPECT_EQ(defaultApiConfigPath(env()), "/run/test/api.json");
}

}  // namespace
}  // namespace veltrune::api
