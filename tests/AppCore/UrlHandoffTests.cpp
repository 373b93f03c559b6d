#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "App/Core/UrlHandoff.h"
#include "CoreTestSupport.h"

namespace veltrune {
namespace {

// Runs this test binary as a second program process that hands `url` over; returns its exit code.
int runSecondProcess(const QString& socketPath, const QString& url, const QString& asUid = {}) {
  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (!asUid.isEmpty()) env.insert("VELTRUNE_TEST_HANDOFF_UID", asUid);
  env.insert("VELTRUNE_TEST_HANDOFF_SOCKET", socketPath);
  env.insert("VELTRUNE_TEST_HANDOFF_URL", url);
  second.setProcessEnvironment(env);
  second.start(QCoreApplication::applicationFilePath(), {});
  EXPECT_TRUE(second.waitForStarted(testing::kMustHappenWithinMs));
  // Our event loop must run meanwhile: the first process answers from it. The second process
  // waits for its answer up to mustHappenWithin() itself.
  QElapsedTimer timer;
  timer.start();
  while (second.state() != QProcess::NotRunning && timer.elapsed() < 2 * testing::kMustHappenWithinMs) {
    testing::runQueued();
    second.waitForFinished(10);
  }
  return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

class UrlHandoffTest : public ::testing::Test {
 protected:
  QString path() const { return dir_.filePath("veltrune.sock"); }
  QTemporaryDir dir_;
};

TEST_F(UrlHandoffTest, aSecondProcessHandsItsUrlToTheFirst) {
  UrlHandoff first(path());
  ASSERT_TRUE(first.listen());
  QSignalSpy urls(&first, &UrlHandoff::urlReceived);
  QSignalSpy shows(&first, &UrlHandoff::showRequested);

  EXPECT_EQ(runSecondProcess(path(), "veltrune://sso/callback?code=c&state=s"), 0);
  EXPECT_TRUE(testing::processEventsUntil([&] { return urls.count() == 1; }));
  EXPECT_EQ(urls.at(0).at(0).toUrl(), QUrl("veltrune://sso/callback?code=c&state=s"));

  EXPECT_EQ(runSecondProcess(path(), ""), 0);
  EXPECT_TRUE(testing::processEventsUntil([&] { return shows.count() == 1; }));
}

TEST_F(UrlHandoffTest, onlyProgramUrlsOfBoundedSizeArePassedOn) {
  UrlHandoff first(path());
  ASSERT_TRUE(first.listen());
  QSignalSpy urls(&first, &UrlHandoff::urlReceived);
  EXPECT_EQ(runSecondProcess(path(), "https://example.test/"), 0);

  QLocalSocket flood;
  flood.connectToServer(path());
  ASSERT_TRUE(flood.waitForConnected(testing::kMustHappenWithinMs));
  flood.write(QByteArray(UrlHandoff::kMaxMessage + 100, 'a'));
  flood.waitForBytesWritten(testing::kMustHappenWithinMs);
  EXPECT_TRUE(testing::processEventsUntil([&] { return flood.state() == QLocalSocket::UnconnectedState; }));
  testing::runQueued();
  EXPECT_EQ(urls.count(), 0);
}

TEST_F(UrlHandoffTest, nobodyListeningAndAStaleSocket) {
  UrlHandoff lone(path());
  EXPECT_FALSE(lone.sendToRunning(QUrl("veltrune://sso/login")));
  {
    QFile stale(path());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  }
  EXPECT_EQ(runSecondProcess(path(), "veltrune://sso/login"), 3);
  EXPECT_TRUE(lone.listen()) << "a socket nobody answers on is replaced";
  QSignalSpy urls(&lone, &UrlHandoff::urlReceived);
  EXPECT_EQ(runSecondProcess(path(), "veltrune://sso/login"), 0);
  EXPECT_TRUE(testing::processEventsUntil([&] { return urls.count() == 1; }));
}

TEST_F(UrlHandoffTest, anotherUsersProcessIsRefused) {
  if (::geteuid() != 0) {
    if (qEnvironmentVariable("CI") == "true") FAIL() << "needs root to play a second user";
    GTEST_SKIP() << "needs root to play a second user";
  }
  // Open the folder and socket to everyone, so that only the peer check stands in the way.
  UrlHandoff first(path());
  ASSERT_TRUE(first.listen());
  QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner | QFileDevice::ExeOther |
                                         QFileDevice::ReadOther | QFileDevice::WriteOther);
  ASSERT_EQ(::chmod(path().toLocal8Bit().constData(), 0777), 0);
  QSignalSpy urls(&first, &UrlHandoff::urlReceived);
  runSecondProcess(path(), "veltrune://sso/login?org=intruder", "65534");
  testing::runQueued();
  EXPECT_EQ(urls.count(), 0);

  // The same URL from our own user goes through.
  EXPECT_EQ(runSecondProcess(path(), "veltrune://sso/login?org=mine"), 0);
  EXPECT_TRUE(testing::processEventsUntil([&] { return urls.count() == 1; }));
}

// Launches of the program at the same moment: exactly one becomes the running program, every
// other one hands its URL to it. Several rounds, since the race they once lost is a timing one.
TEST_F(UrlHandoffTest, launchesAtTheSameMomentMakeOneRunningProgram) {
  constexpr int kLaunches = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> launches;
    for (int i = 0; i < kLaunches; ++i) {
      auto launch = std::make_unique<QProcess>();
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("VELTRUNE_TEST_HANDOFF_MODE", "claim");
      env.insert("VELTRUNE_TEST_HANDOFF_SOCKET", dir.filePath("veltrune.sock"));
      env.insert("VELTRUNE_TEST_HANDOFF_URL", QStringLiteral("veltrune://sso/login?org=launch%1").arg(i));
      env.insert("VELTRUNE_TEST_HANDOFF_EXPECT", QString::number(kLaunches - 1));
      launch->setProcessEnvironment(env);
      launches.push_back(std::move(launch));
    }
    for (auto& launch : launches) launch->start(QCoreApplication::applicationFilePath(), {});
    std::vector<int> codes;
    for (auto& launch : launches) {
      ASSERT_TRUE(launch->waitForFinished(2 * testing::kMustHappenWithinMs));  // theirs, then ours
      codes.push_back(launch->exitStatus() == QProcess::NormalExit ? launch->exitCode() : -1);
    }
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 0, 10 + kLaunches - 1}));
  }
}

