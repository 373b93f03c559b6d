/*
 * Checks that a login survives a restart, from the cached text up to AppModel. LoginManager loads
 * the cache from the keychain, or from the old settings entry, and gives the token to the API
 * client; AppModel builds on that for the name, page and messages shown. Time is fixed at kNow and
 * HTTP is faked, so expiry is exact and nothing is sent. The last tests cover page titles and
 * onMainThread(), which need none of this.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <thread>

#include "App/Core/AppModel.h"
#include "App/Core/AppSettings.h"
#include "App/Core/LogStore.h"
#include "App/Core/LoginManager.h"
#include "App/Core/MainThread.h"
#include "CoreTestSupport.h"
#include "Platform/Http/FakeHttpClient.h"
#include "Platform/Keychain/FakeKeychain.h"
#include "Platform/Keychain/FileKeychain.h"
#include "Records/JsonDecode.h"

namespace veltrune {
namespace {

constexpr double kNow = 1'800'000'000;

// A login that differs between tests only in its expiry, in seconds since the epoch, and its user
// name. The token text is easy to recognise, so tests can search diagnostics and output for it.
LoginData sampleLogin(double expiredIn, std::string username = "anna") {
  LoginData login;
  login.accessVlan = 1;
  login.token = Token{7, 42, "secret-token-text", expiredIn};
  login.user.username = std::move(username);
  login.user.email = "anna@example.test";
  login.org.orgId = "acme";
  return login;
}

// A real APIClient over a fake transport. Its diagnostics are dropped, so they don't mix with the
// lines these tests collect.
std::unique_ptr<api::APIClient> makeClient() {
  api::APIClientOptions options;
  options.http = std::make_unique<http::FakeHttpClient>();
  options.diagnostics = [](const std::string&) {};
  return std::make_unique<api::APIClient>(std::vector<std::string>{"https://127.0.0.1:9"},
                                          std::move(options));
}

class LoginFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = temp_.open();
    settings_ = std::make_unique<AppSettings>(*store_, keychain_);
    client_ = makeClient();
    // The manager works on the settings and client of the fixture, so both are created before it
    // and declared above it, which also destroys it ahead of them.
    manager_ = std::make_unique<LoginManager>(
        *settings_, *client_, [] { return kNow; },
        [this](const std::string& line) { diagnostics_.push_back(line); });
    testing::runQueued();
    LogStore::shared().setEntries({});
  }
  // Encodes as the cache does; encoding must succeed, since the result is dereferenced unchecked.
  std::string cacheText(const LoginData& login) { return *codec::encodeText(login); }

  testing::TempStore temp_;
  std::unique_ptr<QSettings> store_;
  keychain::FakeKeychain keychain_;
  std::unique_ptr<AppSettings> settings_;
  std::unique_ptr<api::APIClient> client_;
  std::unique_ptr<LoginManager> manager_;
  std::vector<std::string> diagnostics_;
};

// One starting state of the two caches and what load() must leave. The last four flags tell
// whether a login came back, whether each cache still has its entry, and whether a diagnostic line
// was written.
struct CacheRow {
  const char* name;
  std::optional<std::string> keychainCache;  // "<login:N>": a login expiring at kNow + N
  std::optional<std::string> legacyCache;
  bool keychainWritesFail;
  bool restored;
  bool keychainHoldsCacheAfter;
  bool legacyKeptAfter;
  bool diagnosed;
};

// A login is restored only while its expiry lies after now: kNow + 3600 is, kNow itself and kNow -
// 1 are not, and an expired cache is deleted. An undecodable cache is kept and reported. An old
// settings entry is used only when the keychain has none, and goes away once the keychain has
// taken it.
TEST_F(LoginFixture, loadCacheStates) {
  const std::string future = cacheText(sampleLogin(kNow + 3600));
  const std::string atNow = cacheText(sampleLogin(kNow));
  const std::string past = cacheText(sampleLogin(kNow - 1));
  // Valid JSON with the wrong shape, since user must be an object. It carries the token text so
  // that the check on the diagnostic has something to find.
  const std::string broken = R"({"token": {"token": "secret-token-text"}, "user": 1})";
  const CacheRow rows[] = {
      {"absent", {}, {}, false, false, false, false, false},
      {"future", future, {}, false, true, true, false, false},
      {"equal to now", atNow, {}, false, false, false, false, false},
      {"past", past, {}, false, false, false, false, false},
      {"undecodable stays", broken, {}, false, false, true, false, true},
      {"legacy only, moved", {}, future, false, true, true, false, false},
      {"legacy expired, moved then deleted", {}, past, false, false, false, false, false},
      {"legacy kept when the keychain refuses", {}, future, true, true, false, true, false},
      {"keychain wins over legacy", future, past, false, true, true, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    keychain_.items.clear();
    keychain_.setFailWrites(false);
    store_->remove("LoginCache");
    // A token restored by the row before would otherwise still be set and fail the rows that
    // expect none.
    client_->setAuthToken(std::nullopt);
    diagnostics_.clear();
    if (row.keychainCache) keychain_.items["LoginCache"] = *row.keychainCache;
    if (row.legacyCache) store_->setValue("LoginCache", QByteArray::fromStdString(*row.legacyCache));
    keychain_.setFailWrites(row.keychainWritesFail);

    const auto loaded = manager_->load();
    EXPECT_EQ(loaded.has_value(), row.restored);
    if (row.restored) {
      // load() itself hands the token to the client, so requests are authorised without a further
      // step by the caller.
      EXPECT_EQ(client_->authToken(), loaded->token);
      EXPECT_EQ(loaded->user.username, "anna");
    } else {
      EXPECT_EQ(client_->authToken(), std::nullopt);
    }
    EXPECT_EQ(keychain_.items.count("LoginCache") == 1, row.keychainHoldsCacheAfter);
    EXPECT_EQ(store_->contains("LoginCache"), row.legacyKeptAfter);
    // Fatal on a wrong count, because the first line is read below.
    ASSERT_EQ(diagnostics_.size(), row.diagnosed ? 1u : 0u);
    if (row.diagnosed) {
      EXPECT_TRUE(diagnostics_[0].starts_with("Error decoding LoginData from cache: "));
      EXPECT_EQ(diagnostics_[0].find("secret-token-text"), std::string::npos)
          << "never quotes the cache: " << diagnostics_[0];
    }
  }
}

TEST_F(LoginFixture, modelRestoresLogsInAndOut) {
  keychain_.items["LoginCache"] = cacheText(sampleLogin(kNow + 60));
  settings_->setUserName("remembered@example.test");
  // The constructor restores the cached login, which is still valid for 60 seconds at the fixed
  // time.
  AppModel model(*manager_, *settings_, *client_);
  ASSERT_TRUE(model.isLoggedIn());
  EXPECT_EQ(model.displayName(), "anna");
  // Connected after the restore, so the count of 2 checked below is one logout and one login.
  QSignalSpy loginChanges(&model, &AppModel::loginDataChanged);

  // A page other than home, so that staying on it after logout and moving to home after login can
  // be told apart.
  model.setPage(AppPage::logs);
  ::testing::internal::CaptureStdout();
  model.logout();
  EXPECT_FALSE(model.isLoggedIn());
  EXPECT_EQ(client_->authToken(), std::nullopt);
  EXPECT_TRUE(keychain_.items.empty());
  EXPECT_EQ(model.page(), AppPage::logs) << "logout leaves the page";
  // With nobody logged in the name falls back to the remembered user name, while the email has no
  // such fallback.
  EXPECT_EQ(model.displayName(), "remembered@example.test");
  EXPECT_EQ(model.userEmail(), "");

  const LoginData unnamed = sampleLogin(kNow + 60, "");
  model.login(unnamed);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(model.page(), AppPage::home);
  EXPECT_EQ(model.displayName(), "remembered@example.test") << "an empty user name falls back";
  EXPECT_EQ(model.userEmail(), "anna@example.test");
  EXPECT_EQ(keychain_.items.at("LoginCache"), cacheText(unnamed));
  EXPECT_EQ(loginChanges.count(), 2);

  testing::runQueued();
  QStringList messages;
  for (const auto& entry : LogStore::shared().entries()) messages << entry.message;
  // The two spaces in the login message are where the empty user name was put in.
  EXPECT_EQ(messages, (QStringList{"已退出登录", "用户  登录成功"}));

  // The next start restores what login cached.
  AppModel next(*manager_, *settings_, *client_);
  // Compares the whole login, so a field lost in encoding or decoding would show here.
  EXPECT_EQ(next.loginData(), unnamed);
}

// The file store refuses a folder it cannot trust (here a link to a folder elsewhere): the login
// holds for this run, and the log and the user hear where the cache should have gone.
TEST_F(LoginFixture, aLoginThatCannotBeCachedSaysWhere) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("elsewhere"));
  // The folder the store is given is a link, and its target exists, so a store that followed the
  // link could write there.
  ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), dir.filePath("keychain")));
  keychain::FileKeychain refused(dir.filePath("keychain").toStdString());
  // Settings and manager are built anew because the fixture's own use the fake keychain, which
  // would accept the login.
  AppSettings settings(*store_, refused);
  LoginManager manager(settings, *client_, [] { return kNow; });
  AppModel model(manager, settings, *client_);
  QSignalSpy notCached(&model, &AppModel::loginNotCached);

  ::testing::internal::CaptureStdout();
  model.login(sampleLogin(kNow + 60));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(model.isLoggedIn());
  // The message names the cache item below the refused folder as the user knows it, not the target
  // of the link.
  const QString where = dir.filePath("keychain/LoginCache");
  const QString message = QStringLiteral("登录信息没能保存到 %1，下次启动需要重新登录。").arg(where);
  // Searched for and not compared, because the login also prints its own success line.
  EXPECT_NE(out.find("[警告] " + message.toStdString()), std::string::npos) << out;
  ASSERT_EQ(notCached.count(), 1);
  EXPECT_EQ(notCached.at(0).at(0).toString(), message);
  EXPECT_EQ(out.find("secret-token-text"), std::string::npos);
  // Shows that nothing was written through the link.
  EXPECT_TRUE(QDir(dir.filePath("elsewhere")).isEmpty());
}

TEST(AppPages, titlesInSidebarOrder) {
  QStringList titles;
  for (const AppPage page : allAppPages()) titles << appPageTitle(page);
  EXPECT_EQ(titles, (QStringList{"异地组网", "远程桌面", "文件共享", "团队导航页", "日志", "设置"}));
  EXPECT_EQ(appPageFromTitle("日志"), AppPage::logs);
  // The title must match exactly; a trailing space is not trimmed.
  EXPECT_EQ(appPageFromTitle("日志 "), std::nullopt);
}

TEST(MainThreadHop, runsOnTheMainThreadOnlyWhileTheContextLives) {
  // Raw pointers, so that each context can be destroyed at a chosen moment.
  auto* alive = new QObject;
  auto* dying = new QObject;
  int ran = 0;
  const auto main = std::this_thread::get_id();
  auto first = onMainThread(alive, [&](QObject*, int value) {
    EXPECT_EQ(std::this_thread::get_id(), main);
    ran += value;
  });
  auto second = onMainThread(dying, [&](QObject*, int) { ADD_FAILURE() << "context was gone"; });
  // Both calls are made on the worker, which is joined before the context is deleted, so the
  // second call is already waiting when its context goes.
  std::thread([&] {
    first(5);
    second(1);
  }).join();
  delete dying;
  // Still 0: calling from another thread only queues the work. It runs when the main thread
  // handles its events, so the plain int is touched by one thread.
  EXPECT_EQ(ran, 0);
  testing::runQueued();
  // Only the call with 5 ran; the one with 1 was dropped together with its context.
  EXPECT_EQ(ran, 5);
  delete alive;
}

}  // namespace
}  // namespace veltrune
