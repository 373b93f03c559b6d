// Screenshots of the remote-desktop page in the main window, over the real service with fake
// hosts, in its main states, light and dark, checked like every screen's (tests/Screens/
// ShotChecks.h) and written to VELTRUNE_SCREENSHOT_DIR as remote-desktop-<state>-<look>.png; and
// of the viewer's failure panel with a host's long note. Runs on an Xvfb of its own through the
// xcb platform (tests/AppShell/with-xvfb.sh).

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "App/Core/AppSettings.h"
#include "App/RemoteDesktop/RemoteDesktopService.h"
#include "App/RemoteDesktop/RemoteViewerController.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Screens/Window/MainView.h"
#include "App/Shell/MainWindow.h"
#include "App/Shell/ServiceAdapters.h"
#include "tests/RemoteDesktop/FakeHost.h"
#include "tests/RemoteDesktopService/DisplayChecks.h"
#include "tests/Screens/Fakes.h"
#include "tests/Screens/ShotChecks.h"
#include "tests/Screens/ShotSupport.h"
#include "tests/Support/Wait.h"

namespace veltrune::rd {
namespace {

class ShotHost final : public HostHandle {
 public:
  void start() override {}
  void stop(std::function<void()>) override {}
};

class ShotNetwork final : public HostNetworkState {
 public:
  bool isConnected() const override { return up; }
  std::optional<QString> overlayAddress() const override { return address; }
  bool up = false;
  std::optional<QString> address;
};

class ShotLogin final : public HostLoginState {
 public:
  bool isLoggedIn() const override { return true; }
};

// The main window on the remote-desktop page: the screens' fakes for everything but the page's
// own service, which is the real one.
struct Scene {
  screens::testing::World world;
  std::shared_ptr<test::FakePermissions> permissions = std::make_shared<test::FakePermissions>();
  ShotNetwork network;
  ShotLogin login;
  std::vector<HostHandle*> hosts;
  std::unique_ptr<RemoteDesktopService> service;
  std::unique_ptr<screens::RemoteDesktopAdapter> port;

  AppSettings& settings() { return world.settings; }
  void make() {
    RemoteDesktopService::Dependencies d;
    d.makeHost = [this](const HostSettings&) {
      auto host = std::make_unique<ShotHost>();
      hosts.push_back(host.get());
      return host;
    };
    d.permissions = permissions;
    d.notify = [](const QString&, const QString&) {};
    d.log = [](LogEntry::Level, const QString&) {};
    d.copyText = [](const QString&) {};
    d.randomPin = [] { return std::string("038271"); };
    d.permissionInterval = std::chrono::hours(1);
    service = std::make_unique<RemoteDesktopService>(world.settings, d);
    settle();
    service->attach(&network, &login);
    port = std::make_unique<screens::RemoteDesktopAdapter>(*service);
  }
  // Until the service's look at the display (on a worker) has answered.
  void settle() {
    QElapsedTimer waited;
    waited.start();
    while (service->isCheckingDisplay() && waited.elapsed() < 30000) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  }
  void report(HostStatus::Kind kind, const std::string& text = {}) {
    HostStatus s;
    s.kind = kind;
    s.text = text;
    hosts.back()->onStatusChange(s);
  }
  screens::ScreenContext context() {
    world.app.loggedIn = true;
    world.app.name = QStringLiteral("李明");
    world.app.email = QStringLiteral("li.ming@example.com");
    world.app.setPage(AppPage::remoteDesktop);
    screens::ScreenContext c = world.context();
    c.remoteDesktop = port.get();
    return c;
  }
};

// The host listening on all interfaces in a session as the display check found it; with recheck,
// after the page's "重新检测" found the same.
std::function<void(Scene&)> listeningIn(DisplayCheck found, bool recheck = false) {
  return [found, recheck](Scene& s) {
    s.settings().setRemoteDesktopEnabled(true);
    s.settings().setRemoteDesktopOverlayOnly(false);
    s.permissions->found = found;
    s.make();
    s.report(HostStatus::Kind::listening);
    if (recheck) {
      s.service->requestPermissions();
      s.settle();
    }
  };
}

struct Case {
  const char* name;
  std::function<void(Scene&)> setUp;
  QSize size{900, 820};
};

class RemoteDesktopPageShots : public screens::testing::ShotFixture {
 protected:
  void shoot(const Case& c) {
    Scene scene;
    c.setUp(scene);
    MainWindow window(scene.context());
    window.resize(c.size);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, veltrune::testing::kMustHappenWithinMs));  // a bound for a loaded machine
    screens::testing::runQueued();
    const QString path = shotPath(QStringLiteral("remote-desktop-") + QString::fromLatin1(c.name));
    const QPixmap picture = window.grab();
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
    const QStringList problems = screens::testing::shotProblems(window, picture.toImage());
    EXPECT_TRUE(problems.isEmpty()) << path.toStdString() << ":\n  "
                                    << problems.join(QStringLiteral("\n  ")).toStdString();
  }
};

