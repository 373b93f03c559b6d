// A "could not open" that comes late, through the real opener and an xdg-open of the test's own
// that fails only when the test lets it (a real one takes 6 to 9 s on a busy machine): by then
// the user may have gone to another page, closed the window to the tray or gone to another
// program. Every link and button of the main window that opens something is tried with each of
// these, a case each: the failure is always logged, and told beside what was clicked, on the main
// window, or through a desktop notification, never by a lone window on the desktop. Runs on Qt's
// offscreen platform and again on an Xvfb through the xcb platform with a notification server on
// a private bus (ScreensTests.lateNotesOnXvfb).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QFrame>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <tuple>

#include "App/Core/LogStore.h"
#include "App/Core/Notifications.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Style/OpenOrTell.h"
#include "App/Shell/MainWindow.h"
#include "Fakes.h"
#include "PagesFakes.h"
#include "Platform/Desktop/XdgOpener.h"
#include "Shared/TunnelLog.h"
#include "tests/Support/FakeNotifications.h"
#include "tests/Support/FakeXdgOpen.h"
#include "tests/Support/LoggedMessages.h"
#include "tests/Support/ShowActive.h"

namespace veltrune::screens {
namespace {

using ::veltrune::testing::FakeNotificationServer;
using ::veltrune::testing::FakeXdgOpen;
using ::veltrune::testing::kWindowWaitMs;
using ::veltrune::testing::loggedMessages;
using ::veltrune::testing::PostedNotifications;
using ::veltrune::testing::RecordingPoster;
using ::veltrune::testing::ScopedPoster;
using ::veltrune::testing::showActive;
using testing::runQueued;

// The desktop notifications posted while it lives: through the real D-Bus poster to a fake
// server where the test has a bus of its own (VELTRUNE_TEST_DBUS: the test runs under
// dbus-run-session), else recorded. The poster before it goes back when it ends.
class Notifications {
 public:
  Notifications() : onBus_(!qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS")) {
    if (onBus_) {
      server_.emplace();
      server_->markup = false;
      installed_.emplace(std::make_unique<DBusNotificationPoster>());
    } else {
      installed_.emplace(std::make_unique<RecordingPoster>(recorded_));
    }
  }
  // Where the test runs on a bus of its own, that bus took the server. Strict: that bus is there
  // only for these cases, so a server it refused is a fault of the run, never a reason to skip.
  bool ready() const { return !onBus_ || server_->registered(); }
  QList<std::pair<QString, QString>> posted() const {
    if (!onBus_) return recorded_->posted;
    QList<std::pair<QString, QString>> calls;
    for (const FakeNotificationServer::Call& call : server_->calls) calls.append({call.summary, call.body});
    return calls;
  }
  // Waits until `count` have arrived; a call over the bus is delivered by the loop.
  bool waitFor(int count) const {
    return QTest::qWaitFor([&] { return posted().size() >= count; }, kWindowWaitMs);
  }

 private:
  bool onBus_;
  std::shared_ptr<PostedNotifications> recorded_ = std::make_shared<PostedNotifications>();
  std::optional<FakeNotificationServer> server_;
  std::optional<ScopedPoster> installed_;  // ends first: the poster before goes back
};

QFrame* noteOf(QWidget* window, const char* name) {
  return window->findChild<QFrame*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
}

// Top-level windows on the screen other than `except`.
QStringList otherWindowsShown(const QWidget* except) {
  QStringList shown;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top != except && top->isVisible()) shown << top->objectName() + QStringLiteral(" (") + top->metaObject()->className() + QStringLiteral(")");
  }
  return shown;
}

// Every anchor that opens something, the page it is on, and what reaches xdg-open and what the
// note holds (none: the shared folder).
struct Anchor {
  const char* name;
  bool loggedIn;
  AppPage page;
  const char* objectName;
  const char* address;
};

