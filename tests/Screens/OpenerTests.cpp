// Links and folders through the program's desktop port over the real opener (xdg-open: one of
// the test's own on PATH, or none), and what the screens show when nothing opened them.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <optional>

#include "App/Core/LogStore.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Pages/FileSharePage.h"
#include "App/Screens/Style/OpenOrTell.h"
#include "Fakes.h"
#include "Platform/Desktop/XdgOpener.h"
#include "tests/Support/FakeXdgOpen.h"
#include "tests/Support/ShowActive.h"

namespace veltrune::screens {
namespace {

using ::veltrune::testing::FakeXdgOpen;
using ::veltrune::testing::kWindowWaitMs;
using ::veltrune::testing::showActive;
using testing::child;

// The program's desktop port behind every link (team links, the settings page's, the member
// card's share button, the password reset): when xdg-open finds no browser, or there is none,
// the note under what was clicked holds the address, also when xdg-open says so seconds later.
TEST(OpenOrTell, TheNoteComesWhenXdgOpenOpensNothing) {
  const QString address = QStringLiteral("https://wiki.example.test/team");
  struct Case {
    const char* name;
    std::optional<QByteArray> script;  // none: no xdg-open on PATH
  };
  const Case cases[] = {
      {"xdg-open exits 3", QByteArray("echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3")},
      {"xdg-open exits 3 late", QByteArray("sleep 0.8; exit 3")},
      {"no xdg-open", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXdgOpen opener(c.script);
    QWidget window;
    window.resize(400, 200);
    auto* link = new QPushButton(QStringLiteral("Wiki"), &window);
    ASSERT_TRUE(showActive(window));  // in front, as when the link was just clicked
    desktop::XdgOpener xdg;
    QtDesktopActions desktop(xdg, {}, {});
    openOrTell(desktop, address, link);
    QWidget* note = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (note = window.findChild<QWidget*>(QStringLiteral("openFailedNote"))) != nullptr; }, kWindowWaitMs));
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(child<QLineEdit>(note, "openFailedAddress")->text(), address);
    if (c.script) {
      EXPECT_EQ(opener.arguments(), QStringList{address});
    }
    note->close();
  }
}

// A link whose window is gone when the opener answers: no note, and no window of its own on the
// desktop; the log has the failure.
TEST(OpenOrTell, ALateAnswerForAClosedWindowIsLoggedWithoutANoteWindow) {
  FakeXdgOpen opener(QByteArray("sleep 0.2; exit 3"));
  desktop::XdgOpener xdg;
  QtDesktopActions desktop(xdg, {}, {});
  auto window = std::make_unique<QWidget>();
  auto* link = new QPushButton(QStringLiteral("Wiki"), window.get());
  window->show();
  testing::runQueued();  // what earlier tests logged
  LogStore::shared().setEntries({});
  openOrTell(desktop, QStringLiteral("https://wiki.example.test/a?k=1"), link);
  window.reset();
  ASSERT_TRUE(opener.waitForRuns(1));
  ASSERT_TRUE(QTest::qWaitFor([] { return !LogStore::shared().entries().isEmpty(); }, kWindowWaitMs));
  EXPECT_EQ(LogStore::shared().entries().front().message, QStringLiteral("没能打开浏览器：https://***/a"));
  for (QWidget* top : QApplication::topLevelWidgets()) {
    EXPECT_NE(top->objectName(), QStringLiteral("openFailedNote"));
    EXPECT_NE(top->objectName(), QStringLiteral("openFailedWindowNote"));
  }
}

// The share page's "打开" goes to xdg-open with the folder's path; the note names the folder when
// no file manager opened it, however late xdg-open gives up.
TEST(OpenOrTell, TheSharePagesFolderGoesToXdgOpen) {
  FakeXdgOpen opener(QByteArray("sleep 0.8; exit 3"));
  testing::World w;
  QTemporaryDir folder;
  w.fileShare.directory = folder.filePath(QStringLiteral("共享"));
  desktop::XdgOpener xdg;
  QtDesktopActions desktop(xdg, {}, {});
  FileSharePage page(w.fileShare, desktop);
  page.resize(700, 400);
  ASSERT_TRUE(showActive(page));
  QTest::mouseClick(child<QPushButton>(&page, "openButton"), Qt::LeftButton);
  QWidget* note = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (note = page.findChild<QWidget*>(QStringLiteral("openFailedNote"))) != nullptr; }, kWindowWaitMs));
  EXPECT_EQ(opener.arguments(), QStringList{w.fileShare.directory});
  EXPECT_EQ(child<QLineEdit>(note, "openFailedAddress")->text(), w.fileShare.directory);
  EXPECT_TRUE(child<TextLabel>(note, "openFailedText")->text().startsWith(QStringLiteral("没能打开文件管理器")));
  note->close();
}

}  // namespace
}  // namespace veltrune::screens
