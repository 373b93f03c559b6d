// The tray's service ports over the real services: the file share's server (listening on a free
// loopback-reachable port) and the remote-desktop service (over scripted hosts). What the panel
// shows must be what the services publish, and the panel's switches must reach them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>

#include "App/FileShare/AppFileShareContext.h"
#include "App/FileShare/FileShareServer.h"
#include "App/Network/FakeProfileControl.h"
#include "App/Screens/Home/MemberCardView.h"
#include "App/Screens/Home/MembersSection.h"
#include "App/Screens/Window/TrayPanel.h"
#include "App/Screens/Style/Widgets.h"
#include "App/Shell/ModelAdapters.h"
#include "App/Shell/ServiceAdapters.h"
#include "tests/Screens/Fakes.h"
#include "Platform/Http/FakeHttpClient.h"
#include "tests/Support/HeldPort.h"
#include "tests/RemoteDesktopService/ServiceFixture.h"
#include "tests/Support/Wait.h"

namespace veltrune::screens {
namespace {

using testing::World;
using testing::runQueued;
using HS = RemoteDesktopPort::HostStatus;

TextLabel* label(QObject* root, const char* name) { return testing::child<TextLabel>(root, name); }
QAbstractButton* button(QObject* root, const char* name) { return testing::child<QAbstractButton>(root, name); }

// --- File share

struct ShareWorld {
  World w;
  QTemporaryDir shared;
  fileshare::AppFileShareContext context{w.settings};
  std::unique_ptr<fileshare::FileShareServer> server;
  std::vector<QString> log;

  explicit ShareWorld(std::uint16_t port) {
    w.app.loggedIn = true;
    w.settings.setFileShareDirectory(shared.path());
    context.setLoginHeld(true);
    fileshare::FileShareServer::Options options;
    options.port = port;
    server = std::make_unique<fileshare::FileShareServer>(
        options, [this](fileshare::ShareLogLevel, const QString& line) { log.push_back(line); });
    server->attach(&context);
    runQueued();  // the server's first look at the context
  }
};

// The tray panel, shown, over the share's adapter on that server.
struct ShareTray : ShareWorld {
  FileShareAdapter adapter{*server, context};
  QSignalSpy runningChanged{&adapter, &FileSharePort::runningChanged};
  TrayPanel panel{[this] {
    auto ctx = w.context();
    ctx.fileShare = &adapter;
    return ctx;
  }()};

  explicit ShareTray(std::uint16_t port) : ShareWorld(port) { panel.show(); }
};

TEST(FileShareAdapter, TheTraySwitchRunsTheShareAndShowsWhetherItRuns) {
  ShareTray s(veltrune::testing::heldPort());
  EXPECT_FALSE(s.adapter.isRunning());
  EXPECT_EQ(label(&s.panel, "fileShareStatus")->text(), QStringLiteral("未开启"));

  QTest::mouseClick(button(&s.panel, "fileShareSwitch"), Qt::LeftButton);
  runQueued();
  EXPECT_TRUE(s.w.settings.fileShareEnabled());
  EXPECT_TRUE(s.server->isRunning());
  EXPECT_TRUE(s.adapter.isRunning());
  EXPECT_EQ(s.runningChanged.count(), 1);
  EXPECT_EQ(label(&s.panel, "fileShareStatus")->text(), QStringLiteral("正在共享"));
  EXPECT_EQ(label(&s.panel, "fileShareStatus")->role(), ColorRole::green);

  QTest::mouseClick(button(&s.panel, "fileShareSwitch"), Qt::LeftButton);
  runQueued();
  EXPECT_FALSE(s.adapter.isRunning());
  EXPECT_EQ(s.runningChanged.count(), 2);
  EXPECT_EQ(label(&s.panel, "fileShareStatus")->text(), QStringLiteral("未开启"));
  EXPECT_EQ(label(&s.panel, "fileShareStatus")->role(), ColorRole::secondary);
}

// A share that cannot listen is not running: the switch stays on (it is the user's choice) and
// the panel says "未开启"; why is the share page's and the log's to tell.
TEST(FileShareAdapter, AShareThatCannotListenShowsAsNotRunning) {
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::Any, 0));
  ShareTray s(taken.serverPort());
  QTest::mouseClick(button(&s.panel, "fileShareSwitch"), Qt::LeftButton);
  runQueued();
  EXPECT_TRUE(s.w.settings.fileShareEnabled());
  EXPECT_FALSE(s.adapter.isRunning());
  EXPECT_EQ(s.runningChanged.count(), 0);
  EXPECT_TRUE(button(&s.panel, "fileShareSwitch")->isChecked());
  EXPECT_EQ(label(&s.panel, "fileShareStatus")->text(), QStringLiteral("未开启"));
  EXPECT_TRUE(s.server->errorMessage().startsWith(QStringLiteral("无法在 %1 端口上监听").arg(taken.serverPort())))
      << s.server->errorMessage().toStdString();
}