// Which folder holds the socket: the runtime folder while it is the user's own and closed to
// others' writes, else the user's cache folder; never one that someone else could have made.
TEST(UrlHandoffFolder, aPrivateFolderIsChosenAndOthersAreRefused) {
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    const char* runtime;   // "" unset; "private", "open", "foreign", "link"
    const char* cache;     // the cache folder's veltrune folder beforehand: "", "private", "readable", "foreign"
    const char* expected;  // "runtime", "cache" or "" (no hand-off)
    bool needsRoot;
  } rows[] = {
      {"runtime folder", "private", "", "runtime", false},
      {"runtime folder others may write", "open", "", "cache", false},
      {"runtime folder of another user", "foreign", "", "cache", true},
      {"runtime folder through a link", "link", "", "cache", false},
      {"no runtime folder", "", "", "cache", false},
      {"cache folder readable by others is narrowed", "", "readable", "cache", false},
      {"cache folder of another user", "", "foreign", "", true},
  };
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !root) continue;
    QTemporaryDir base;
    const QString runtime = base.filePath("runtime");
    const QString cache = base.filePath("cache");
    const std::string kind = row.runtime;
    if (kind.empty()) {
      qunsetenv("XDG_RUNTIME_DIR");
    } else {
      ASSERT_EQ(::mkdir(QFile::encodeName(base.filePath("real")).constData(), 0700), 0);
      if (kind == "link") {
        ASSERT_EQ(::symlink(QFile::encodeName(base.filePath("real")).constData(), QFile::encodeName(runtime).constData()), 0);
      } else {
        ASSERT_EQ(::mkdir(QFile::encodeName(runtime).constData(), 0700), 0);
        if (kind == "open") {
          ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0777), 0);
        }
        if (kind == "foreign") {
          ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), 65534, 65534), 0);
        }
      }
      qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    }
    const std::string cacheKind = row.cache;
    if (!cacheKind.empty()) {
      ASSERT_TRUE(QDir().mkpath(cache + "/veltrune"));
      const QByteArray folder = QFile::encodeName(cache + "/veltrune");
      if (cacheKind == "readable") {
        ASSERT_EQ(::chmod(folder.constData(), 0755), 0);
      }
      if (cacheKind == "foreign") {
        ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
        ASSERT_EQ(::chown(folder.constData(), 65534, 65534), 0);
      }
    }
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));

    const QString path = UrlHandoff::defaultSocketPath();
    const std::string expected = row.expected;
    if (expected == "runtime") {
      EXPECT_EQ(path.toStdString(), (runtime + "/veltrune.sock").toStdString());
    }
    if (expected == "cache") {
      EXPECT_EQ(path.toStdString(), (cache + "/veltrune/veltrune.sock").toStdString());
      struct stat info {};
      ASSERT_EQ(::lstat(QFile::encodeName(cache + "/veltrune").constData(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0700u);
      EXPECT_EQ(info.st_uid, ::getuid());
    }
    if (expected.empty()) {
      EXPECT_EQ(path.toStdString(), "");
    }
  }
  for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", savedRuntime}, std::pair{"XDG_CACHE_HOME", savedCache}}) {
    if (value.isNull()) {
      qunsetenv(name);
    } else {
      qputenv(name, value);
    }
  }
}

