// The share's model: it follows the switch and the login, reports a port it cannot bind, serves
// only the overlay address, and its stop() ends live downloads too.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <chrono>
#include <optional>
#include <thread>

#include "QtFixture.h"
#include "RawClient.h"

namespace veltrune::fileshare {
namespace {

using namespace std::chrono_literals;

const QString kStopped = QStringLiteral("文件共享已停止");

QString startedLine(std::uint16_t port) { return QStringLiteral("文件共享已启动，监听端口 %1").arg(port); }

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

class FileShareServerTest : public QtShareFixture {};

TEST_F(FileShareServerTest, FollowsTheSwitchAndTheLogin) {
  context.setChosenDirectory(shared);
  context.setShareEnabled(true);
  server->attach(&context);
  runQueued();
  EXPECT_FALSE(server->isRunning());  // switch on, logged out: nothing listens
  EXPECT_TRUE(lines.empty());

  context.setLoginHeld(true);  // logging in starts it without anything else
  EXPECT_FALSE(server->isRunning());  // the login is handled in a task of its own
  runQueued();
  ASSERT_TRUE(server->isRunning());
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(messages(), std::vector<QString>{startedLine(port)});

  server->apply();
  server->apply();
  server->start();
  runQueued();
  EXPECT_EQ(lines.size(), 1u);  // still one listener, no new lines

  context.setLoginHeld(false);
  runQueued();
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(messages(), (std::vector<QString>{startedLine(port), kStopped}));
  EXPECT_EQ(lines.back().first, ShareLogLevel::info);

  context.setLoginHeld(true);  // the setting stayed on, so the share comes back
  runQueued();
  EXPECT_TRUE(server->isRunning());
  context.setShareEnabled(false);
  server->apply();
  EXPECT_FALSE(server->isRunning());
}

TEST_F(FileShareServerTest, AttachEvaluatesAtOnceAndOnlyChangesCount) {
  context.setChosenDirectory(shared);
  context.setShareEnabled(true);
  context.setLoginHeld(true);
  server->attach(&context);
  runQueued();
  EXPECT_TRUE(server->isRunning());
  // A login state delivered again unchanged schedules nothing.
  emit context.loginHeldChanged(true);
  runQueued();
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(FileShareServerTest, PortInUseIsShownUntilAStartSucceeds) {
  // Another program listening on the port (it binds beside the fixture's hold of the port).
  std::optional<veltrune::testing::HeldPort> blocker = veltrune::testing::listeningOn(port);

  context.setChosenDirectory(shared);
  context.setShareEnabled(true);
  context.setLoginHeld(true);
  server->attach(&context);
  runQueued();
  const QString failure = QStringLiteral("无法在 %1 端口上监听：Address already in use").arg(port);
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(server->errorMessage(), failure);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(ShareLogLevel::warning, failure));

  context.setShareEnabled(false);  // switching off leaves the failure in place
  server->apply();
  EXPECT_EQ(server->errorMessage(), failure);
  EXPECT_EQ(lines.size(), 1u);

  blocker.reset();
  context.setShareEnabled(true);
  server->apply();
  EXPECT_TRUE(server->isRunning());
  EXPECT_EQ(server->errorMessage(), QString());
}

TEST_F(FileShareServerTest, DefaultFolderIsCreatedAtStart) {
  const QString expected = temp.filePath(QStringLiteral("data/Veltrune/fileshare"));
  EXPECT_EQ(FileShareServer::defaultShareDirectory(), expected);
  context.setShareEnabled(true);
  context.setLoginHeld(true);
  server->attach(&context);
  EXPECT_EQ(server->directoryPath(), expected);
  EXPECT_FALSE(QDir(expected).exists());
  runQueued();
  EXPECT_TRUE(server->isRunning());
  EXPECT_TRUE(QDir(expected).exists());
}

TEST_F(FileShareServerTest, NewFolderIsUsedAtTheNextStart) {
  writeFile(shared + QStringLiteral("/first.txt"), "1");
  const QString second = temp.filePath(QStringLiteral("second"));
  QDir().mkpath(second);
  writeFile(second + QStringLiteral("/second.txt"), "2");
  context.setChosenDirectory(shared);
  context.setLoginHeld(true);
  server->attach(&context);
  runQueued();

  context.setChosenDirectory(second);  // not running: only stored
  EXPECT_FALSE(server->isRunning());
  context.setShareEnabled(true);
  server->apply();
  RawClient client(port);
  client.send("GET /second.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.readAll().body(), "2");

  context.setChosenDirectory(shared);  // running: the share keeps its folder until a restart
  RawClient again(port);
  again.send("GET /second.txt HTTP/1.1\r\n\r\n");
  EXPECT_EQ(again.readAll().body(), "2");
}

TEST_F(FileShareServerTest, LogoutEndsLiveDownloads) {
  writeFile(shared + QStringLiteral("/huge.bin"), QByteArray(32 << 20, 'h'));
  context.setChosenDirectory(shared);
  context.setShareEnabled(true);
  context.setLoginHeld(true);
  server->attach(&context);
  runQueued();
  RawClient download(port);
  const int small = 4096;
  ::setsockopt(download.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(download.send("GET /huge.bin HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(veltrune::testing::waitUntil([&] { return download.readByServer(); }));  // under way
  context.setLoginHeld(false);  // session expiry or logout: access ends now
  runQueued();
  EXPECT_FALSE(server->isRunning());
  const auto result = download.readAll();
  EXPECT_TRUE(result.closed);
  EXPECT_LT(result.bytes.size(), std::size_t{32 << 20});
}

TEST_F(FileShareServerTest, OnlyTheOverlayAddressIsServed) {
  makeServer(false);
  writeFile(shared + QStringLiteral("/a.txt"), "a");
  context.setChosenDirectory(shared);
  context.setShareEnabled(true);
  context.setLoginHeld(true);
  server->attach(&context);
  runQueued();
  ASSERT_TRUE(server->isRunning());
  const auto fetch = [this](const char* address) {
    RawClient client(port, address);
    client.send("GET /a.txt HTTP/1.1\r\n\r\n");
    return client.readAll().bytes;
  };
  EXPECT_EQ(fetch("127.0.0.1"), "");  // no overlay address yet: nobody
  context.setOverlayAddress(QStringLiteral("127.0.0.3"));
  EXPECT_NE(fetch("127.0.0.3"), "");
  EXPECT_EQ(fetch("127.0.0.1"), "");
  context.setOverlayAddress(QString());
  EXPECT_EQ(fetch("127.0.0.3"), "");
}

TEST_F(FileShareServerTest, ListingThroughTheModel) {
  siteUrl = "https://www.veltrune.test/";  // as the run command's demo configures it
  makeServer(true);
  writeFile(shared + QStringLiteral("/报告 1.txt"), "x");
  context.setChosenDirectory(shared + QStringLiteral("/./"));
  context.setShareEnabled(true);
  context.setLoginHeld(true);
  server->attach(&context);
  runQueued();
  RawClient client(port);
  client.send("GET / HTTP/1.1\r\nHost: 10.7.0.5:30000\r\n\r\n");
  const auto result = client.readAll();
  EXPECT_EQ(result.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(result.body().find("<a href=\"/报告%201%2Etxt\" class=\"\">"), std::string::npos);
  EXPECT_NE(result.body().find("//10.7.0.5/</div>"), std::string::npos);
  EXPECT_NE(result.body().find("<footer>Served by <a href=\"https://www.veltrune.test/\" target=\"_blank\""),
            std::string::npos);
  EXPECT_EQ(result.body().find("quorlane.com"), std::string::npos);
}

}  // namespace
}  // namespace veltrune::fileshare
