// A "could not open" that comes late, through the real opener and an xdg-open of the test's own
// that fails only when the test lets it (a real one takes 6 to 9 s on a busy machine): by then
// the user may have gone to another page, closed the window to the tray or gone to another
// program. Every link and button of the main window that opens something is tried in each case:
// the failure is always logged, and told beside what was clicked, on the main window, or through
// a desktop notification, never by a lone window on the desktop. Runs on Qt's offscreen platform
// and again on an Xvfb through the xcb platform with a notification server on a private bus
// (ScreensTests.notesOnXvfb).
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
#include <functional>
#include <memory>

#include "App/Core/LogStore.h"
#include "App/Core/Notifications.h"
#include "App/Screens/Models/DesktopActions.h"
#include "App/Screens/Style/OpenOrTell.h"
#include "App/Shell/MainWindow.h"
#include "Fakes.h"
#include "PagesFakes.h"
#include "Platform/Desktop/XdgOpener.h"
#include "Shared/TunnelLog.h"
#include "tests/Support/FakeXdgOpen.h"

namespace veltrune::screens {
namespace {

using ::veltrune::testing::FakeXdgOpen;
using testing::runQueued;

// A notification server on the test's own session bus (VELTRUNE_TEST_DBUS: the test runs under
// dbus-run-session).
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  QList<std::pair<QString, QString>> calls;

 public slots:
  QStringList GetCapabilities() { return {QStringLiteral("body")}; }
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString& body, const QStringList&,
              const QVariantMap&, int) {
    calls.append({summary, body});
    return static_cast<uint>(calls.size());
  }
};

// Without a private bus: a poster that keeps what it was given.
class RecordingPoster final : public NotificationPoster {
 public:
  explicit RecordingPoster(QList<std::pair<QString, QString>>& posted) : posted_(posted) {}
  bool isAvailable(QString*) override { return true; }
  void post(const QString& title, const QString& body) override { posted_.append({title, body}); }

 private:
  QList<std::pair<QString, QString>>& posted_;
};

// The desktop notifications posted while it lives: through the real D-Bus poster to the fake
// server where the test has a bus of its own, else recorded.
class Notifications {
 public:
  Notifications() {
    if (qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS")) {
      installNotificationPoster(std::make_unique<RecordingPoster>(recorded_));
      return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    onBus_ = bus.isConnected() &&
             bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server_, QDBusConnection::ExportAllSlots) &&
             bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
    installNotificationPoster(std::make_unique<DBusNotificationPoster>());
  }
  ~Notifications() {
    if (onBus_) {
      QDBusConnection bus = QDBusConnection::sessionBus();
      bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
      bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    }
    installNotificationPoster(std::make_unique<RecordingPoster>(recorded_));
  }
  bool ready() const { return onBus_ || qEnvironmentVariableIsEmpty("VELTRUNE_TEST_DBUS"); }
  const QList<std::pair<QString, QString>>& posted() const { return onBus_ ? server_.calls : recorded_; }
  // Waits (at most 10 s) until `count` have arrived; a call over the bus is delivered by the loop.
  bool waitFor(int count) const {
    return QTest::qWaitFor([&] { return posted().size() >= count; }, 10000);
  }

 private:
  FakeNotificationServer server_;
  QList<std::pair<QString, QString>> recorded_;
  bool onBus_ = false;
};

QStringList logged() {
  QStringList messages;
  for (const LogEntry& entry : LogStore::shared().entries()) messages << entry.message;
  return messages;
}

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

bool activate(QWidget* window) {
  window->activateWindow();
  return QTest::qWaitForWindowActive(window);
}

// Every anchor that opens something, the page it is on, and where the user goes meanwhile.
struct Anchor {
  const char* name;
  bool loggedIn;
  AppPage page;
  const char* objectName;
  // What reaches xdg-open and what the note holds.
  QString address;
};

enum class Meanwhile { staysThere, leavesThePage, hidesTheWindow, goesToAnotherWindow };

const char* describe(Meanwhile m) {
  switch (m) {
    case Meanwhile::staysThere:
      return "stays there";
    case Meanwhile::leavesThePage:
      return "leaves the page";
    case Meanwhile::hidesTheWindow:
      return "closes the window to the tray";
    case Meanwhile::goesToAnotherWindow:
      return "goes to another program";
  }
  return "";
}

class LateOpenFailure : public ::testing::Test {
 protected:
  // xdg-open finds no browser or file manager, but says so only once the test lets it (at most
  // after about 20 s).
  FakeXdgOpen xdgOpen{QByteArray(
      "g=\"$(dirname \"$0\")/go\"; i=0; while [ ! -e \"$g\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; exit 3")};
  desktop::XdgOpener xdg;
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
  void holdXdgOpen() { QFile::remove(xdgOpen.path(QStringLiteral("go"))); }