// Without XDG_RUNTIME_DIR, and with /tmp/veltrune-<uid> made beforehand by another user and open
// to all: two launches at the same moment still make one running program. Runs in a mount
// namespace of its own with a fresh /tmp, so the machine's /tmp is not touched.
TEST(UrlHandoffFolder, aSharedFolderMadeByAnotherUserDoesNotDefeatTheHandoff) {
  if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty()) {
    if (qEnvironmentVariable("CI") == "true") FAIL() << "needs root and unshare for a private /tmp";
    GTEST_SKIP() << "needs root and unshare for a private /tmp";
  }
  const QString script = QStringLiteral(
      "set -e\n"
      // The test binary may itself live under /tmp (a checkout there): the working folder keeps
      // hold of it once the fresh /tmp hides the old one.
      "cd \"$(dirname \"$0\")\"; self=./$(basename \"$0\")\n"
      "mount -t tmpfs none /tmp\n"
      "mkdir -m 0777 /tmp/veltrune-$(id -u) && chown 65534:65534 /tmp/veltrune-$(id -u) && chmod 0777 /tmp/veltrune-$(id -u)\n"
      "mkdir -m 0700 /tmp/home\n"
      "export HOME=/tmp/home VELTRUNE_TEST_HANDOFF_MODE=claim VELTRUNE_TEST_HANDOFF_SOCKET=default\n"
      "export VELTRUNE_TEST_HANDOFF_EXPECT=1 VELTRUNE_TEST_HANDOFF_URL=veltrune://sso/login\n"
      "unset XDG_RUNTIME_DIR XDG_CACHE_HOME\n"
      "set +e\n"
      "\"$self\" & first=$!\n"
      "\"$self\"; second=$?\n"
      "wait $first; first=$?\n"
      "echo \"$first $second\"\n");
  QProcess shell;
  shell.start("unshare", {"--mount", "--propagation", "private", "sh", "-c", script, QCoreApplication::applicationFilePath()});
  ASSERT_TRUE(shell.waitForFinished(3 * testing::kMustHappenWithinMs));  // two programs' waits, one after the other
  const QStringList codes = QString::fromUtf8(shell.readAllStandardOutput()).simplified().split(' ');
  ASSERT_EQ(codes.size(), 2) << shell.readAllStandardError().toStdString();
  QStringList sorted = codes;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.join(' ').toStdString(), "0 11") << "one runs, the other hands over";
}

}  // namespace
}  // namespace veltrune
