// The desktop's opener through xdg-open: an xdg-open of the test's own on PATH, or none.
#include <gtest/gtest.h>

#include <QFile>
#include <QTest>
#include <optional>
#include <vector>

#include "Platform/Desktop/XdgOpener.h"
#include "tests/Support/FakeXdgOpen.h"

namespace veltrune::desktop {
namespace {

using ::veltrune::testing::FakeXdgOpen;

// xdg-open answers with its exit code: 0 opened, anything else (3: no browser or file manager is
// set up for the address) did not, however long it took to say so (6 to 7 s on a busy machine);
// a crash did not either, nor does a missing xdg-open. The caller never waits: the call returns
// before the opener has answered, and the answer comes once.
TEST(XdgOpener, AnswersWhatXdgOpenReportsWhenItEnds) {
  const QUrl web(QStringLiteral("https://wiki.example.test/a%20b?q=1"));
  struct Case {
    const char* name;
    std::optional<QByteArray> script;  // none: no xdg-open on PATH
    bool opened;
  };
  const Case cases[] = {
      {"no method available", QByteArray("exit 3"), false},
      {"opened", QByteArray("exit 0"), true},
      {"killed", QByteArray("kill -9 $$"), false},
      {"no xdg-open", std::nullopt, false},
      {"no method available, late", QByteArray("sleep 0.8; exit 3"), false},
      {"killed, late", QByteArray("sleep 0.8; kill -9 $$"), false},
      {"opened, late", QByteArray("sleep 0.8; exit 0"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXdgOpen fake(c.script);
    XdgOpener opener;
    std::vector<bool> answers;
    opener.open(web, [&](bool opened) { answers.push_back(opened); });
    if (c.script) {
      EXPECT_TRUE(answers.empty()) << "answered before xdg-open ran";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 10000));
    EXPECT_EQ(answers, std::vector<bool>{c.opened});
    if (c.script) {
      EXPECT_EQ(fake.arguments(), QStringList{web.toString(QUrl::FullyEncoded)});
    }
    QTest::qWait(50);
    EXPECT_EQ(answers.size(), 1u);
  }
}

// Without a desktop's own opener xdg-open runs the browser in the foreground: a run still going
// after the foreground time has opened it, and how the browser ends later says nothing more. A
// folder goes as its path.
TEST(XdgOpener, ARunPastTheForegroundTimeCountsAsOpened) {
  // Runs until the test lets it end (at most about 10 s), then fails.
  FakeXdgOpen fake(QByteArray("i=0; while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; exit 4"));
  XdgOpener opener(std::chrono::milliseconds(300));
  std::vector<bool> answers;
  const QString folder = QStringLiteral("/srv/共享 文件夹");
  opener.open(QUrl::fromLocalFile(folder), [&](bool opened) { answers.push_back(opened); });
  ASSERT_TRUE(fake.waitForRuns(1));
  EXPECT_EQ(fake.arguments(), QStringList{folder});
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 10000));
  EXPECT_EQ(answers, std::vector<bool>{true});
  QFile go(fake.path(QStringLiteral("go")));
  ASSERT_TRUE(go.open(QIODevice::WriteOnly));
  go.close();
  QTest::qWait(300);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

TEST(XdgOpener, AnInvalidTargetIsAnsweredAtOnceWithoutARun) {
  FakeXdgOpen fake(QByteArray("exit 0"));
  XdgOpener opener;
  std::vector<bool> answers;
  for (const QUrl& target : {QUrl(), QUrl(QStringLiteral("http://exa mple.test/"), QUrl::StrictMode)}) {
    opener.open(target, [&](bool opened) { answers.push_back(opened); });
  }
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  QTest::qWait(100);
  EXPECT_TRUE(fake.arguments().isEmpty());
}

}  // namespace
}  // namespace veltrune::desktop