const Anchor kAnchors[] = {
    {"login", false, AppPage::home, "forgotPassword", "https://console.example.test/forgetPassword?business=1"},
    {"settings", true, AppPage::settings, "aboutSupport", "https://help.example.test"},
    {"settings", true, AppPage::settings, "aboutWebsite", "https://www.example.test"},
    {"settings", true, AppPage::settings, "aboutConsole", "https://console.example.test"},
    {"team links", true, AppPage::teamNav, "linkCard", "https://oa.veltrune.test/portal?sso=k7"},
    {"team edition", true, AppPage::teamNav, "learnTeam", "https://www.veltrune.test/team?from=app"},
    {"members", true, AppPage::home, "fileShareButton", "http://10.8.0.12:30000"},
    {"file share", true, AppPage::fileShare, "openButton", nullptr},
};

const Anchor& anchorNamed(const char* objectName) {
  for (const Anchor& a : kAnchors) {
    if (std::string(a.objectName) == objectName) return a;
  }
  ADD_FAILURE() << "no anchor " << objectName;
  return kAnchors[0];
}

// Where the user goes meanwhile.
enum class Meanwhile { staysThere, leavesThePage, hidesTheWindow, goesToAnotherWindow };

const char* nameOf(Meanwhile m) {
  switch (m) {
    case Meanwhile::staysThere:
      return "staysThere";
    case Meanwhile::leavesThePage:
      return "leavesThePage";
    case Meanwhile::hidesTheWindow:
      return "closesTheWindowToTheTray";
    case Meanwhile::goesToAnotherWindow:
      return "goesToAnotherProgram";
  }
  return "";
}

// For the test list: the name, not the bytes.
void PrintTo(Meanwhile m, std::ostream* out) { *out << nameOf(m); }

class LateOpenFailure : public ::testing::Test {
 protected:
  // xdg-open finds no browser or file manager, but says so only once the test lets it. It gives up
  // waiting after about five minutes, so that none is left running after a test that never let
  // it; the opener waits as long for an answer (its own bound would count a run that long as
  // opened).
  FakeXdgOpen xdgOpen{QByteArray(
      "g=\"$(dirname \"$0\")/go\"; i=0; while [ ! -e \"$g\" ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done; exit 3")};
  desktop::XdgOpener xdg{std::chrono::minutes(10)};
  QtDesktopActions desktop{xdg, {}, {}};
  testing::PagesWorld world{&desktop};
  QTemporaryDir shared;

  void SetUp() override {
    world.w.fileShare.directory = shared.filePath(QStringLiteral("共享 文件夹"));
    auto member = testing::device("1", "设计部 MacBook Pro");
    member.isFileShareAvailable = true;
    member.probeAddress = "10.8.0.12";
    world.w.network.list = {member};
  }

  void letXdgOpenFail() {
    QFile go(xdgOpen.path(QStringLiteral("go")));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
  }

  QString addressOf(const Anchor& anchor) const {
    return anchor.address != nullptr ? QString::fromUtf8(anchor.address) : world.w.fileShare.directory;
  }

  // The main window on `anchor`'s page, shown and in front.
  std::unique_ptr<MainWindow> windowOn(const Anchor& anchor) {
    world.w.app.loggedIn = anchor.loggedIn;
    world.w.app.setPage(anchor.page);
    auto window = std::make_unique<MainWindow>(world.context);
    EXPECT_TRUE(showActive(*window));
    runQueued();
    if (anchor.page == AppPage::teamNav && !world.teamNav.pending.empty()) {
      const bool team = std::string(anchor.objectName) == "linkCard";
      world.teamNav.pending.back()(TeamNav{team, "https://www.veltrune.test/team?from=app",
                                           {{"OA 办公系统", "https://oa.veltrune.test/portal?sso=k7", std::nullopt}}});
      world.teamNav.pending.clear();
      runQueued();
    }
    return window;
  }
};

// Each anchor, with the user in each place meanwhile.
class LateOpenFailureWhereTheUserIs : public LateOpenFailure,
                                      public ::testing::WithParamInterface<std::tuple<Meanwhile, int>> {};

