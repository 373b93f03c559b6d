#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {
namespace {

TEST(LogLevelNames, parseAndPrint) {
  const std::pair<const char*, std::optional<LogLevel>> cases[] = {
      {"debug", LogLevel::debug}, {"DEBUG", LogLevel::debug},   {"info", LogLevel::info},
      {"Notice", LogLevel::info}, {"error", LogLevel::error},   {"WARN", LogLevel::error},
      {"Warning", LogLevel::error}, {" info", std::nullopt},    {"info ", std::nullopt},
      {"", std::nullopt},         {"trace", std::nullopt},      {"errors", std::nullopt},
  };
  for (const auto& [name, level] : cases) EXPECT_EQ(logLevelFromName(name), level) << '"' << name << '"';
  EXPECT_EQ(logLevelName(LogLevel::debug), "DEBUG");
  EXPECT_EQ(logLevelName(LogLevel::info), "INFO");
  EXPECT_EQ(logLevelName(LogLevel::error), "ERROR");
}

struct ResolveCase {
  const char* name;
  std::optional<std::string> environment;
  std::optional<std::string> settingsFile;  // nothing: no file at all
  LogLevel expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

// Points the shared settings at a file of the test's own and clears the environment variable.
class ResolveMinimumLevel : public ::testing::TestWithParam<ResolveCase> {
 protected:
  void SetUp() override {
    path_ = std::filesystem::path(::testing::TempDir()) /
            ("shared-" + std::to_string(::getpid()) + "-" + GetParam().name + ".conf");
    std::filesystem::remove(path_);
    previousPath_ = sharedSettingsPath();
    setSharedSettingsPath(path_);
    ::unsetenv("TUNNEL_LOG_LEVEL");
  }
  void TearDown() override {
    ::unsetenv("TUNNEL_LOG_LEVEL");
    setSharedSettingsPath(previousPath_);
    std::filesystem::remove(path_);
  }
  std::filesystem::path path_;
  std::filesystem::path previousPath_;
};

TEST_P(ResolveMinimumLevel, environmentThenSettingsThenInfo) {
  const ResolveCase& c = GetParam();
  if (c.environment) ::setenv("TUNNEL_LOG_LEVEL", c.environment->c_str(), 1);
  if (c.settingsFile) std::ofstream(path_) << *c.settingsFile;
  EXPECT_EQ(resolveMinimumLevel(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ResolveMinimumLevel,
    ::testing::Values(
        ResolveCase{"nothing", std::nullopt, std::nullopt, LogLevel::info},
        ResolveCase{"envWarningAnyCase", "wARNING", "TunnelLogLevel=debug\n", LogLevel::error},
        ResolveCase{"envBeatsFile", "debug", "TunnelLogLevel=error\n", LogLevel::debug},
        ResolveCase{"envUnknownFallsToFile", "trace", "TunnelLogLevel=debug\n", LogLevel::debug},
        ResolveCase{"envSpacedIsUnknown", " debug", std::nullopt, LogLevel::info},
        ResolveCase{"fileOnly", std::nullopt, "TunnelLogLevel=error", LogLevel::error},
        ResolveCase{"fileUnknownFallsToInfo", "trace", "TunnelLogLevel=verbose\n", LogLevel::info},
        ResolveCase{"fileOtherKeysOnly", std::nullopt, "OtherLevel=debug\nTunnelLogLevelX=debug\n",
                    LogLevel::info},
        ResolveCase{"fileCommentsSectionsSpaces", std::nullopt,
                    "# TunnelLogLevel=error\n[shared]\r\n  TunnelLogLevel = debug  \r\n", LogLevel::debug},
        ResolveCase{"fileLastWins", std::nullopt, "TunnelLogLevel=debug\nTunnelLogLevel=error\n",
                    LogLevel::error},
        ResolveCase{"fileEmptyValue", std::nullopt, "TunnelLogLevel=\n", LogLevel::info}),
    [](const auto& info) { return std::string(info.param.name); });

// A fresh process resolves its level on first use, so run it in a re-executed child.
TEST(MinimumLevelDeathTest, resolvedOnFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TUNNEL_LOG_LEVEL", "error", 1);
        std::exit(minimumLevel() == LogLevel::error ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltrune::TunnelLog
