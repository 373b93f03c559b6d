#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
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
  EXPECT_TRUE(second.waitForStarted(5000));
  // Our event loop must run meanwhile: the first process answers from it.
  QElapsedTimer timer;
  timer.start();
  while (second.state() != QProcess::NotRunning && timer.elapsed() < 10000) {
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
  EXPECT_TRUE(testing::waitFor([&] { return urls.count() == 1; }));
  EXPECT_EQ(urls.at(0).at(0).toUrl(), QUrl("veltrune://sso/callback?code=c&state=s"));

  EXPECT_EQ(runSecondProcess(path(), ""), 0);
  EXPECT_TRUE(testing::waitFor([&] { return shows.count() == 1; }));
}

TEST_F(UrlHandoffTest, onlyProgramUrlsOfBoundedSizeArePassedOn) {
  UrlHandoff first(path());
  ASSERT_TRUE(first.listen());
  QSignalSpy urls(&first, &UrlHandoff::urlReceived);
  EXPECT_EQ(runSecondProcess(path(), "https://example.test/"), 0);

  QLocalSocket flood;
  flood.connectToServer(path());
  ASSERT_TRUE(flood.waitForConnected(2000));
  flood.write(QByteArray(UrlHandoff::kMaxMessage + 100, 'a'));
  flood.waitForBytesWritten(2000);
  EXPECT_TRUE(testing::waitFor([&] { return flood.state() == QLocalSocket::UnconnectedState; }));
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
  EXPECT_TRUE(testing::waitFor([&] { return urls.count() == 1; }));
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
  EXPECT_TRUE(testing::waitFor([&] { return urls.count() == 1; }));
}

}  // namespace
}  // namespace veltrune