  // The main window on `anchor`'s page, shown and in front.
  std::unique_ptr<MainWindow> windowOn(const Anchor& anchor) {
    world.w.app.loggedIn = anchor.loggedIn;
    world.w.app.setPage(anchor.page);
    auto window = std::make_unique<MainWindow>(world.context);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_TRUE(activate(window.get()));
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

  std::vector<Anchor> anchors() const {
    const QString folder = world.w.fileShare.directory;
    return {
        {"login", false, AppPage::home, "forgotPassword",
         QStringLiteral("https://console.example.test/forgetPassword?business=1")},
        {"settings", true, AppPage::settings, "aboutSupport", QStringLiteral("https://help.example.test")},
        {"settings", true, AppPage::settings, "aboutWebsite", QStringLiteral("https://www.example.test")},
        {"settings", true, AppPage::settings, "aboutConsole", QStringLiteral("https://console.example.test")},
        {"team links", true, AppPage::teamNav, "linkCard", QStringLiteral("https://oa.veltrune.test/portal?sso=k7")},
        {"team edition", true, AppPage::teamNav, "learnTeam", QStringLiteral("https://www.veltrune.test/team?from=app")},
        {"members", true, AppPage::home, "fileShareButton", QStringLiteral("http://10.8.0.12:30000")},
        {"file share", true, AppPage::fileShare, "openButton", folder},
    };
  }
};

TEST_F(LateOpenFailure, IsAlwaysLoggedAndToldWhereTheUserIs) {
  Notifications notifications;
  ASSERT_TRUE(notifications.ready()) << "no private session bus to serve notifications on";
  runQueued();  // what earlier tests logged
  int runs = 0;
  for (const Meanwhile meanwhile : {Meanwhile::staysThere, Meanwhile::leavesThePage, Meanwhile::hidesTheWindow,
                                    Meanwhile::goesToAnotherWindow}) {
    for (const Anchor& a : anchors()) {
      SCOPED_TRACE(std::string(a.name) + " / " + a.objectName + ", the user " + describe(meanwhile));
      holdXdgOpen();
      LogStore::shared().setEntries({});
      const int postedBefore = static_cast<int>(notifications.posted().size());
      std::unique_ptr<MainWindow> window = windowOn(a);
      QPointer<QAbstractButton> anchor = testing::child<QAbstractButton>(window.get(), a.objectName);
      ASSERT_TRUE(anchor->isVisible() && anchor->isEnabled());
      anchor->click();
      ASSERT_TRUE(xdgOpen.waitForRuns(++runs));
      EXPECT_EQ(xdgOpen.arguments().back(), a.address);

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
          other.show();
          ASSERT_TRUE(activate(&other));
          ASSERT_FALSE(window->isActiveWindow());
          break;
      }

      letXdgOpenFail();
      ASSERT_TRUE(QTest::qWaitFor([&] { return !logged().isEmpty(); }, 20000)) << "the failure was not logged";
      runQueued();
      // The log takes the host out of a web address; query and fragment are left off before.
      const bool folder = a.address.startsWith(QLatin1Char('/'));
      const QUrl url = folder ? QUrl::fromLocalFile(a.address) : QUrl(a.address);
      const QString said = (folder ? QStringLiteral("没能打开文件管理器：") : QStringLiteral("没能打开浏览器：")) + shownAddress(url);
      EXPECT_EQ(logged(), QStringList{QString::fromStdString(TunnelLog::redact(said.toStdString()))});
      if (!folder) {
        EXPECT_FALSE(logged().join(QString()).contains(url.host())) << logged().join(QString()).toStdString();
        EXPECT_FALSE(logged().join(QString()).contains(QLatin1Char('?')));
      }

      QFrame* beside = noteOf(window.get(), "openFailedNote");
      QFrame* onWindow = noteOf(window.get(), "openFailedWindowNote");
      const QFrame* shown = beside != nullptr ? beside : onWindow;
      ASSERT_NE(shown, nullptr) << "no note";
      EXPECT_EQ(shown->findChild<QLineEdit*>(QStringLiteral("openFailedAddress"))->text(), a.address);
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
        const auto& [title, body] = notifications.posted().back();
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
  }
}

// Back from the tray, the window shows the note that waited on it, above the page built when
// it came back; the note closes with its button.
TEST_F(LateOpenFailure, TheNoteWaitsOnTheHiddenWindowUntilItComesBack) {
  Notifications notifications;
  ASSERT_TRUE(notifications.ready());
  const Anchor a = anchors()[1];  // 联系客服
  std::unique_ptr<MainWindow> window = windowOn(a);
  holdXdgOpen();
  testing::child<QAbstractButton>(window.get(), a.objectName)->click();
  ASSERT_TRUE(xdgOpen.waitForRuns(1));
  window->hide();  // closed to the tray
  world.w.app.logout();  // the view is built anew when the window shows again
  runQueued();
  letXdgOpenFail();
  QFrame* note = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (note = noteOf(window.get(), "openFailedWindowNote")) != nullptr; }, 20000));
  EXPECT_FALSE(note->isVisible());
  ASSERT_TRUE(notifications.waitFor(1));

  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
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
  const Anchor a = anchors()[1];
  std::unique_ptr<MainWindow> window = windowOn(a);
  auto* anchor = testing::child<QAbstractButton>(window.get(), a.objectName);
  const QUrl url(a.address);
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

#include "LateNoteTests.moc"
