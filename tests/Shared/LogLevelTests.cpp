#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/inotify.h>
#include <unistd.h>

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
        ResolveCase{"fileEmptyValue", std::nullopt, "TunnelLogLevel=\n", LogLevel::info},
        // A key line after a long comment line and after a line too long to be ours (skipped) is
        // found; a file past 64 KiB is not ours at all.
        ResolveCase{"fileKeyAcrossTheBuffer", std::nullopt,
                    "#" + std::string(4090, 'x') + "\nTunnelLogLevel=debug\n", LogLevel::debug},
        ResolveCase{"fileOverlongLineSkipped", std::nullopt,
                    "TunnelLogLevel=error" + std::string(3000, ' ') + "x\nTunnelLogLevel=debug", LogLevel::debug},
        ResolveCase{"fileOverTheBound", std::nullopt,
                    "TunnelLogLevel=debug\n" + std::string(64 * 1024, '#'), LogLevel::info}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO or a device in the file's place is never opened for a read that would wait.
TEST(SharedSettingsFile, aFifoOrADeviceIsNotRead) {
  const auto fifo = std::filesystem::path(::testing::TempDir()) / ("fifo-" + std::to_string(::getpid()) + ".conf");
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto previousPath = sharedSettingsPath();
  ::unsetenv("TUNNEL_LOG_LEVEL");
  for (const auto& path : {fifo, std::filesystem::path("/dev/zero")}) {
    setSharedSettingsPath(path);
    EXPECT_EQ(resolveMinimumLevel(), LogLevel::info) << path;
  }
  setSharedSettingsPath(previousPath);
  std::filesystem::remove(fifo);
}

// The level kept for the tick: the file is opened at the first call and at each reload, never
// by the calls between (seen by an inotify watch of the file's opens).
TEST(ConfiguredLevel, readOnceThenOnlyWhenReloaded) {
  const auto path = std::filesystem::path(::testing::TempDir()) / ("configured-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(path) << "TunnelLogLevel=error\n";
  const auto previousPath = sharedSettingsPath();
  ::unsetenv("TUNNEL_LOG_LEVEL");
  setSharedSettingsPath(path);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
  const auto opens = [watch] {
    int n = 0;
    alignas(inotify_event) char buffer[1024];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event))) {
        n += (reinterpret_cast<const inotify_event*>(buffer + at)->mask & IN_OPEN) != 0;
      }
    }
    return n;
  };

  // Like events waiting unread are merged into one, so the opens are counted between calls.
  EXPECT_EQ(configuredLevel(), LogLevel::error);
  EXPECT_EQ(opens(), 1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(configuredLevel(), LogLevel::error);
  EXPECT_EQ(opens(), 0);
  std::ofstream(path) << "TunnelLogLevel=debug\n";
  (void)opens();  // the test's own write
  EXPECT_EQ(configuredLevel(), LogLevel::error);
  EXPECT_EQ(opens(), 0);
  EXPECT_EQ(reloadConfiguredLevel(), LogLevel::debug);
  EXPECT_EQ(configuredLevel(), LogLevel::debug);
  EXPECT_EQ(opens(), 1);

  setSharedSettingsPath(previousPath);  // another file: read anew on next use
  ::close(watch);
  std::filesystem::remove(path);
}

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