const Case kCases[] = {
    {"off", [](Scene& s) { s.make(); }},
    {"waiting-for-network",
     [](Scene& s) {
       s.settings().setRemoteDesktopEnabled(true);
       s.make();
     }},
    {"listening",
     [](Scene& s) {
       s.settings().setRemoteDesktopEnabled(true);
       s.network.up = true;
       s.network.address = QStringLiteral("10.147.20.31");
       s.make();
       s.report(HostStatus::Kind::listening);
     },
     {900, 620}},  // the main window's default size, as the README shows it
    {"controlled",
     [](Scene& s) {
       s.settings().setRemoteDesktopEnabled(true);
       s.settings().setRemoteDesktopOverlayOnly(false);
       s.permissions->found = test::noXTest();
       s.make();
       s.report(HostStatus::Kind::listening);
       s.hosts.back()->onClientsChange({{"1", "老王的 MacBook Pro", "10.147.20.7:50312"},
                                        {"2", "ubuntu-desktop", "10.147.20.9:41022"}});
     }},
    {"failed",
     [](Scene& s) {
       s.settings().setRemoteDesktopEnabled(true);
       s.settings().setRemoteDesktopOverlayOnly(false);
       s.permissions->found = test::waylandSession();
       s.make();
       s.report(HostStatus::Kind::failed,
                "采集屏幕失败：capture: this is a Wayland session; screen sharing needs an X11 session");
     }},
    {"fixed-pin-error",
     [](Scene& s) {
       s.settings().setRemoteDesktopPinFixed(true);
       s.make();
       s.service->setPin(QStringLiteral("12345"));
       s.service->saveFixedPin();
     }},
    // Sessions that cannot host fully, the host listening on all interfaces.
    {"wayland", listeningIn(test::waylandSession())},
    {"display-not-answering-rechecked", listeningIn(test::unreachableDisplay(), /*recheck=*/true)},
    {"no-xtest", listeningIn(test::noXTest())},
    {"no-shared-memory", listeningIn(test::noSharedMemory())},
};

TEST_P(RemoteDesktopPageShots, MainStates) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    shoot(c);
  }
}

// The window at its smallest: long texts wrap instead of being cut.
TEST_P(RemoteDesktopPageShots, NarrowWindow) {
  for (const auto& [of, name] : {std::pair{"failed", "failed-narrow"}, std::pair{"wayland", "wayland-narrow"}}) {
    const auto found = std::find_if(std::begin(kCases), std::end(kCases),
                                    [&](const Case& c) { return std::string(c.name) == of; });
    ASSERT_NE(found, std::end(kCases)) << "no case " << of;
    Case narrow = *found;
    narrow.name = name;
    narrow.size = QSize(820, 900);
    SCOPED_TRACE(name);
    shoot(narrow);
  }
}

// The viewer's failure panel with the page kit's warning sign, as the program shows it, and a
// host's refusal in English that takes several lines of its 420-point column.
TEST_P(RemoteDesktopPageShots, ViewerFailurePanel) {
  const std::string note =
      "采集屏幕失败：capture: this is a Wayland session; screen sharing needs an X11 session, so the "
      "other side needs to log out and choose an Xorg session before anyone can connect";
  test::FakeHost host;
  host.script = [note](TavrelleConnection& c, const Message& m) {
    if (std::holds_alternative<Hello>(m.value)) c.send(Message{HelloAck{false, {}, note}});
  };
  RemoteViewerController viewer;
  viewer.setPort(host.port());
  viewer.setFailureSymbol([] {
    return new screens::SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 34, screens::ColorRole::orange);
  });
  viewer.open(QStringLiteral("127.0.0.1"), QStringLiteral("000000"), QStringLiteral("ubuntu-desktop"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return viewer.session() && viewer.session()->state().kind == ViewerSession::State::Kind::failed; }, 30000));
  QWidget& window = *viewer.window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 30000));
  screens::testing::runQueued();
  const QString path = shotPath(QStringLiteral("viewer-failed"));
  const QPixmap picture = window.grab();
  ASSERT_TRUE(picture.save(path)) << path.toStdString();
  const QStringList problems = screens::testing::shotProblems(window, picture.toImage());
  EXPECT_TRUE(problems.isEmpty()) << path.toStdString() << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString();
  viewer.close();
}

INSTANTIATE_TEST_SUITE_P(Look, RemoteDesktopPageShots, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "dark" : "light"; });

}  // namespace
}  // namespace veltrune::rd