// --- Network model

// The probes of the real model answered one at a time, by hand.
class HandProber : public network::TcpProber {
 public:
  struct Asked {
    QString host;
    int port;
    QPointer<QObject> context;
    std::function<void(network::ProbeResult)> done;
  };
  void probe(const QString& host, int port, double, QObject* context, std::function<void(network::ProbeResult)> done,
             network::ProbeCancel) override {
    asked.push_back({host, port, context, std::move(done)});
  }
  std::vector<Asked> asked;
};

// The members of a real refresh: each probe result reaches the one card it belongs to, in place,
// without a new list for the screens to go through.
TEST(NetworkModelAdapter, EachProbeResultUpdatesOnlyItsCard) {
  auto http = std::make_unique<http::FakeHttpClient>();
  const auto now = std::to_string(std::time(nullptr));
  http->setResponder([now](const http::Request&) -> http::Result {
    return http::Response{200, {}, R"({"code": 10000, "message": "ok", "data": {"devices": [
        {"did": "a", "hostname": "甲", "ip": "10.8.0.2", "platform": "linux", "active_at": )" + now + R"(},
        {"did": "b", "hostname": "乙", "ip": "10.8.0.3", "platform": "linux", "active_at": )" + now + R"(}],
      "edges": [{"id": 7, "name": "办公室", "cidrs": "192.168.7.0/24", "internal_ip": "10.8.0.9", "last_active": 0}]}})"};
  });
  api::APIClientOptions options;
  options.http = std::move(http);
  options.diagnostics = [](const std::string&) {};
  api::APIClient client({"https://127.0.0.1:9"}, std::move(options));
  client.setAuthToken(Token{1, 1001, "token", 0});
  network::FakeProfileControl profiles;
  HandProber prober;
  network::NetworkServices services;
  services.api = &client;
  services.profiles = &profiles;
  services.prober = &prober;
  services.log = [](network::StoreLevel, const std::string&) {};
  services.deviceUUID = [] { return std::string("self"); };
  services.platformDisplayName = [](const std::string& p) { return p; };
  network::NetworkModel model(std::move(services));
  NetworkModelAdapter adapter(model);
  MembersSection section(adapter, {});
  section.resize(700, 900);
  section.show();

  model.refreshMembers();
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.members().size() == 3; }, veltrune::testing::kMustHappenWithinMs));
  runQueued();
  ASSERT_EQ(prober.asked.size(), 5u);  // two for each online device, one for the site
  MemberGrid* grid = section.grid();
  ASSERT_EQ(grid->builtCount(), 3);
  const int made = grid->cardsMade();
  QSignalSpy lists(&adapter, &NetworkPort::membersChanged);

  for (auto& asked : prober.asked) {
    asked.done({true, 21});
    runQueued();
    const auto& members = model.members();
    const auto i = std::size_t(std::find_if(members.begin(), members.end(), [&](const network::MemberCard& m) {
                                 return m.probeAddress && QString::fromStdString(*m.probeAddress) == asked.host;
                               }) - members.begin());
    ASSERT_LT(i, members.size());
    const auto cards = grid->findChildren<MemberCardView*>(Qt::FindDirectChildrenOnly);
    const auto shown = std::find_if(cards.begin(), cards.end(), [&](auto* c) { return c->member().id == members[i].id; });
    ASSERT_NE(shown, cards.end());
    EXPECT_EQ((*shown)->member(), members[i]) << asked.host.toStdString() << ":" << asked.port;
  }
  EXPECT_EQ(grid->cardsMade(), made);
  EXPECT_EQ(lists.count(), 0);
  const auto cards = grid->findChildren<MemberCardView*>(Qt::FindDirectChildrenOnly);
  for (auto* card : cards) {
    if (card->member().isDevice) {
      EXPECT_TRUE(card->findChild<QAbstractButton*>(QStringLiteral("remoteDesktopButton"))->isEnabled());
      EXPECT_TRUE(card->findChild<QAbstractButton*>(QStringLiteral("fileShareButton"))->isEnabled());
    } else {
      EXPECT_EQ(label(card, "probeText")->text(), QStringLiteral("隧道连通 21ms"));
    }
  }
}

