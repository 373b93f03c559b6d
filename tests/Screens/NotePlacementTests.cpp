// Where the "could not open" note shows: right under what was clicked, or above it where the
// screen has no room below, and always whole inside the screen's available area, whatever corner
// of the screen the window sits in. Runs on Qt's offscreen platform and again on an Xvfb through
// the xcb platform (ScreensTests.notesOnXvfb, a 1280x800 screen).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFrame>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <functional>

#include "App/Screens/Style/OpenOrTell.h"
#include "App/Shell/MainWindow.h"
#include "Fakes.h"
#include "PagesFakes.h"
#include "tests/Support/ShowActive.h"

namespace veltrune::screens {
namespace {

using ::veltrune::testing::showActive;
using testing::runQueued;

QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

QRect globalBox(const QWidget* w) { return {w->mapToGlobal(QPoint(0, 0)), w->size()}; }

QFrame* shownNote(QWidget* window) {
  runQueued();
  return window->findChild<QFrame*>(QStringLiteral("openFailedNote"), Qt::FindDirectChildrenOnly);
}

// The note is whole on the screen and leaves the anchor in view: under it where it fits there,
// else above it.
void expectBesideAnchor(const QFrame* note, const QWidget* anchor) {
  const QRect area = available();
  const QRect box = note->frameGeometry();
  const QRect at = globalBox(anchor);
  EXPECT_TRUE(area.contains(box)) << "note " << box.x() << "," << box.y() << " " << box.width() << "x" << box.height()
                                  << " on a screen of " << area.width() << "x" << area.height();
  EXPECT_FALSE(box.intersects(at)) << "covers what was clicked";
  const bool roomBelow = at.bottom() + 4 + box.height() <= area.bottom();
  if (roomBelow) {
    EXPECT_GT(box.top(), at.bottom());
  } else {
    EXPECT_LT(box.bottom(), at.top());
  }
  EXPECT_LE(std::abs(box.left() - at.left()), std::max(0, box.width() - 40)) << "not beside the anchor";
}

// A window holding one link button, placed so that the button's top-left lands on `spot`.
TEST(OpenFailedNote, StaysOnTheScreenNextToItsAnchor) {
  const QRect area = available();
  const QSize link(120, 28);
  struct Case {
    const char* name;
    QPoint spot;
  };
  const Case cases[] = {
      {"middle", area.center()},
      {"right edge", {area.right() + 1 - link.width(), area.center().y()}},
      {"bottom edge", {area.center().x(), area.bottom() + 1 - link.height()}},
      {"bottom-right corner", {area.right() + 1 - link.width(), area.bottom() + 1 - link.height()}},
      {"top-right corner", {area.right() + 1 - link.width(), area.top()}},
      {"left edge", {area.left(), area.center().y()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window(nullptr, Qt::FramelessWindowHint);
    auto* anchor = new QPushButton(QStringLiteral("联系客服"), &window);
    anchor->setGeometry(QRect(QPoint(0, 0), link));
    window.setGeometry(QRect(c.spot, link));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, veltrune::testing::kMustHappenWithinMs));
    ASSERT_EQ(globalBox(anchor).topLeft(), c.spot);
    showNoteBeside(QUrl(QStringLiteral("https://support.veltrune.test/chat?from=settings&lang=zh-CN")), anchor);
    QFrame* note = shownNote(&window);
    ASSERT_NE(note, nullptr);
    expectBesideAnchor(note, anchor);
    note->close();
  }
}

// Every link that opens something, in the main window at its default size, centred on the screen
// and in its corners: its note shows whole beside it.
TEST(OpenFailedNote, EveryLinkOfTheMainWindowKeepsItsNoteOnTheScreen) {
  testing::PagesWorld world;
  testing::World& w = world.w;
  testing::FakeTeamNav& teamNav = world.teamNav;
  const ScreenContext& ctx = world.context;
  w.desktop.opens = false;
  auto member = testing::device("1", "设计部 MacBook Pro");
  member.isFileShareAvailable = true;
  member.probeAddress = "10.8.0.12";
  w.network.list = {member};

  struct Page {
    const char* name;
    bool loggedIn;
    AppPage page;
    std::vector<const char*> anchors;  // object names; a link card stands for all of them
  };
  const Page shown[] = {
      {"login", false, AppPage::home, {"forgotPassword"}},
      {"settings", true, AppPage::settings, {"aboutSupport", "aboutWebsite", "aboutConsole"}},
      {"team links", true, AppPage::teamNav, {"linkCard"}},
      {"team edition", true, AppPage::teamNav, {"learnTeam"}},
      {"members", true, AppPage::home, {"fileShareButton"}},
      {"file share", true, AppPage::fileShare, {"openButton"}},
  };
  const QRect area = available();
  const QSize size = MainWindow::kDefaultSize.boundedTo(area.size());
  struct Place {
    const char* name;
    QPoint topLeft;
  };
  const Place places[] = {
      {"centred", area.center() - QPoint(size.width() / 2, size.height() / 2)},
      {"top-left", area.topLeft()},
      {"bottom-right", area.bottomRight() - QPoint(size.width() - 1, size.height() - 1)},
      {"top-right", {area.right() + 1 - size.width(), area.top()}},
  };
  for (const Page& p : shown) {
    for (const Place& place : places) {
      SCOPED_TRACE(std::string(p.name) + ", window " + place.name);
      w.app.loggedIn = p.loggedIn;
      w.app.setPage(p.page);
      MainWindow window(ctx);
      window.setGeometry(QRect(place.topLeft, size));
      // In front, as a window is when it was just clicked in (an X server without a window
      // manager gives it the keys only when asked).
      ASSERT_TRUE(showActive(window));
      runQueued();
      if (p.page == AppPage::teamNav && !teamNav.pending.empty()) {
        const bool team = std::string(p.name) == "team links";
        teamNav.pending.back()(TeamNav{team, "https://www.veltrune.test/team",
                                       {{"OA 办公系统", "https://oa.veltrune.test/portal", std::nullopt}}});
        teamNav.pending.clear();
        runQueued();
      }
      for (const char* name : p.anchors) {
        SCOPED_TRACE(name);
        auto* anchor = testing::child<QAbstractButton>(&window, name);
        ASSERT_TRUE(anchor->isVisible() && anchor->isEnabled());
        anchor->click();
        QFrame* note = shownNote(&window);
        ASSERT_NE(note, nullptr);
        expectBesideAnchor(note, anchor);
        EXPECT_GE(note->findChild<QLineEdit*>(QStringLiteral("openFailedAddress"))->width(), 200);
        note->close();
        runQueued();
      }
    }
  }
}

}  // namespace
}  // namespace veltrune::screens