TEST_P(LateOpenFailureWhereTheUserIs, IsAlwaysLoggedAndTold) {
  const auto [meanwhile, index] = GetParam();
  const Anchor& a = kAnchors[index];
  const QString address = addressOf(a);
  Notifications notifications;
  ASSERT_TRUE(notifications.ready()) << "no private session bus to serve notifications on";
  runQueued();  // what earlier tests logged
  LogStore::shared().setEntries({});
  const int postedBefore = static_cast<int>(notifications.posted().size());
  std::unique_ptr<MainWindow> window = windowOn(a);
  QPointer<QAbstractButton> anchor = testing::child<QAbstractButton>(window.get(), a.objectName);
  ASSERT_TRUE(anchor->isVisible() && anchor->isEnabled());
  anchor->click();
  ASSERT_TRUE(xdgOpen.waitForRuns(1));
  EXPECT_EQ(xdgOpen.arguments().back(), address);

  QWidget other;
  other.setObjectName(QStringLiteral("otherProgram"));
  switch (meanwhile) {
    case Meanwhile::staysThere:
      break;
    case Meanwhile::leavesThePage:
      if (a.loggedIn) {
        world.w.app.setPage(a.page == AppPage::logs ? AppPage::home : AppPage::logs);
      } else {
        world.w.app.login({});  // signed in meanwhile: the login screen goes
      }
      runQueued();
      ASSERT_TRUE(anchor.isNull()) << "the page was not rebuilt";
      break;
    case Meanwhile::hidesTheWindow:
      window->hide();  // closed to the tray
      ASSERT_FALSE(window->isVisible());
      break;
    case Meanwhile::goesToAnotherWindow:
      other.resize(200, 100);
      ASSERT_TRUE(showActive(other));
      ASSERT_FALSE(window->isActiveWindow());
      break;
  }

  letXdgOpenFail();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !loggedMessages().isEmpty(); }, kWindowWaitMs)) << "the failure was not logged";
  runQueued();
  // The log takes the host out of a web address; query and fragment are left off before.
  const bool folder = address.startsWith(QLatin1Char('/'));
  const QUrl url = folder ? QUrl::fromLocalFile(address) : QUrl(address);
  const QString said = (folder ? QStringLiteral("没能打开文件管理器：") : QStringLiteral("没能打开浏览器：")) + shownAddress(url);
  EXPECT_EQ(loggedMessages(), QStringList{QString::fromStdString(TunnelLog::redact(said.toStdString()))});
  if (!folder) {
    EXPECT_FALSE(loggedMessages().join(QString()).contains(url.host())) << loggedMessages().join(QString()).toStdString();
    EXPECT_FALSE(loggedMessages().join(QString()).contains(QLatin1Char('?')));
  }

  QFrame* beside = noteOf(window.get(), "openFailedNote");
  QFrame* onWindow = noteOf(window.get(), "openFailedWindowNote");
  const QFrame* shown = beside != nullptr ? beside : onWindow;
  ASSERT_NE(shown, nullptr) << "no note";
  EXPECT_EQ(shown->findChild<QLineEdit*>(QStringLiteral("openFailedAddress"))->text(), address);
  if (meanwhile == Meanwhile::staysThere) {
    ASSERT_NE(beside, nullptr) << "not beside what was clicked";
    EXPECT_TRUE(beside->isVisible());
    EXPECT_EQ(onWindow, nullptr);
    const QRect at(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    EXPECT_FALSE(beside->frameGeometry().intersects(at)) << "covers what was clicked";
  } else {
    // On the main window itself: a child of it, never a window of its own, taking no focus.
    EXPECT_EQ(beside, nullptr) << "a note beside something no longer in front";
    ASSERT_NE(onWindow, nullptr);
    EXPECT_FALSE(onWindow->isWindow());
    EXPECT_EQ(onWindow->isVisible(), window->isVisible());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_FALSE(onWindow->isAncestorOf(QApplication::focusWidget()));
    const QStringList others = otherWindowsShown(window.get());
    EXPECT_EQ(others, meanwhile == Meanwhile::goesToAnotherWindow ? QStringList{QStringLiteral("otherProgram (QWidget)")}
                                                                  : QStringList{});
    if (meanwhile == Meanwhile::goesToAnotherWindow) {
      EXPECT_TRUE(other.isActiveWindow()) << "the focus was taken";
    }
  }

  // Away from the window (hidden or behind another program): a desktop notification too.
  const bool away = meanwhile == Meanwhile::hidesTheWindow || meanwhile == Meanwhile::goesToAnotherWindow;
  if (away) {
    ASSERT_TRUE(notifications.waitFor(postedBefore + 1)) << "no desktop notification";
    const auto [title, body] = notifications.posted().back();
    EXPECT_EQ(title, folder ? QStringLiteral("没能打开文件管理器") : QStringLiteral("没能打开浏览器"));
    EXPECT_TRUE(body.endsWith(shownAddress(url))) << body.toStdString();
    EXPECT_FALSE(body.contains(QLatin1Char('?'))) << "a query may carry a key";
  }
  runQueued();
  EXPECT_EQ(notifications.posted().size(), postedBefore + (away ? 1 : 0));

  if (beside != nullptr) beside->close();
  window.reset();
  runQueued();
}