// --- Remote desktop

class RemoteDesktopAdapterTest : public rd::test::ServiceFixture {
 protected:
  // The panel over the service's own settings, so its switch writes what the service reads.
  ScreenContext panelContext(RemoteDesktopPort& port) {
    world_.app.loggedIn = true;
    ScreenContext ctx = world_.context();
    ctx.settings = settings_.get();
    ctx.remoteDesktop = &port;
    return ctx;
  }
  World world_;
};

// Each state of the service reaches the panel as the service words it, in the colour of its kind.
TEST_F(RemoteDesktopAdapterTest, StatesReachThePanelAsTheServicePublishesThem) {
  settings_->setRemoteDesktopEnabled(false);
  settings_->setRemoteDesktopOverlayOnly(true);
  network_.up = false;
  auto& service = make();
  RemoteDesktopAdapter adapter(service);
  QSignalSpy changed(&adapter, &RemoteDesktopPort::changed);
  TrayPanel panel(panelContext(adapter));
  panel.show();
  service.attach(&network_, &login_);

  struct Step {
    const char* name;
    std::function<void()> act;
    HS status;
    bool reason;
    QString text;
    ColorRole role;
  };
  const std::vector<Step> steps = {
      {"switched off", [] {}, HS::stopped, false, QStringLiteral("未开启"), ColorRole::secondary},
      {"on, waiting for the network",
       [&] {
         settings_->setRemoteDesktopEnabled(true);
         service.coordinate();
       },
       HS::stopped, true, QStringLiteral("等待组网连接"), ColorRole::orange},
      {"network up, host starting",
       [&] {
         network_.set(true, QStringLiteral("10.8.0.2"));
         service.coordinate();
         ASSERT_NE(lastHost(), nullptr);
         lastHost()->report(rd::HostStatus::Kind::starting);
       },
       HS::starting, false, QStringLiteral("正在启动"), ColorRole::orange},
      {"listening", [&] { lastHost()->report(rd::HostStatus::Kind::listening); }, HS::listening, false,
       QStringLiteral("正在等待连接"), ColorRole::green},
      {"failed", [&] { lastHost()->report(rd::HostStatus::Kind::failed, "端口被占用"); }, HS::failed, false,
       QStringLiteral("无法启动"), ColorRole::red},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.name);
    const int before = changed.count();
    step.act();
    runQueued();
    EXPECT_EQ(adapter.status(), step.status);
    EXPECT_EQ(adapter.hasStoppedReason(), step.reason);
    EXPECT_EQ(adapter.statusText(), step.text);
    EXPECT_EQ(label(&panel, "remoteDesktopStatus")->text(), step.text);
    EXPECT_EQ(label(&panel, "remoteDesktopStatus")->role(), step.role);
    if (i > 0) {
      EXPECT_GT(changed.count(), before);  // the panel learns of every change
    }
  }
}

