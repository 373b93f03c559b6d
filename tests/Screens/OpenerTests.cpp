// Opening links and folders through the desktop's real opener: an xdg-open of the test's own on
// PATH, or none, and what the screens show when nothing opened.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <optional>

#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Pages/FileSharePage.h"
#include "App/Screens/Style/OpenOrTell.h"
#include "Fakes.h"
#include "tests/Support/FakeXdgOpen.h"

namespace veltrune::screens {
namespace {

using ::veltrune::testing::FakeXdgOpen;
using testing::child;

// xdg-open answers with its exit code: 0 opened, anything else (3: no browser or file manager is
// set up for the address) did not. A missing xdg-open does not open either; one that keeps
// running (it runs some browsers in the foreground) counts as opened once it has run a while.
// The GUI thread never waits for it: the call returns before the opener has answered.
TEST(OpenWithDesktop, AnswersWhatXdgOpenReports) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeXdgOpen> opener;
    std::optional<FakeXdgOpen> none;
    if (c.script) opener.emplace(*c.script);
    else none.emplace(FakeXdgOpen::Missing{});
    std::optional<bool> answer;
    int answers = 0;
    openWithDesktop(web, [&](bool opened) {
      answer = opened;
      ++answers;
    });
    if (c.script) {
      EXPECT_FALSE(answer.has_value()) << "answered before xdg-open ran";
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 10000));
    EXPECT_EQ(*answer, c.opened);
    if (c.script) {
      EXPECT_EQ(opener->arguments(), QStringList{web.toString(QUrl::FullyEncoded)});
    }
    QTest::qWait(50);
    EXPECT_EQ(answers, 1);
  }
}

TEST(OpenWithDesktop, AnOpenerStillRunningCountsAsOpenedAndAFolderGoesAsItsPath) {
  // Runs until the test lets it end (at most about 10 s), then says it failed: by then it has
  // answered already, and only once.
  FakeXdgOpen opener(QByteArray("i=0; while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; exit 4"));
  std::vector<bool> answers;
  const QString folder = QStringLiteral("/srv/共享 文件夹");
  openWithDesktop(QUrl::fromLocalFile(folder), [&](bool opened) { answers.push_back(opened); }, 300);
  ASSERT_TRUE(opener.waitForRuns(1));
  EXPECT_EQ(opener.arguments(), QStringList{folder});
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 10000));
  EXPECT_EQ(answers, std::vector<bool>{true});
  QFile go(opener.path(QStringLiteral("go")));
  ASSERT_TRUE(go.open(QIODevice::WriteOnly));
  go.close();
  QTest::qWait(300);
  EXPECT_EQ(answers, std::vector<bool>{true});
}

// The program's desktop port behind every link (team links, the settings page's, the member
// card's share button, the password reset): when xdg-open finds no browser, or there is none,
// the note under what was clicked holds the address.
TEST(OpenOrTell, TheNoteComesWhenXdgOpenOpensNothing) {
  const QString address = QStringLiteral("https://wiki.example.test/team");
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "xdg-open exits 3" : "no xdg-open");
    std::optional<FakeXdgOpen> opener;
    std::optional<FakeXdgOpen> none;
    if (present) opener.emplace(QByteArray("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3"));
    else none.emplace(FakeXdgOpen::Missing{});
    QWidget window;
    window.resize(400, 200);
    auto* link = new QPushButton(QStringLiteral("Wiki"), &window);
    window.show();
    QtDesktopActions desktop({}, {});
    openOrTell(desktop, address, link);
    QWidget* note = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (note = window.findChild<QWidget*>(QStringLiteral("openFailedNote"))) != nullptr; }, 10000));
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(child<QLineEdit>(note, "openFailedAddress")->text(), address);
    if (present) {
      EXPECT_EQ(opener->arguments(), QStringList{address});
    }
    note->close();
  }
}

// A link whose widget is gone when the opener answers shows nothing (and does not crash).
TEST(OpenOrTell, ALateAnswerForAClosedScreenIsDropped) {
  FakeXdgOpen opener(QByteArray("sleep 0.2; exit 3"));
  QtDesktopActions desktop({}, {});
  auto window = std::make_unique<QWidget>();
  auto* link = new QPushButton(QStringLiteral("Wiki"), window.get());
  window->show();
  openOrTell(desktop, QStringLiteral("https://wiki.example.test/"), link);
  window.reset();
  ASSERT_TRUE(opener.waitForRuns(1));
  QTest::qWait(600);
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_NE(top->objectName(), QStringLiteral("openFailedNote"));
}

// The share page's "打开" goes to xdg-open with the folder's path; the note names the folder when
// no file manager opened it.
TEST(OpenOrTell, TheSharePagesFolderGoesToXdgOpen) {
  FakeXdgOpen opener(QByteArray("exit 3"));
  testing::World w;
  QTemporaryDir folder;
  w.fileShare.directory = folder.filePath(QStringLiteral("共享"));
  FileSharePage page(w.fileShare);
  page.resize(700, 400);
  page.show();
  QTest::mouseClick(child<QPushButton>(&page, "openButton"), Qt::LeftButton);
  QWidget* note = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (note = page.findChild<QWidget*>(QStringLiteral("openFailedNote"))) != nullptr; }, 10000));
  EXPECT_EQ(opener.arguments(), QStringList{w.fileShare.directory});
  EXPECT_EQ(child<QLineEdit>(note, "openFailedAddress")->text(), w.fileShare.directory);
  EXPECT_TRUE(child<TextLabel>(note, "openFailedText")->text().startsWith(QStringLiteral("没能打开文件管理器")));
  note->close();
}

}  // namespace
}  // namespace veltrune::screens