INSTANTIATE_TEST_SUITE_P(
    EveryAnchor, LateOpenFailureWhereTheUserIs,
    ::testing::Combine(::testing::Values(Meanwhile::staysThere, Meanwhile::leavesThePage, Meanwhile::hidesTheWindow,
                                         Meanwhile::goesToAnotherWindow),
                       ::testing::Range(0, static_cast<int>(std::size(kAnchors)))),
    [](const ::testing::TestParamInfo<std::tuple<Meanwhile, int>>& info) {
      return std::string(nameOf(std::get<0>(info.param))) + "_" + kAnchors[std::get<1>(info.param)].objectName;
    });

// Back from the tray, the window shows the note that waited on it, above the page built when
// it came back; the note closes with its button.
TEST_F(LateOpenFailure, TheNoteWaitsOnTheHiddenWindowUntilItComesBack) {
  Notifications notifications;
  ASSERT_TRUE(notifications.ready());
  const Anchor& a = anchorNamed("aboutSupport");  // 联系客服
  std::unique_ptr<MainWindow> window = windowOn(a);
  testing::child<QAbstractButton>(window.get(), a.objectName)->click();
  ASSERT_TRUE(xdgOpen.waitForRuns(1));
  window->hide();  // closed to the tray
  world.w.app.logout();  // the view is built anew when the window shows again
  runQueued();
  letXdgOpenFail();
  QFrame* note = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (note = noteOf(window.get(), "openFailedWindowNote")) != nullptr; }, kWindowWaitMs));
  EXPECT_FALSE(note->isVisible());
  ASSERT_TRUE(notifications.waitFor(1));

  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), kWindowWaitMs));
  runQueued();
  EXPECT_TRUE(note->isVisible());
  // Above the login screen built after it, and inside the window.
  EXPECT_EQ(window->childAt(note->geometry().center()), note->childAt(note->rect().center()) != nullptr
                                                             ? note->childAt(note->rect().center())
                                                             : static_cast<QWidget*>(note));
  EXPECT_TRUE(window->rect().contains(note->geometry()));
  QPointer<QFrame> closing(note);
  QTest::mouseClick(testing::child<QAbstractButton>(note, "openFailedClose"), Qt::LeftButton);
  runQueued();
  EXPECT_TRUE(closing.isNull());
}

// A second failure replaces the first note of the window, whichever kind either is.
TEST_F(LateOpenFailure, OneNotePerWindow) {
  Notifications notifications;
  const Anchor& a = anchorNamed("aboutSupport");
  std::unique_ptr<MainWindow> window = windowOn(a);
  auto* anchor = testing::child<QAbstractButton>(window.get(), a.objectName);
  const QUrl url(addressOf(a));
  showNoteOnWindow(url, window.get());
  showNoteOnWindow(url, window.get());
  runQueued();
  EXPECT_EQ(window->findChildren<QFrame*>(QStringLiteral("openFailedWindowNote"), Qt::FindDirectChildrenOnly).size(), 1);
  showNoteBeside(url, anchor);
  runQueued();
  EXPECT_EQ(noteOf(window.get(), "openFailedWindowNote"), nullptr);
  ASSERT_NE(noteOf(window.get(), "openFailedNote"), nullptr);
  showNoteOnWindow(url, window.get());
  runQueued();
  EXPECT_EQ(noteOf(window.get(), "openFailedNote"), nullptr);
  EXPECT_NE(noteOf(window.get(), "openFailedWindowNote"), nullptr);
}

}  // namespace
}  // namespace veltrune::screens