// In a session whose screen nobody could see, the panel does not show a ready host: the
// caption says so, in orange; the picture without control is still the ready green.
TEST_F(RemoteDesktopAdapterTest, ThePanelDoesNotCallAHostReadyThatNobodyCouldSee) {
  const struct {
    const char* name;
    rd::DisplayCheck found;
    QString text;
    ColorRole role;
  } rows[] = {
      {"Wayland", rd::test::waylandSession(), QStringLiteral("无法共享屏幕"), ColorRole::orange},
      {"display not answering", rd::test::unreachableDisplay(), QStringLiteral("无法共享屏幕"), ColorRole::orange},
      {"no XTEST", rd::test::noXTest(), QStringLiteral("正在等待连接"), ColorRole::green},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    permissions_->found = row.found;
    auto& service = running();
    RemoteDesktopAdapter adapter(service);
    TrayPanel panel(panelContext(adapter));
    panel.show();
    ASSERT_NE(lastHost(), nullptr);
    lastHost()->report(rd::HostStatus::Kind::listening);
    runQueued();
    EXPECT_EQ(label(&panel, "remoteDesktopStatus")->text(), row.text);
    EXPECT_EQ(label(&panel, "remoteDesktopStatus")->role(), row.role);
  }
}

// After a failed start, turning the panel's switch off and on again starts a new host at once,
// without the back-off that follows a fault.
TEST_F(RemoteDesktopAdapterTest, TheSwitchStartsAFreshHostAfterAFault) {
  auto& service = running();
  RemoteDesktopAdapter adapter(service);
  ASSERT_NE(lastHost(), nullptr);
  lastHost()->report(rd::HostStatus::Kind::failed, "端口被占用");
  lastHost()->completeStop();  // the failed host has let go of its port
  runQueued();
  ASSERT_EQ(service.consecutiveFaults(), 1);
  ASSERT_TRUE(service.faultedAt());
  TrayPanel panel(panelContext(adapter));
  panel.show();

  QTest::mouseClick(button(&panel, "remoteDesktopSwitch"), Qt::LeftButton);  // off
  runQueued();
  EXPECT_FALSE(settings_->remoteDesktopEnabled());
  EXPECT_FALSE(service.hasServer());
  const std::size_t hostsBefore = made();
  QTest::mouseClick(button(&panel, "remoteDesktopSwitch"), Qt::LeftButton);  // on again, at once
  runQueued();
  EXPECT_EQ(service.consecutiveFaults(), 0);
  EXPECT_FALSE(service.faultedAt());
  EXPECT_EQ(made(), hostsBefore + 1);  // no five-second wait
  EXPECT_TRUE(service.hasServer());
}

TEST_F(RemoteDesktopAdapterTest, PinIsTheServicesAndCopiesThroughIt) {
  auto& service = running();
  RemoteDesktopAdapter adapter(service);
  TrayPanel panel(panelContext(adapter));
  panel.show();
  ASSERT_EQ(adapter.pin().size(), 6);
  EXPECT_EQ(adapter.pin(), service.pin());
  EXPECT_EQ(button(&panel, "pinCopy")->text(), service.pin());
  QTest::mouseClick(button(&panel, "pinCopy"), Qt::LeftButton);
  ASSERT_EQ(copied_.size(), 1u);
  EXPECT_EQ(copied_[0], service.pin());
  service.setPin(QStringLiteral("654321"));  // what the remote-desktop page's PIN field does
  runQueued();
  EXPECT_EQ(adapter.pin(), QStringLiteral("654321"));
  EXPECT_EQ(button(&panel, "pinCopy")->text(), service.pin());
}

}  // namespace
}  // namespace veltrune::screens
